/*
 * Runs a DeviceReturnWatch against ordinary files and symbolic links in a temporary directory and
 * checks when it emits deviceBack. A table row names a change to the watched name, the answer the
 * callback gives and whether a signal is expected. The test starts the watch before it makes the
 * change, since a return is judged against what was there earlier, then waits past a check and
 * compares.
 */
#include "ui/device_return.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using relay::DeviceReturnWatch;

namespace {

bool makeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

} // namespace

class TestDeviceReturn : public QObject
{
    Q_OBJECT

private slots:
    // What happens to the name the port opened after the loss, and whether that is the device back.
    void comesBack_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("stillChosen");
        QTest::addColumn<bool>("back");
        QTest::newRow("nothing: a device that stayed is not back") << "none" << true << false;
        QTest::newRow("link left behind, its target given to another") << "target replaced" << true << false;
        QTest::newRow("link made anew, as a simulator started again does") << "link made anew" << true << true;
        QTest::newRow("link gone and back, as udev's by-id link") << "link gone and back" << true << true;
        QTest::newRow("node gone and back, as /dev/ttyUSB0") << "node gone and back" << true << true;
        // Same change as the by-id row above, so the differing result comes from the callback's
        // answer alone.
        QTest::newRow("back, but the port opens another device now") << "link gone and back" << false << false;
        QTest::newRow("link made anew to nothing") << "link made anew to nothing" << true << false;
    }
    void comesBack()
    {
        QFETCH(QString, change);
        QFETCH(bool, stillChosen);
        QFETCH(bool, back);
        QTemporaryDir dir;
        const QString target = dir.filePath("pts-4");
        const QString link = dir.filePath("relay.pty");
        QVERIFY(makeFile(target));
        const bool node = change == "node gone and back";
        const QString device = node ? target : link;
        if (!node)
            QVERIFY(QFile::link(target, link));

        DeviceReturnWatch watch;
        QSignalSpy backs(&watch, &DeviceReturnWatch::deviceBack);
        watch.watch(device, [stillChosen] { return stillChosen; });
        // The extra 100 ms leaves room for a check that is due at the end of the interval to run.
        auto afterACheck = [] { QTest::qWait(DeviceReturnWatch::CheckIntervalMs + 100); };

        if (change == "target replaced") {
            QVERIFY(QFile::remove(target));
            QVERIFY(makeFile(target));
        } else if (change.startsWith("link made anew")) {
            // The old link must go first, because QFile::link does not replace an existing name.
            QVERIFY(QFile::remove(link));
            QVERIFY(QFile::link(change.endsWith("nothing") ? dir.filePath("nowhere") : target, link));
        } else if (change != "none") {
            QVERIFY(QFile::remove(device));
            // Lets a check fall while the name is missing; otherwise this would be the same quick
            // swap as "link made anew".
            afterACheck();
            QVERIFY(node ? makeFile(target) : QFile::link(target, link));
        }
        afterACheck();
        QCOMPARE(!backs.isEmpty(), back);
        watch.stop();
        // Signals up to stop() are counted here, and another full interval must add none.
        const qsizetype seen = backs.size();
        afterACheck();
        QCOMPARE(backs.size(), seen);
    }
};

QTEST_GUILESS_MAIN(TestDeviceReturn)
#include "tst_device_return.moc"
