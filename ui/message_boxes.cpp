/*
 * Puts the operator's texts into message boxes owned by m_owner, all of them through setTexts.
 * show waits in an event loop of its own until its box is closed, while a notice or a question is
 * opened and left to delete itself. Only the notice is remembered, so that later calls can change
 * its texts.
 */
#include "ui/message_boxes.h"

#include <QLabel>
#include <QMessageBox>

namespace relay {

namespace {

// Device paths and program names come from outside: never read them as markup. The
// informative line has a label of its own that setTextFormat does not reach.
void setTexts(QMessageBox &box, const QString &text, const QString &detail)
{
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setInformativeText(detail);
    // Qt creates this label inside setInformativeText, so the lookup has to come after it.
    if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
}

} // namespace

void QtMessageBoxes::show(const QString &text, MessageIcon icon, const QString &title, const QString &detail)
{
    QMessageBox box(icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
                    title, QString(), QMessageBox::Ok, m_owner);
    setTexts(box, text, detail);
    box.exec();
}

void QtMessageBoxes::showNotice(const QString &text, const QString &title, const QString &detail)
{
    // The guarded pointer turns null once the closed box is deleted, so the next notice builds a
    // new one.
    if (!m_notice) {
        m_notice = new QMessageBox(QMessageBox::NoIcon, title, QString(), QMessageBox::Ok, m_owner);
        m_notice->setAttribute(Qt::WA_DeleteOnClose);
        m_notice->open();
    }
    m_notice->setWindowTitle(title);
    setTexts(*m_notice, text, detail);
}

void QtMessageBoxes::offer(const QString &text, const QString &title, const QString &detail, std::function<void()> accepted)
{
    auto *box = new QMessageBox(QMessageBox::Question, title, QString(), QMessageBox::Yes | QMessageBox::No, m_owner);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setDefaultButton(QMessageBox::Yes);
    setTexts(*box, text, detail);
    // Any result but Yes runs nothing, and an empty function is skipped because calling it would
    // throw.
    QObject::connect(box, &QMessageBox::finished, box, [accepted = std::move(accepted)](int result) {
        if (result == QMessageBox::Yes && accepted)
            accepted();
    });
    box->open();
}

void QtMessageBoxes::updateNotice(const QString &text, const QString &detail)
{
    if (m_notice)
        setTexts(*m_notice, text, detail);
}

} // namespace relay
