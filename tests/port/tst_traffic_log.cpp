/*
 * Checks the traffic log of the console's port: how a line reads, that LoggingComm hands calls,
 * events and failures through unchanged, and what becomes of lines that a file, pipe or disk
 * cannot take. Tests drive the log directly with sent() and received(), or through a LoggingComm
 * over a fake port, and then read the record back. Where lines can be lost, the count of lost
 * lines is held against what arrived, and the loss notice has to come once however many go
 * missing. A loss notice is set before the log moves into the port, since the test has no handle
 * on the log afterwards.
 */
#include "fakes/fake_comm.h"
#include "fakes/traffic_record.h"
#include "port/logging_comm.h"
#include "port/traffic_log.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QScopeGuard>

#include <algorithm>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace relay;

// The class has no fields, so the slots share no state of their own; a slot named with _data fills
// the rows that its namesake fetches, one run per row. QVERIFY and QCOMPARE return from the slot
// when they fail, so whatever must be undone in any case (a mount, the umask) hangs on a scope
// guard.
class TestTrafficLog : public QObject
{
    Q_OBJECT

private slots:
    // Sent bytes are written without a verdict. Received ones end with one, taken from the CRC in
    // their last two bytes.
    void linesOfTheRecord_data()
    {
        QTest::addColumn<QByteArray>("direction");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("line");
        const QDateTime when(QDate(2026, 12, 31), QTime(9, 8, 7, 5));
        QTest::newRow("a request") << QByteArray("tx") << QByteArray::fromHex("0106000100551835")
                                   << "2026-12-31 09:08:07.005 tx 01 06 00 01 00 55 18 35";
        QTest::newRow("a sound reply") << QByteArray("rx") << QByteArray::fromHex("010601005500B766")
                                       << "2026-12-31 09:08:07.005 rx 01 06 01 00 55 00 B7 66 (CRC ok)";
        // The sound reply with one bit of its last byte turned (66 to 67), so nothing but the
        // verdict and that byte may differ.
        QTest::newRow("a damaged reply") << QByteArray("rx") << QByteArray::fromHex("010601005500B767")
                                         << "2026-12-31 09:08:07.005 rx 01 06 01 00 55 00 B7 67 (CRC bad)";
        // Function 83 is 03 with its high bit set, which marks an exception reply; the byte after
        // it, 02, is the code that the line spells out.
        QTest::newRow("an exception reply") << QByteArray("rx") << QByteArray::fromHex("018302C0F1")
                                            << "2026-12-31 09:08:07.005 rx 01 83 02 C0 F1 (CRC ok, exception 02 illegal data address)";
        // One byte is too short to hold a CRC at all: it still gets a line, and counts as bad.
        QTest::newRow("a single stray byte") << QByteArray("rx") << QByteArray::fromHex("FF")
                                             << "2026-12-31 09:08:07.005 rx FF (CRC bad)";
    }
    void linesOfTheRecord()
    {
        QFETCH(QByteArray, direction);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, line);
        // Single digits in the date and time are padded, the milliseconds to three places: 9, 8, 7
        // and 5 become 09:08:07.005. The line comes without a newline.
        QCOMPARE(trafficLine(QDateTime(QDate(2026, 12, 31), QTime(9, 8, 7, 5)), direction.constData(), bytes), line);
    }

    // What the console does with its port goes through unchanged; requests and blocks are recorded.
    void portPassesThroughAndRecords()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("traffic.log"));
        QString error;
        // The raw pointer is kept beside the port so that the test can script refusals, deliver
        // bytes and see what reached the port underneath.
        auto *fake = new FakeComm;
        LoggingComm port(fake, TrafficLog::open(path, error));
        QSignalSpy events(&port, &MSComm::OnComm);

        QVERIFY(port.setCommPort(3));
        QCOMPARE(port.CommPort(), std::int16_t(3));
        QVERIFY(port.setSettings(QStringLiteral("19200,E,8,1")));
        QCOMPARE(port.Settings(), fake->Settings());
        QVERIFY(!port.Output(QByteArray::fromHex("0106000100551835"))); // closed: refused, not recorded
        // The fake refuses the next opening and gives InUse as its reason, which has to come out
        // of the logging port as it is.
        fake->refusing << QStringLiteral("Open");
        fake->openFailure.kind = OpenFailure::Kind::InUse;
        QVERIFY(!port.setPortOpen(true));
        QCOMPARE(port.lastOpenFailure().kind, OpenFailure::Kind::InUse);
        fake->refusing.clear();
        QVERIFY(port.setPortOpen(true));
        QVERIFY(port.PortOpen());
        // The InUse of the refused attempt must not outlive an opening that succeeds.
        QCOMPARE(port.lastOpenFailure().kind, OpenFailure::Kind::None);
        // Five is the length of the exception reply delivered below, so that one block is just
        // enough for a receive event.
        QVERIFY(port.setRThreshold(5));
        QCOMPARE(port.RThreshold(), 5);
        QVERIFY(port.Output(QByteArray::fromHex("01030001000415C9")));
        QCOMPARE(fake->lastWritten(), QByteArray::fromHex("01030001000415C9"));
        fake->deliver(QByteArray::fromHex("018302C0F1"));
        // wait() counts only signals that arrive while it runs, so the event has to come from the
        // event loop and not from within deliver().
        QVERIFY(events.wait(2000));
        QCOMPARE(port.CommEvent(), CommEvents::Receive);
        QCOMPARE(port.InBufferCount(), 5);
        QCOMPARE(port.Input().value_or(QByteArray()), QByteArray::fromHex("018302C0F1"));
        // The fallback "none" tells the two outcomes apart: an empty buffer gives an empty array,
        // while a read without a value would give "none".
        QCOMPARE(port.Input().value_or(QByteArray("none")), QByteArray()); // nothing waits: no line
        // Setting the threshold reached the fake exactly once, neither swallowed nor repeated.
        QCOMPARE(fake->calls.filter(QStringLiteral("RThreshold=5")).size(), 1);

        // Two lines only: the Output refused while closed and the Input that found nothing have
        // left no trace.
        const QStringList lines = trafficRecord(path);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(withoutTimeStamp(lines[0]), QStringLiteral("tx 01 03 00 01 00 04 15 C9"));
        QCOMPARE(withoutTimeStamp(lines[1]), QStringLiteral("rx 01 83 02 C0 F1 (CRC ok, exception 02 illegal data address)"));

        // A network connection that fails after the opening is passed on too.
        QSignalSpy failed(&port, &MSComm::openingFailed);
        fake->failOpeningLater(OpenFailure{OpenFailure::Kind::Refused, "tcp://127.0.0.1:1", "Connection refused", {}, 0, {}});
        QVERIFY(failed.wait(2000));
        QVERIFY(!port.PortOpen());
        QCOMPARE(port.lastOpenFailure().kind, OpenFailure::Kind::Refused);
    }

    void appendsToWhatIsThere()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("traffic.log"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("yesterday\n");
        old.close();
        QString error;
        // The log is a temporary that goes at the end of this statement, so it is already closed
        // when the record is read.
        TrafficLog::open(path, error)->sent(QByteArray::fromHex("01"));
        const QStringList lines = trafficRecord(path);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("yesterday"));
        QCOMPARE(withoutTimeStamp(lines[1]), QStringLiteral("tx 01"));
    }

    // Each line is in the file as soon as it is written, without closing the log.
    void linesAreThereAtOnce()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("traffic.log"));
        QString error;
        const auto log = TrafficLog::open(path, error);
        // The log stays open across both reads of the file, so a line held back in a buffer until
        // closing would be missing here.
        log->sent(QByteArray::fromHex("0203"));
        QCOMPARE(trafficRecord(path).size(), 1);
        log->received(QByteArray::fromHex("02"));
        QCOMPARE(trafficRecord(path).size(), 2);
    }

    void dashIsStandardError()
    {
        QString error;
        const auto log = TrafficLog::open(QStringLiteral("-"), error);
        QVERIFY(log);
        log->sent(QByteArray::fromHex("0106000100551835")); // on the test's own standard error
    }

    // A pipe nobody reads, or whose reader has gone: no write blocks, the program lives on (a
    // reader gone is no SIGPIPE), lines that cannot go are counted and told once, and every
    // line that arrives is whole.
    void pipeThatTakesNothing_data()
    {
        QTest::addColumn<bool>("readerGone");
        QTest::newRow("full pipe") << false;
        QTest::newRow("reader gone") << true;
    }
    void pipeThatTakesNothing()
    {
        QFETCH(bool, readerGone);
        QTemporaryDir dir;
        const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("pipe")));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        // The reading end has to be there first: the log refuses a pipe that nobody reads.
        // O_NONBLOCK lets this open return without waiting for a writer.
        const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        QString error;
        const auto log = TrafficLog::open(QFile::decodeName(fifo), error);
        QVERIFY2(log, qPrintable(error));
        QStringList notices;
        log->setLossNotice([&](const QString &text) { notices << text; });
        // Closed after the log has opened the pipe but before the first line, so that every write
        // meets a pipe without a reader.
        if (readerGone)
            ::close(reader);

        // A line of this block is about 790 bytes: 23 for the time, 3 for the direction, 750 for
        // the bytes, then the verdict and the newline. That is below PIPE_BUF (4096 on Linux), and
        // a write up to that size enters a pipe whole or not at all.
        const QByteArray block(125 * 2, '\x5A');
        constexpr int Lines = 2000; // about 1.5 MB, far beyond what a pipe holds
        for (int i = 0; i < Lines; ++i)
            log->received(block);
        QVERIFY(log->lostLines() > 0);
        // Many lines are lost, yet the notice comes once; lostLines() carries the running count.
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.first().contains(QFile::decodeName(fifo)), qPrintable(notices.first()));
        // Nothing can be read in this row, and the descriptor is closed already.
        if (readerGone)
            return;
        QByteArray arrived;
        char buffer[65536];
        // The log still holds the writing end, so an emptied pipe gives -1 (EAGAIN) rather than
        // end of file; either one ends the loop.
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
            arrived.append(buffer, n);
        ::close(reader);
        QVERIFY(arrived.endsWith('\n'));
        // Since the data ends in a newline, split() adds an empty last piece: "a\nb\n" gives
        // three, of which the two real lines are kept.
        const QList<QByteArray> lines = arrived.split('\n').mid(0, arrived.count('\n'));
        // The first 23 characters are the time stamp, which differs from line to line; everything
        // after it must match exactly.
        const QByteArray whole = trafficLine(QDateTime::currentDateTime(), "rx", block).toUtf8().mid(23);
        for (const QByteArray &line : lines)
            QVERIFY2(line.mid(23) == whole, line.left(80).constData());
        QVERIFY(!lines.isEmpty());
        QVERIFY(lines.size() + log->lostLines() <= Lines); // the rest still waits in the queue
    }

    // Lines a full pipe could not take yet follow once it has room, without waiting for more
    // traffic; the port tells the total lost as it grows.
    void waitingLinesFollowWhenThePipeHasRoom()
    {
        QTemporaryDir dir;
        const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("pipe")));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        QString error;
        auto *fake = new FakeComm;
        auto log = TrafficLog::open(QFile::decodeName(fifo), error);
        QVERIFY(log);
        // The losses are followed through the port's signal here, so the text of the notice is let
        // go. It has to be set before the log is moved into the port.
        log->setLossNotice([](const QString &) {});
        LoggingComm port(fake, std::move(log));
        QSignalSpy lost(&port, &LoggingComm::logLinesLost);
        QVERIFY(port.setPortOpen(true));
        // Eight bytes make a line of 51 with its newline, so 64 kB hold at most 1285 of the 3000
        // lines and the pipe is sure to fill.
        const QByteArray request = QByteArray::fromHex("01030001007D" "D5EB");
        for (int i = 0; i < 3000; ++i) // about 100 kB of lines: the pipe takes 64 kB
            QVERIFY(port.Output(request));
        qint64 arrived = 0;
        char buffer[65536];
        // Counts newlines rather than blocks, so a line split between two reads is still counted
        // once. The reader does not block, so this returns as soon as the pipe is empty.
        const auto drain = [&] {
            for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
                arrived += std::count(buffer, buffer + n, '\n');
        };
        drain();
        const qint64 firstPart = arrived;
        // Proves that the pipe did fill up; had it taken all 3000 lines, the wait below would show
        // nothing.
        QVERIFY(firstPart < 3000);
        // qWaitFor runs the event loop between its checks, and each check empties the pipe again
        // to make room. Nothing more is sent, so what arrives now are the lines that waited. The
        // lost count is read afresh each time.
        QVERIFY(QTest::qWaitFor([&] { drain(); return arrived == 3000 - port.lostLogLines(); }, 5000));
        QVERIFY(arrived > firstPart);
        // With no line lost there need not be a signal, and last() on an empty spy would be
        // invalid.
        if (port.lostLogLines() > 0)
            QCOMPARE(lost.last().at(0).toLongLong(), port.lostLogLines());
        ::close(reader);
    }

    void fullDeviceCostsLinesAndSaysSo()
    {
        QString error;
        // /dev/full opens like any device but fails each write with ENOSPC: three lines sent are
        // three lines lost, under a single notice.
        const auto log = TrafficLog::open(QStringLiteral("/dev/full"), error);
        QVERIFY2(log, qPrintable(error));
        QStringList notices;
        log->setLossNotice([&](const QString &text) { notices << text; });
        for (int i = 0; i < 3; ++i)
            log->sent(QByteArray::fromHex("0106000100551835"));
        QCOMPARE(log->lostLines(), 3);
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.first().contains(QLatin1String("/dev/full")), qPrintable(notices.first()));
    }

    // A disk that fills up and frees again: the lines in between are lost and counted, no line
    // is cut, and the record goes on once there is room.
    void fullDiskCutsNoLine()
    {
        QTemporaryDir dir;
        const QByteArray mountPoint = QFile::encodeName(dir.path());
        // Mounting needs privileges that an ordinary user lacks, hence the skip.
        if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("no small file system can be mounted here");
        // Objects go in reverse order: the log closes its file first, then this unmounts, then the
        // folder is removed. An open file would keep the file system busy.
        const auto unmount = qScopeGuard([&] { ::umount(mountPoint.constData()); });
        const QString path = dir.filePath(QStringLiteral("traffic.log"));
        QString error;
        // A cap of 0 means none, so no rotation gets in the way and the disk alone sets the limit.
        const auto log = TrafficLog::open(path, error, 0);
        QVERIFY2(log, qPrintable(error));
        int notices = 0;
        log->setLossNotice([&](const QString &) { ++notices; });
        const QByteArray block(100, '\x11'); // a line of 340 bytes: pages fill in the middle of one
        int written = 0;
        // 64 kB hold fewer than 200 such lines, so the bound of 1000 only ends the loop should no
        // loss ever be counted.
        for (; written < 1000 && log->lostLines() < 5; ++written)
            log->received(block);
        QVERIFY(log->lostLines() >= 5);
        // Room again: the operator frees space.
        const QString older = dir.filePath(QStringLiteral("older.log"));
        // Moved away, emptied and moved back, the path leads to the same file as before, now
        // without content.
        QVERIFY(QFile::rename(path, older));
        QVERIFY(QFile::resize(older, 0));
        QVERIFY(QFile::rename(older, path));
        const qint64 lostWhileFull = log->lostLines();
        for (int i = 0; i < 10; ++i, ++written)
            log->received(block);
        QCOMPARE(log->lostLines(), lostWhileFull);
        QCOMPARE(notices, 1);
        const QStringList record = trafficRecord(path);
        // Exactly the ten new lines: those lost while the disk was full are not written later, and
        // no remnant of a cut line stands before the first.
        QCOMPARE(record.size(), 10);
        const QString whole = trafficLine(QDateTime::currentDateTime(), "rx", block).mid(23);
        for (const QString &line : record)
            QVERIFY2(line.mid(23) == whole, qPrintable(line.left(80)));
    }

    // Past the cap the file becomes FILE.1 (an older one goes) and a new one begins; both stay
    // under the cap and hold whole lines, the newest last.
    void capRotatesToOneOlderFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("traffic.log"));
        QString error;
        const qint64 cap = 2000;
        auto log = TrafficLog::open(path, error, cap);
        QVERIFY(log);
        // The number goes out as four ASCII digits, so a line is 39 bytes and at most 51 of them
        // (1989 bytes) fit under the cap. With files filled that far, five of them take 255 lines
        // and the last 45 stand in the newest. FILE.1 is thus replaced several times.
        for (int i = 0; i < 300; ++i)
            log->sent(QByteArray::number(i).rightJustified(4, '0'));
        log.reset();
        QVERIFY(QFileInfo(path).size() <= cap);
        QVERIFY(QFileInfo(path + QStringLiteral(".1")).size() <= cap);
        // The lower bound shows that a file is used almost to its cap before it is rotated.
        QVERIFY(QFileInfo(path + QStringLiteral(".1")).size() > cap * 9 / 10);
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".2")));
        const QList<QString> newest = trafficRecord(path);
        // 30 32 39 39 is "0299", the last number sent.
        QVERIFY2(newest.last().endsWith(QLatin1String(" tx 30 32 39 39")), qPrintable(newest.last()));
        for (const QString &line : newest + trafficRecord(path + QStringLiteral(".1")))
            QVERIFY2(line.contains(QLatin1String(" tx ")), qPrintable(line));
    }

    // FILE.1 cannot be made (a folder stands in its place): the cap still holds, the failure is
    // said once, and every line is either in the file or counted as lost for the window's title.
    void capHoldsWhenRotationFails()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("traffic.log"));
        // A file cannot be renamed onto a folder, so each attempt to rotate fails.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("traffic.log.1")));
        QString error;
        const qint64 cap = 1024;
        auto log = TrafficLog::open(path, error, cap);
        QVERIFY2(log, qPrintable(error));
        QStringList notices;
        log->setLossNotice([&](const QString &text) { notices << text; });
        {
            // The port lives in a block of its own, so that it and its log are gone before the
            // final size is taken.
            LoggingComm port(new FakeComm, std::move(log));
            QSignalSpy lost(&port, &LoggingComm::logLinesLost);
            QVERIFY(port.setPortOpen(true));
            const int requests = 500; // about 20 kB of lines
            for (int i = 0; i < requests; ++i)
                QVERIFY(port.Output(QByteArray::fromHex("0106000100551835")));
            QVERIFY(!lost.isEmpty());
            QCOMPARE(lost.last().at(0).toLongLong(), port.lostLogLines());
            // At 51 bytes a line, 1024 bytes hold at most 20, so at least 480 of the 500 must
            // appear in the lost count.
            QCOMPARE(trafficRecord(path).size() + port.lostLogLines(), requests);
        }
        QVERIFY2(QFileInfo(path).size() <= cap, qPrintable(QString::number(QFileInfo(path).size())));
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.first().contains(QLatin1String("traffic.log.1")) && notices.first().contains(QLatin1String("cap")),
                 qPrintable(notices.first()));
        QVERIFY(!trafficRecord(path).isEmpty());
        // The folder in the way is left standing, not removed to make room for the rotation.
        QVERIFY(QFileInfo(path + QStringLiteral(".1")).isDir());
    }

    void logSizes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("bytes"); // -1: refused
        QTest::newRow("bytes") << "5000" << qint64(5000);
        QTest::newRow("k") << "64k" << qint64(65536);
        QTest::newRow("M") << "10M" << qint64(10 * 1024 * 1024);
        // The first factor is widened so that the product is worked out in 64 bits: 2147483648 is
        // one more than a 32-bit int can hold.
        QTest::newRow("G") << "2G" << qint64(2) * 1024 * 1024 * 1024;
        QTest::newRow("K") << "10K" << qint64(10 * 1024);
        QTest::newRow("m") << "10m" << qint64(10 * 1024 * 1024);
        QTest::newRow("g") << "1g" << qint64(1024 * 1024 * 1024);
        QTest::newRow("no cap") << "0" << qint64(0);
        QTest::newRow("negative") << "-1" << qint64(-1);
        QTest::newRow("unit alone") << "M" << qint64(-1);
        QTest::newRow("unknown unit") << "5T" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
    }
    void logSizes()
    {
        QFETCH(QString, text);
        QFETCH(qint64, bytes);
        const std::optional<qint64> parsed = parseLogSize(text);
        // -1 stands for a refused text, which keeps it apart from 0, a valid size that means no
        // cap.
        QCOMPARE(parsed.value_or(-1), bytes);
    }

    void refusedFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason"); // a part of the error; empty: any
        QTest::newRow("in a missing folder") << "missing/traffic.log" << "";
        QTest::newRow("a folder") << "." << "";
        QTest::newRow("a named pipe nobody reads") << "pipe" << "";
        QTest::newRow("a link in a folder others may write to") << "shared/traffic.log" << "symbolic link";
    }
    void refusedFiles()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("pipe"))).constData(), 0600) == 0);
        const QString victim = dir.filePath(QStringLiteral("victim"));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("shared")));
        // Writable by everyone with the sticky bit set, as /tmp is. chmod sets the mode exactly,
        // untouched by the umask.
        QVERIFY(::chmod(QFile::encodeName(dir.filePath(QStringLiteral("shared"))).constData(), 01777) == 0);
        // The link points to a file that does not exist, so following it would create that file;
        // its absence at the end shows that the link was not followed.
        QVERIFY(QFile::link(victim, dir.filePath(QStringLiteral("shared/traffic.log"))));
        QString error;
        QVERIFY(!TrafficLog::open(dir.filePath(name), error)); // and at once: a pipe does not hold it up
        QVERIFY(!error.isEmpty());
        // An empty reason is contained in any text, so for those rows the check above, that there
        // is an error at all, is the one that counts.
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY(!QFileInfo::exists(victim));
    }

    // In a folder of the user's own, a link is the user's choice and is followed.
    void linkInOwnFolderIsFollowed()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("real.log"));
        // The target does not exist yet: the log has to create it through the link.
        QVERIFY(QFile::link(target, dir.filePath(QStringLiteral("traffic.log"))));
        QString error;
        auto log = TrafficLog::open(dir.filePath(QStringLiteral("traffic.log")), error);
        QVERIFY2(log, qPrintable(error));
        log->sent(QByteArray::fromHex("0106000100551835"));
        log.reset();
        QCOMPARE(trafficRecord(target).size(), 1);
    }

    // The expected mode is 0666 without the bits of the mask: 022 leaves 0644, 002 leaves 0664 and
    // 077 leaves 0600.
    void createdWithTheUsersUmask_data()
    {
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("mode");
        QTest::newRow("022") << 022 << 0644;
        QTest::newRow("002") << 002 << 0664;
        QTest::newRow("077") << 077 << 0600;
    }
    void createdWithTheUsersUmask()
    {
        QFETCH(int, mask);
        QFETCH(int, mode);
        QTemporaryDir dir;
        // The umask belongs to the whole process, so the guard puts the old one back even when a
        // check fails; otherwise later tests would create their files under this one.
        const mode_t before = ::umask(mode_t(mask));
        const auto restore = qScopeGuard([&] { ::umask(before); });
        QString error;
        const QString path = dir.filePath(QStringLiteral("traffic.log"));
        QVERIFY2(TrafficLog::open(path, error), qPrintable(error));
        struct stat status{};
        QVERIFY(::stat(QFile::encodeName(path).constData(), &status) == 0);
        // st_mode also holds the file type, so only the nine permission bits are compared.
        QCOMPARE(int(status.st_mode & 0777), mode);
    }
};

// Runs without a GUI, yet with the application object whose event loop the waits above depend on.
QTEST_GUILESS_MAIN(TestTrafficLog)
#include "tst_traffic_log.moc"
