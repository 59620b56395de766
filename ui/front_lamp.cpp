#include "ui/front_lamp.h"

#include "ui/stock_widgets.h"

#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QToolTip>

namespace relay {

FrontLamp::FrontLamp(const QList<QLabel *> &images)
    : QWidget(images.value(0) ? images.value(0)->parentWidget() : nullptr), m_images(images), m_stock(stockWidgets())
{
    setObjectName(QStringLiteral("FrontLamp"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    QRect area;
    for (QLabel *image : images) {
        area |= image->geometry();
        image->hide();
    }
    setGeometry(area);
    raise();
    if (m_stock)
        hide();
}

void FrontLamp::showFront(QLabel *image)
{
    if (image == m_front)
        return;
    m_front = image;
    if (m_stock) {
        for (QLabel *each : m_images)
            each->setVisible(each == image);
        image->raise();
        return;
    }
    // Set only on a change: each setting announces itself to assistive tools.
    if (accessibleName() != image->accessibleName())
        setAccessibleName(image->accessibleName());
    if (accessibleDescription() != image->accessibleDescription())
        setAccessibleDescription(image->accessibleDescription());
    update();
}

// The tooltip is the front image's, read when it is asked for, so a tooltip the image
// gets while in front shows at once.
bool FrontLamp::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString tip = m_front ? m_front->toolTip() : QString();
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this);
        return true;
    }
    return QWidget::event(event);
}

void FrontLamp::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().brush(backgroundRole()));
    if (m_front)
        painter.drawPixmap(m_front->geometry().topLeft() - pos(), pictureOf(m_front));
}

// Scaled to the image's size the way an image with scaled contents draws its picture.
const QPixmap &FrontLamp::pictureOf(QLabel *image)
{
    const QPixmap source = image->pixmap();
    const qint64 key = source.cacheKey() ^ (qint64(image->width()) << 48) ^ (qint64(image->height()) << 32);
    auto found = m_pictures.find(image);
    if (found == m_pictures.end() || m_pictureKeys.value(image) != key) {
        QPixmap picture;
        if (!source.isNull())
            picture = QPixmap::fromImage(source.toImage().scaled(image->size(), Qt::IgnoreAspectRatio,
                                                                 Qt::SmoothTransformation));
        m_pictureKeys.insert(image, key);
        found = m_pictures.insert(image, picture);
    }
    return found.value();
}

} // namespace relay
