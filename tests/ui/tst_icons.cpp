// The theme icons that are installed are the window's own icon.
#include "ui/frm_main.h"
#include "ui/status_lamp.h"

#include "fakes/fake_comm.h"
#include "fakes/recording_messages.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTest>

class TestIcons : public QObject
{
    Q_OBJECT

    static QImage installedIcon(int size)
    {
        QImage image(QStringLiteral(RELAY_ICON_FOLDER "/%1x%1/apps/relay-console.png").arg(size));
        return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }

private slots:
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
        QCOMPARE(icon.size(), QSize(size, size));
        QCOMPARE(icon, relay::iconImage(size));
    }
};

QTEST_MAIN(TestIcons)
#include "tst_icons.moc"
