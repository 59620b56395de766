#include "ui/window_fit.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QWheelEvent>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace relay {
namespace {

// Scrolls the window as the operator moves through it: a control reached with Tab is brought
// into view whole (not only its text cursor, as the scrolling area alone does), and a list box
// takes the wheel only when the operator has put the focus in it; otherwise turning the wheel
// to scroll the window would choose another port or baud rate on the way.
class ScrollWithOperator : public QObject
{
public:
    explicit ScrollWithOperator(QScrollArea *area) : QObject(area), m_area(area) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *control = qobject_cast<QWidget *>(watched);
        if (control && event->type() == QEvent::FocusIn) {
            const auto reason = static_cast<QFocusEvent *>(event)->reason();
            if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)
                bringIntoView(control);
        }
        auto *combo = qobject_cast<QComboBox *>(watched);
        if (combo && event->type() == QEvent::Wheel && !combo->hasFocus()) {
            scrollWindow(*static_cast<QWheelEvent *>(event));
            return true;
        }
        return false;
    }

private:
    void bringIntoView(QWidget *control)
    {
        const QRect place(control->mapTo(m_area->widget(), QPoint(0, 0)), control->size());
        m_area->ensureVisible(place.center().x(), place.center().y(), place.width() / 2 + 1, place.height() / 2 + 1);
    }

    void scrollWindow(const QWheelEvent &wheel)
    {
        QWidget *viewport = m_area->viewport();
        QWheelEvent forwarded(viewport->mapFromGlobal(wheel.globalPosition()), wheel.globalPosition(), wheel.pixelDelta(),
                              wheel.angleDelta(), wheel.buttons(), wheel.modifiers(), wheel.phase(), wheel.inverted());
        QCoreApplication::sendEvent(viewport, &forwarded);
    }

    QScrollArea *m_area;
};

} // namespace

QSize fittedClientSize(const QSize &content, const QSize &room, int scrollBarExtent)
{
    QSize fitted = content.boundedTo(room);
    // When the room falls short of the bar as well, both bars show; the size is the room's.
    if (fitted.height() < content.height())
        fitted.setWidth(std::min(room.width(), content.width() + scrollBarExtent));
    else if (fitted.width() < content.width())
        fitted.setHeight(std::min(room.height(), content.height() + scrollBarExtent));
    return fitted;
}

QSize clientRoom(const QRect &available, const QMargins &frame)
{
    return available.marginsRemoved(frame).size().expandedTo(QSize(1, 1));
}

QMargins assumedWindowFrame()
{
    return QMargins(4, 32, 4, 4);
}

QPoint frameOnScreen(const QSize &client, const QMargins &frame, const QRect &available)
{
    const QSize whole = client.grownBy(frame);
    const QPoint centred = available.center() - QRect(QPoint(0, 0), whole).center();
    return QPoint(std::max(centred.x(), available.left()), std::max(centred.y(), available.top()));
}

QWidget *scrollingCanvas(QWidget *window, const QSize &content)
{
    auto *area = new QScrollArea(window);
    area->setObjectName(QStringLiteral("windowScroll"));
    area->setFrameShape(QFrame::NoFrame);
    area->setFocusPolicy(Qt::NoFocus); // the keyboard goes from control to control, not to the area
    area->setWidgetResizable(false);
    auto *canvas = new QWidget;
    canvas->setFixedSize(content);
    canvas->setObjectName(QStringLiteral("windowCanvas"));
    area->setWidget(canvas);
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(area);
    return canvas;
}

void scrollWithOperator(QWidget *canvas)
{
    auto *area = qobject_cast<QScrollArea *>(canvas->parentWidget() ? canvas->parentWidget()->parentWidget() : nullptr);
    if (!area)
        return;
    auto *filter = new ScrollWithOperator(area);
    for (QWidget *control : canvas->findChildren<QWidget *>()) {
        if (control->focusPolicy() & Qt::TabFocus || qobject_cast<QComboBox *>(control))
            control->installEventFilter(filter);
    }
}

int scrollBarExtent(const QWidget *window)
{
    return window->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, window);
}

} // namespace relay
