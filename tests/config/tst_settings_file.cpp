/*
 * Checks that a port number and a rate survive being saved to and read from a one-line "port,rate"
 * text file. Each test makes its own temporary folder, puts raw bytes or odd file types there,
 * calls readCommSet or writeCommSet, and then looks at the values, the bytes and the folder
 * listing. Reading is expected to give 0 for a field it cannot use, while saving is expected
 * either to replace the file whole or to return false and leave the old one as it was. The helpers
 * at the top go round the code under test, so a fault in the reader cannot hide one in the writer.
 */
#include "fakes/unprivileged.h"
#include "config/settings_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>


#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

using namespace relay;

namespace {

// A file that cannot be opened gives the same empty array as an empty file. Compared with
// non-empty bytes, as the tests do, a missing file therefore fails the comparison.
QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE return from this helper only, so the calling test goes on after a failure,
// which is still recorded. The QFile closes on return, which flushes the bytes before the code
// under test opens the path.
void putFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Makes every write beyond a few bytes fail, for root too, while it lives.
class FileSizeLimit
{
public:
    // The limit holds for the whole process. A write past it raises SIGXFSZ, which by default ends
    // the process, so the signal is ignored before the limit is lowered; write() then fails with
    // an error instead.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        // The copy keeps the hard limit and lowers only the soft one. A process without privileges
        // may raise its soft limit again up to the hard one, which the destructor depends on.
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse: with the signal restored first, a write in between could still end the
    // process.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }
    // A copy would lift the limit when it is destroyed, while the first object is still meant to
    // hold it.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit m_saved{};
    void (*m_savedHandler)(int) = nullptr;
};

// Hidden and System bring in dot files, FIFOs and broken links, so a leftover of an unexpected
// kind shows up too. The result is sorted by name, so a list compared with it must be sorted as
// well.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat
// gives -1, which equals no real mode. Links are followed.
int modeOf(const QString &path)
{
    struct stat status{};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

// Sets both the access and the modification time, counted back from the present clock, so that a
// file can look old without the test waiting.
void makeOlder(const QString &path, int seconds)
{
    const time_t then = time(nullptr) - seconds;
    const utimbuf times{then, then};
    QCOMPARE(utime(QFile::encodeName(path).constData(), &times), 0);
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills a table, and the slot of the same name without the ending then runs once for each row. No
// state is kept in the class, so tests can be added or moved freely.
class TestSettingsFile : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the raw file contents and the two numbers expected. A field that is not plain
    // digits in range reads as 0 without spoiling the other field.
    void reads_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<int>("commNum");
        QTest::addColumn<int>("commRate");

        QTest::newRow("port 4 at 19200") << QByteArray("4,19200\r\n") << 4 << 19200;
        QTest::newRow("port 16 at 4800") << QByteArray("16,4800\r\n") << 16 << 4800;
        QTest::newRow("no line end") << QByteArray("4,19200") << 4 << 19200;
        QTest::newRow("LF line end") << QByteArray("4,19200\n") << 4 << 19200;
        QTest::newRow("spaces before both fields") << QByteArray("   4,  19200\r\n") << 4 << 19200;
        // Blanks are skipped ahead of a number but not after it: "4 " and "19200 " both fail, so
        // both fields are 0.
        QTest::newRow("space after a field is not a number") << QByteArray("4 ,19200 \r\n") << 0 << 0;
        QTest::newRow("leading zeros") << QByteArray("004,019200\r\n") << 4 << 19200;
        QTest::newRow("empty first field") << QByteArray(",19200\r\n") << 0 << 19200;
        QTest::newRow("empty second field") << QByteArray("4,\r\n") << 4 << 0;
        QTest::newRow("only a port") << QByteArray("4\r\n") << 4 << 0;
        // A line end separates fields just as a comma does, so a rate on the second line is still
        // found when the first line holds one field.
        QTest::newRow("second field on the next line") << QByteArray("4\r\n19200\r\n") << 4 << 19200;
        QTest::newRow("text") << QByteArray("COM4,fast\r\n") << 0 << 0;
        QTest::newRow("digits then text") << QByteArray("4x,19200baud\r\n") << 0 << 0;
        QTest::newRow("third field ignored") << QByteArray("4,19200,N,8,1\r\n") << 4 << 19200;
        QTest::newRow("second line ignored") << QByteArray("4,19200\r\n7,9600\r\n") << 4 << 19200;
        QTest::newRow("signs") << QByteArray("+4,-9600\r\n") << 0 << 0;
        QTest::newRow("fractions") << QByteArray("4.0,9600.5\r\n") << 0 << 0;
        QTest::newRow("largest 16-bit values") << QByteArray("32767,32767\r\n") << 32767 << 32767;
        // The port is a signed 16-bit number, so 32768 is one too many and gives 0. The rate has a
        // wider range and keeps 65536.
        QTest::newRow("port just beyond 16 bits, rate beyond 16 bits kept") << QByteArray("32768,65536\r\n") << 0 << 65536;
        QTest::newRow("38400") << QByteArray("1,38400\r\n") << 1 << 38400;
        // 2147483648 is 2^31, one more than a signed 32-bit number holds.
        QTest::newRow("rate beyond 31 bits") << QByteArray("4,2147483648\r\n") << 4 << 0;
        // The oversized first field gives 0 but still counts as a field, so 4 is taken as the rate
        // and 9600 is the ignored third.
        QTest::newRow("huge numbers") << QByteArray("99999999999999999999,4,9600\r\n") << 0 << 4;
        QTest::newRow("empty file") << QByteArray() << 0 << 0;
        QTest::newRow("blank line") << QByteArray("\r\n") << 0 << 0;
        // The length 7 is passed because an array built from the pointer alone would end at the
        // NUL. With the NUL in it the first field is no number, while the rate after the comma
        // stands.
        QTest::newRow("NUL bytes") << QByteArray("4\0,9600", 7) << 0 << 9600;
    }
    void reads()
    {
        QFETCH(QByteArray, contents);
        QFETCH(int, commNum);
        QFETCH(int, commRate);

        QTemporaryDir folder;
        const QString path = commSetPath(folder.path());
        putFile(path, contents);
        const CommSetting setting = readCommSet(path);
        QCOMPARE(int(setting.CommNum), commNum);
        QCOMPARE(int(setting.CommRate), commRate);
    }

    void missingOrUnreadableFileReadsZero_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::newRow("no file") << QStringLiteral("comm.set");
        QTest::newRow("a folder in its place") << QStringLiteral("folder");
        QTest::newRow("a FIFO with no writer") << QStringLiteral("fifo");
        QTest::newRow("a link to /dev/zero") << QStringLiteral("zero");
        QTest::newRow("a link to a terminal") << QStringLiteral("tty");
    }
    // Each of these gives the defaults: nothing blocks (a FIFO with no writer would hang here)
    // and nothing is read without end.
    void missingOrUnreadableFileReadsZero()
    {
        // The whole set of odd entries is made for each row, and the row picks the one to read.
        // Nothing named comm.set is made, which is what the "no file" row needs.
        QFETCH(QString, relativePath);
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("folder")));
        QCOMPARE(::mkfifo(QFile::encodeName(folder.filePath(QStringLiteral("fifo"))).constData(), 0600), 0);
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), folder.filePath(QStringLiteral("zero"))));
        QVERIFY(QFile::link(QStringLiteral("/dev/tty"), folder.filePath(QStringLiteral("tty"))));
        const CommSetting setting = readCommSet(folder.filePath(relativePath));
        QCOMPARE(int(setting.CommNum), 0);
        QCOMPARE(int(setting.CommRate), 0);
    }

    void readsNoMoreThanTheBound()
    {
        QTemporaryDir folder;
        const QString path = commSetPath(folder.path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // One "4" and bound - 1 zeros make exactly CommSetReadBound digits. A reader that went
        // past the bound would find ",9600" and return 9600 as the rate.
        file.write("4");
        file.write(QByteArray(CommSetReadBound - 1, '0'));
        file.write(",9600\r\n");
        QVERIFY(file.resize(1LL << 30)); // sparse: a gigabyte that costs nothing
        file.close();
        // The first field fills the bound, so the second is never reached.
        QCOMPARE(int(readCommSet(path).CommNum), 0);
        QCOMPARE(int(readCommSet(path).CommRate), 0);

        // The opposite edge: bound - 6 blanks and the six characters "4,9600" fill the bound
        // exactly. Reading one character more would turn the rate into "9600x", which is no number
        // and would give 0.
        putFile(path, QByteArray(" ", 1).repeated(CommSetReadBound - 6) + "4,9600" + QByteArray(100, 'x'));
        QCOMPARE(int(readCommSet(path).CommNum), 4);
        QCOMPARE(int(readCommSet(path).CommRate), 9600);
    }

    // A save killed half-way leaves its temporary file; the next save removes those older than a
    // minute and leaves a younger one, which may be another save's that is still running.
    void saveRemovesStaleTemporaries()
    {
        QTemporaryDir folder;
        const QString path = commSetPath(folder.path());
        // The stale names are comm.set, a dot and six characters. Of the kept ones, Young1 has
        // that shape but is new, "bak" is too short, "toolong7" too long, and the last belongs to
        // another file.
        const QStringList stale{"comm.set.Ab12Cd", "comm.set.zzzzzz"};
        const QStringList kept{"comm.set.Young1", "comm.set.bak", "comm.set.toolong7", "other.Ab12Cd"};
        for (const QString &name : stale + kept) {
            putFile(folder.filePath(name), "9,");
            // Everything but Young1 is made 120 seconds old, well past the minute, so the other
            // kept files survive because of their names and not their age.
            if (name != QLatin1String("comm.set.Young1"))
                makeOlder(folder.filePath(name), 120);
        }
        QVERIFY(writeCommSet(path, 4, 19200));
        // The list also shows that the save left no temporary of its own behind.
        QStringList expected = kept + QStringList{"comm.set"};
        expected.sort();
        QCOMPARE(entriesOf(folder.path()), expected);
    }

    void saveKeepsTheFilePermissions()
    {
        QTemporaryDir folder;
        const QString path = commSetPath(folder.path());
        QVERIFY(writeCommSet(path, 4, 19200));
        // A file made by the first save gets 0644. Since a save replaces the file by a new one,
        // the narrower 0600 set next has to be carried over, or a private file would become
        // readable by others.
        QCOMPARE(modeOf(path), 0644);
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0600), 0);
        QVERIFY(writeCommSet(path, 5, 9600));
        QCOMPARE(modeOf(path), 0600);
    }

    void writesExactBytes_data()
    {
        QTest::addColumn<int>("commNum");
        QTest::addColumn<int>("commRate");
        QTest::addColumn<QByteArray>("hex");

        QTest::newRow("4,19200") << 4 << 19200 << QByteArray("34 2C 31 39 32 30 30 0D 0A");
        QTest::newRow("16,4800") << 16 << 4800 << QByteArray("31 36 2C 34 38 30 30 0D 0A");
        QTest::newRow("7,14400") << 7 << 14400 << QByteArray("37 2C 31 34 34 30 30 0D 0A");
        QTest::newRow("1,38400") << 1 << 38400 << QByteArray("31 2C 33 38 34 30 30 0D 0A");
        QTest::newRow("2,115200") << 2 << 115200 << QByteArray("32 2C 31 31 35 32 30 30 0D 0A");
    }
    void writesExactBytes()
    {
        QFETCH(int, commNum);
        QFETCH(int, commRate);
        QFETCH(QByteArray, hex);

        QTemporaryDir folder;
        const QString path = commSetPath(folder.path());
        // The old contents are longer than the new line, so a save that wrote over them without
        // cutting the rest would leave a tail in the comparison.
        putFile(path, "16,19200,a longer line left by an older program\r\nand a second one\r\n");
        QVERIFY(writeCommSet(path, std::int16_t(commNum), commRate));
        // Compared as hex text so that the closing 0D 0A is visible in a failure message.
        QCOMPARE(contentsOf(path).toHex(' ').toUpper(), hex);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"comm.set"});

        const CommSetting readBack = readCommSet(path);
        QCOMPARE(int(readBack.CommNum), commNum);
        QCOMPARE(int(readBack.CommRate), commRate);
    }

    void failedWriteReportsAndCreatesNothing_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::newRow("folder missing") << QStringLiteral("missing/comm.set");
        QTest::newRow("folder is a regular file") << QStringLiteral("file/comm.set");
        QTest::newRow("target is a folder") << QStringLiteral("comm.set");
    }
    void failedWriteReportsAndCreatesNothing()
    {
        QFETCH(QString, relativePath);
        QTemporaryDir folder;
        // Both obstacles exist in each row: a regular file where a folder is needed, and a folder
        // where the target should go. The checks after the save confirm that neither was changed
        // and that no "missing" folder was made.
        putFile(folder.filePath(QStringLiteral("file")), "not a folder");
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("comm.set")));

        QVERIFY(!writeCommSet(folder.filePath(relativePath), 4, 19200));
        QVERIFY(QFileInfo(folder.filePath(QStringLiteral("comm.set"))).isDir());
        QCOMPARE(contentsOf(folder.filePath(QStringLiteral("file"))), QByteArray("not a folder"));
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"comm.set", "file"}));
    }

    // The message of a failed save names the file and gives the system's reason.
    void failedWriteSaysWhereAndWhy()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("missing/comm.set"));
        QString error;
        QVERIFY(!writeCommSet(path, 4, 19200, &error));
        // The expected reason is asked from strerror at run time, not spelled out, so the test
        // holds whatever wording the system uses.
        QVERIFY2(error.contains(path) && error.contains(QString::fromLocal8Bit(std::strerror(ENOENT))), qPrintable(error));
    }

    // A comm.set that is a link (to a shared or versioned file) stays a link: the file it leads
    // to gets the new line, replaced atomically beside itself.
    void linkedFileStaysALink()
    {
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("shared")));
        const QString target = folder.filePath(QStringLiteral("shared/bench-3.set"));
        putFile(target, "1,9600\r\n");
        const QString path = commSetPath(folder.path());
        // A relative link is resolved from the folder that holds it, not from the current
        // directory of the process.
        QVERIFY(QFile::link(QStringLiteral("shared/bench-3.set"), path)); // relative, as people make them
        QVERIFY(writeCommSet(path, 4, 19200));
        // Renaming a new file over the path itself would have put a regular file in place of the
        // link.
        QVERIFY(QFileInfo(path).isSymLink());
        QCOMPARE(contentsOf(target), QByteArray("4,19200\r\n"));
        QCOMPARE(readCommSet(path).CommNum, std::int16_t(4));
        QCOMPARE(QDir(folder.filePath(QStringLiteral("shared"))).entryList(QDir::Files | QDir::Hidden), QStringList{"bench-3.set"});
    }

    void interruptedWriteLeavesOldFile()
    {
        QTemporaryDir folder;
        const QString path = commSetPath(folder.path());
        putFile(path, "4,19200\r\n");
        {
            // "16,4800" with its line end is 9 bytes, so the write is cut off after 4. The inner
            // block lifts the limit before the checks that follow, and a failing QVERIFY lifts it
            // too on its way out.
            const FileSizeLimit fourBytes(4);
            QVERIFY(!writeCommSet(path, 16, 4800));
        }
        QCOMPARE(contentsOf(path), QByteArray("4,19200\r\n"));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"comm.set"});
    }

    // A folder the user may write but not read: the rename replaces the file, the folder cannot
    // be opened to be synced. The file is saved, and the save says so.
    void savedWhenTheFolderCannotBeSynced()
    {
        // Root passes permission checks, so for root the folder would open in spite of its mode.
        RUN_AS_ORDINARY_USER();
        QTemporaryDir folder;
        const QString path = commSetPath(folder.path());
        putFile(path, "4,19200\r\n");
        const QByteArray folderName = QFile::encodeName(folder.path());
        // 0300 is write and search without read: entries can be created and renamed, but the
        // folder cannot be opened for reading.
        QCOMPARE(::chmod(folderName.constData(), 0300), 0);
        // The result is kept and checked later, since a QVERIFY failing here would return before
        // the mode is restored, and the temporary folder could then not be listed for removal.
        const bool saved = writeCommSet(path, 16, 4800);
        QCOMPARE(::chmod(folderName.constData(), 0700), 0);
        QVERIFY(saved);
        QCOMPARE(contentsOf(path), QByteArray("16,4800\r\n"));
    }

    void negativeValueIsRefused()
    {
        QTemporaryDir folder;
        const QString path = commSetPath(folder.path());
        putFile(path, "4,19200\r\n");
        // One bad value is enough to refuse the save, whichever of the two it is, and the old line
        // has to remain.
        QVERIFY(!writeCommSet(path, -1, 9600));
        QVERIFY(!writeCommSet(path, 1, -9600));
        QCOMPARE(contentsOf(path), QByteArray("4,19200\r\n"));
    }
};

// Runs with a QCoreApplication and no window system. The class is declared in a .cpp file, so the
// moc output must be included after it.
QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settings_file.moc"
