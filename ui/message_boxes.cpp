#include "ui/message_boxes.h"

#include <QMessageBox>

namespace relay {

void QtMessageBoxes::show(const QString &text, MessageIcon icon, const QString &title)
{
    QMessageBox box(icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
                    title, text, QMessageBox::Ok, m_owner);
    box.exec();
}

} // namespace relay
