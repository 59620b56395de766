#include "ui/message_boxes.h"

#include <QMessageBox>

namespace relay {

void QtMessageBoxes::show(const QString &text, MessageIcon icon, const QString &title, const QString &detail)
{
    QMessageBox box(icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
                    title, text, QMessageBox::Ok, m_owner);
    // Device paths and program names come from outside: never read them as markup.
    box.setTextFormat(Qt::PlainText);
    if (!detail.isEmpty())
        box.setInformativeText(detail);
    box.exec();
}

} // namespace relay
