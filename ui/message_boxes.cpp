#include "ui/message_boxes.h"

#include <QLabel>
#include <QMessageBox>

namespace relay {

void QtMessageBoxes::show(const QString &text, MessageIcon icon, const QString &title, const QString &detail)
{
    QMessageBox box(icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
                    title, text, QMessageBox::Ok, m_owner);
    // Device paths and program names come from outside: never read them as markup. The
    // informative line has a label of its own that setTextFormat does not reach.
    box.setTextFormat(Qt::PlainText);
    if (!detail.isEmpty()) {
        box.setInformativeText(detail);
        if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
    }
    box.exec();
}

} // namespace relay
