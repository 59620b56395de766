#pragma once

#include <QPushButton>

#include <functional>

namespace relay {

// A push button whose action can run on the mouse release that makes a click, before the
// button repaints itself raised, rather than after: a request sent from it reaches the line
// sooner. activated() is emitted once per click: on such a release when mayActOnRelease()
// allows it, otherwise on clicked() as usual (keyboard, and any click whose action must wait
// for the button to be drawn raised, such as one that opens a message box). With the stock
// widgets (stock_widgets.h) every click acts on clicked(), as a plain push button does.
class ReleaseButton : public QPushButton
{
    Q_OBJECT
public:
    ReleaseButton(const QString &text, QWidget *parent);

    void setMayActOnRelease(std::function<bool()> allowed) { m_mayActOnRelease = std::move(allowed); }

signals:
    void activated();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    std::function<bool()> m_mayActOnRelease;
    bool m_actedOnRelease = false;
    const bool m_stock;
};

} // namespace relay
