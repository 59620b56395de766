#include "ui/release_button.h"

#include "ui/stock_widgets.h"

#include <QMouseEvent>

namespace relay {

ReleaseButton::ReleaseButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent), m_stock(stockWidgets())
{
    connect(this, &QPushButton::clicked, this, [this] {
        if (!m_actedOnRelease)
            emit activated();
    });
}

// The release makes a click exactly when the button handles it as one: the left button,
// after a press in the button that left it down, released over the button.
void ReleaseButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_stock) {
        QPushButton::mouseReleaseEvent(event);
        return;
    }
    const bool click = event->button() == Qt::LeftButton && isDown() && !isCheckable()
                       && hitButton(event->position().toPoint());
    m_actedOnRelease = click && m_mayActOnRelease && m_mayActOnRelease();
    if (m_actedOnRelease)
        emit activated();
    QPushButton::mouseReleaseEvent(event);
    m_actedOnRelease = false;
}

} // namespace relay
