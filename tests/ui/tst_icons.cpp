// The theme icons kept in packaging/icons, which are installed, are the window's own icon as its
// code draws it today: after a change to the drawing, the update-icons target writes them anew.
#include "ui/frm_main.h"
#include "ui/status_lamp.h"

#include "fakes/fake_comm.h"
#include "fakes/recording_messages.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

class TestIcons : public QObject
{
    Q_OBJECT

    static QImage installedIcon(int size)
    {
        // RELAY_ICON_FOLDER is a string literal joined to the rest, and %1 fills both places: 32
        // gives "/32x32/apps/relay-console.png". An unreadable file gives a null image.
        QImage image(QStringLiteral(RELAY_ICON_FOLDER "/%1x%1/apps/relay-console.png").arg(size));
        return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }

private slots:
    // Both images are brought to one pixel format before comparing, as QImage's equality also
    // depends on the format.
    void pngIsTheWindowIcon()
    {
        QTemporaryDir folder;
        relay::frmMain window(new FakeComm, std::make_unique<RecordingMessages>(), folder.path());
        const QImage windowIcon = window.windowIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(installedIcon(32), windowIcon);
    }

    void everySizeIsTheSameDrawing_data()
    {
        QTest::addColumn<int>("size");
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    void everySizeIsTheSameDrawing()
    {
        QFETCH(int, size);
        const QImage icon = installedIcon(size);
        // A missing icon fails here already: a null image measures 0 by 0, not for example 48 by
        // 48.
        QCOMPARE(icon.size(), QSize(size, size));
        QVERIFY2(icon == relay::iconImage(size), "drawn otherwise now: build the update-icons target");
    }

    // Compared byte for byte, so even a change of white space in the SVG text fails.
    void svgIsTheSameDrawing()
    {
        QFile svg(QStringLiteral(RELAY_ICON_FOLDER "/scalable/apps/relay-console.svg"));
        QVERIFY(svg.open(QIODevice::ReadOnly));
        QVERIFY2(svg.readAll() == relay::iconSvg(), "drawn otherwise now: build the update-icons target");
    }
};

// The window needs a full application object, which the guiless main does not create.
QTEST_MAIN(TestIcons)
#include "tst_icons.moc"
