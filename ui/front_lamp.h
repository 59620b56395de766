#pragma once

#include <QHash>
#include <QList>
#include <QPixmap>
#include <QWidget>

class QLabel;

namespace relay {

// The status lamp: one widget that paints the picture of the lamp in front, so changing
// the lamp repaints 16 x 16 pixels and nothing else. The lamp images stay the holders of
// their pictures, tooltips and accessible names, but are never shown themselves: showing
// and hiding child widgets on every poll costs layout work and, with the pointer over the
// window, a round trip to the display for synthetic enter and leave events. With the stock
// widgets (stock_widgets.h) the lamp stays hidden and the front image alone is shown.
class FrontLamp : public QWidget
{
    Q_OBJECT
public:
    // The images lie on one spot of their parent; the lamp covers them all.
    explicit FrontLamp(const QList<QLabel *> &images);

    void showFront(QLabel *image);
    QLabel *front() const { return m_front; }

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    const QPixmap &pictureOf(QLabel *image);

    QList<QLabel *> m_images;
    QLabel *m_front = nullptr;
    QHash<QLabel *, QPixmap> m_pictures; // each image's picture at its size, as the image draws it
    QHash<QLabel *, qint64> m_pictureKeys;
    const bool m_stock;
};

} // namespace relay
