/*
 * Drives the whole main window with a fake serial port and recorded message boxes, and checks what
 * the operator sees, hears from a screen reader and finds in comm.set. A test usually builds a
 * Console from the bytes of comm.set, with a hook that prepares the port before start-up. It then
 * clicks, types or chooses, lets the port answer or fail, and compares texts, lamps, tooltips,
 * port calls and files. Replies and losses can take effect later, so they are awaited. The
 * environment and the clipboard are shared by the whole process.
 */
#include "app/interface_language.h"
#include "fakes/console_fixture.h"
#include "line/open_failure.h"
#include "ui/network_device_dialog.h"
#include "ui/window_layout.h"
#include "relay_version.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTimer>

using relay::MessageIcon;
using relay::OpenFailure;

namespace {
// The window title, which is also the title of the boxes that ask the operator to choose a port or
// a rate. The boxes that report the result of a save have titles of their own.
const QString kTitle = QString::fromUtf8("TR5630K继电控制器");
const QColor kRed(0xFF, 0x00, 0x00);
const QColor kGreen(0x00, 0xC0, 0x00);
// The tooltip of the lamp images when nothing has failed. After a failed opening the red image has
// this text, a line break and the cause, so the plain text alone means that there is no cause to
// tell.
const QString kLampTip = QString::fromUtf8("数据采集通讯状态指示");
const QString kPortInUse = QString::fromUtf8("所选的串行端口已被其他设备所使用!");

// A cause with no holder: the process number is 0 and the process name is empty. The next one has
// both, and the footer then names the process as well as the device.
const OpenFailure kMissing{OpenFailure::Kind::NoSuchDevice, "/dev/ttyUSB7", "No such file or directory", {}, 0, {}, {}, {}};
const OpenFailure kHeld{OpenFailure::Kind::InUse, "/dev/ttyUSB0", "Permission error while locking the device", {}, 4242, "minicom", {}, {}};

// Asks the accessibility interface and not the widget's accessibleName property, so it returns
// what a screen reader gets, including names that come from the widget's text. A widget without an
// interface gives a readable text that fails the comparison instead of a crash.
QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QStringLiteral("(no interface)");
}

// Why the port did not open, as the port component tells it.
void refuseOpening(FakeComm &port, const OpenFailure &cause)
{
    // Both lines are needed: the first makes the opening fail, the second is the reason the port
    // then gives. Used as a start-up hook it hits the first opening; called later it hits the next
    // one.
    port.refusing << "Open";
    port.openFailure = cause;
}
}

Q_DECLARE_METATYPE(OpenFailure)

class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    // The machine's own adapters would take the free ports: an empty device tree.
    void initTestCase()
    {
        // Without a valid folder the variable below would not name an empty tree, and adapters
        // plugged into the test machine could change the results.
        QVERIFY(m_noDevices.isValid());
        qputenv("RELAY_DEVICE_ROOT", m_noDevices.path().toUtf8());
    }

    void initialTexts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        // Names and texts are UTF-8 and compared to the letter, so the spaces inside a caption
        // count. The run of spaces in Label2(7) is the room that the address field covers.
        const char *rows[][2] = {
            {"Frame5", "串口设置"}, {"Frame6", "运行状态指示"}, {"Frame10", "MODBUS设置"},
            {"Frame11", "数据查询操作"}, {"Frame24", "I/O状态"}, {"Frame1", "二次开发命令观察窗口"},
            {"Frame12", "设备ID修改操作(子功能号0x0B )"}, {"Label3", "串口号"}, {"Label5(2)", "波特率"},
            {"cmdCom", "保存设置"}, {"Label8(0)", "设备地址"}, {"Label8(3)", "功 能 码"},
            {"Label8(1)", "超始地址"}, {"Label8(2)", "数据长度"}, {"Label8(4)", "定时时长(ms)"},
            {"txtStationID", "1"}, {"txtFunID", "3"}, {"txtStartID", "1"}, {"txtDataLength", "4"},
            {"txtTimerSet", "1000"}, {"comDoOnce", "单次"}, {"cmdOneM", "循环"}, {"cmdStopOnce", "停止"},
            {"lblErrCounter", "0"}, {"lblCounter", "0"}, {"LblRelay(0)", "ON"}, {"LblRelay(3)", "ON"},
            {"cmdOpen(0)", "置高"}, {"cmdOpen(7)", "置低"}, {"cmdSaveState(2)", "保存状态"},
            {"Label7", "发送命令:"}, {"txtCommand", ""}, {"txtState", ""},
            {"Label2(7)", "将地址       改为"}, {"txtSetID(0)", "1"}, {"txtSetID(1)", "1"},
            {"cmdChangeID", "执行"}, {"Label2(13)", "地址值范围为：1-249"}, {"cmdReadAdd", "读地址"},
            {"Combo1", "COM4"}, {"Combo2", "19200"},
        };
        for (const auto &row : rows)
            QTest::newRow(row[0]) << QString::fromUtf8(row[0]) << QString::fromUtf8(row[1]);
    }
    void initialTexts()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        // Neither entry matches, so both combo boxes keep their initial texts.
        Console console{"0,2400\r\n"};
        // Port 0 is not in the port list and 2400 is not in the rate list, as startUp_data also
        // shows, so COM4 and 19200 are the texts the boxes were built with and not ones taken from
        // comm.set.
        QWidget *widget = console.get(name);
        // A group box keeps its caption in title(), so the panels are compared through it and the
        // other controls through the fixture's text().
        if (auto *box = qobject_cast<QGroupBox *>(widget))
            QCOMPARE(box->title(), text);
        else
            QCOMPARE(console.text(name), text);
    }

    void geometryInPixelsOf15Twips_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("rect");
        // Positions are relative to the parent control, sizes in pixels. At 96 dpi a pixel is 1440
        // / 96 = 15 twips, so the width 389 stands for 5835 twips.
        QTest::newRow("Frame5") << "Frame5" << QRect(0, 0, 389, 44);
        QTest::newRow("Frame6") << "Frame6" << QRect(400, 0, 241, 41);
        QTest::newRow("Frame10") << "Frame10" << QRect(0, 48, 385, 49);
        QTest::newRow("Frame11") << "Frame11" << QRect(400, 48, 241, 65);
        QTest::newRow("Frame24") << "Frame24" << QRect(16, 144, 617, 169);
        QTest::newRow("Frame1") << "Frame1" << QRect(0, 360, 393, 129);
        QTest::newRow("Frame12") << "Frame12" << QRect(400, 400, 241, 89);
        QTest::newRow("Label4 footer") << "Label4" << QRect(8, 496, 529, 17);
        QTest::newRow("cmdCom in Frame5") << "cmdCom" << QRect(304, 15, 73, 25);
        QTest::newRow("LblRelay(1) lamp") << "LblRelay(1)" << QRect(155, 24, 41, 17);
        QTest::newRow("cmdOpen(5) channel 3 low") << "cmdOpen(5)" << QRect(272, 88, 65, 25);
        QTest::newRow("cmdSaveState(3)") << "cmdSaveState(3)" << QRect(400, 120, 65, 25);
        QTest::newRow("txtState") << "txtState" << QRect(8, 40, 361, 73);
        QTest::newRow("imgNotConnected in Picture2") << "imgNotConnected" << QRect(24, 0, 15, 16);
        QTest::newRow("txtSetID(1)") << "txtSetID(1)" << QRect(120, 32, 29, 18);
    }
    void geometryInPixelsOf15Twips()
    {
        QFETCH(QString, name);
        QFETCH(QRect, rect);
        Console console;
        // The window is not shown here: the geometry must be complete once the window has been
        // built.
        QCOMPARE(console.get(name)->geometry(), rect);
    }

    // Lines the traffic log lost are shown in the title, the window's only status text.
    void lostLogLinesInTheTitle()
    {
        Console console;
        relay::frmMain *window = console.window.get();
        window->showTrafficLogLoss(37);
        // The wording around the number is left free. The plain title has no "37" in it, so the
        // number can only come from the added part.
        QVERIFY2(window->windowTitle().startsWith(kTitle) && window->windowTitle().contains(QLatin1String("37")),
                 qPrintable(window->windowTitle()));
    }

    void windowFrameAndResizing()
    {
        Console console;
        console.show();
        relay::frmMain *window = console.window.get();
        QCOMPARE(window->windowTitle(), kTitle);
        // Room for the controls laid out at fixed places: the right-hand panels end at 400 + 241 =
        // 641 and the footer at 496 + 17 = 513.
        QCOMPARE(window->size(), QSize(650, 516));
        QVERIFY(window->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(window->windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(!window->windowIcon().isNull());

        const QRect relayPanel = console.get("Frame24")->geometry();
        const QRect dump = console.get("txtState")->geometry();
        // Once larger and once smaller than the design size. The short waits let the resize events
        // be handled, so a layout that moved its controls would have done so before the
        // comparison.
        window->resize(900, 700);
        QTest::qWait(10);
        window->resize(300, 200);
        QTest::qWait(10);
        QCOMPARE(console.get("Frame24")->geometry(), relayPanel);
        QCOMPARE(console.get("txtState")->geometry(), dump);
    }

    void lampsCountersAndTimerAtStart()
    {
        Console console;
        console.show();
        QCOMPARE(console.frontLamp(), QString("imgNotConnected"));
        // The first lamp starts green and the other three red. These are start colours and no
        // reading: spokenStatesFollowTheLamps checks that no state is claimed before a reply.
        QCOMPARE(console.relayColour(0), kGreen);
        for (int n = 1; n < 4; ++n)
            QCOMPARE(console.relayColour(n), kRed);
        QCOMPARE(console.get("lblErrCounter")->toolTip(), QString::fromUtf8("误码率"));
        QCOMPARE(console.get("lblCounter")->toolTip(), QString::fromUtf8("测试统计"));
        QCOMPARE(console.get("ImgYellow")->toolTip(), QString::fromUtf8("数据采集通讯状态指示"));
        QVERIFY(!console.window->pollingRunning());
        // Compares the number of requests before and after a wait, so that anything the window
        // might send by itself shows up as a difference.
        const auto written = console.port->written.size();
        QTest::qWait(50);
        QCOMPARE(console.port->written.size(), written);
        QCOMPARE(console.text("lblCounter"), QString("0"));
    }

    void relayPanelCaptionHasItsOwnBoldFont()
    {
        Console console;
        const QFont caption = console.get("Frame24")->font();
        QVERIFY(caption.bold());
        QCOMPARE(caption.pointSize(), 9);
        // In Qt a child inherits its parent's font. The bold caption font set on the panel would
        // therefore reach its buttons if they were not given the font of the other buttons.
        const QFont button = console.get("cmdOpen(0)")->font();
        QVERIFY(!button.bold());
        QCOMPARE(button, console.get("cmdCom")->font());
    }

    // "改为" starts right of the field that covers the run of spaces, once the window shows.
    void addressLabelKeepsItsGapClearOfTheField()
    {
        Console console;
        console.show();
        const auto *label = console.get<QLabel>("Label2(7)");
        const QWidget *field = console.get("txtSetID(0)");
        auto gapEnd = [label] {
            const QString text = label->text();
            // The x at which the last word starts: the label's left edge plus the width of the
            // text up to and including its last space.
            return label->x() + QFontMetricsF(label->font()).horizontalAdvance(text.left(text.lastIndexOf(' ') + 1));
        };
        // QRect::right() is the last column the field covers, so a word starting at right() + 3
        // leaves two columns clear. The half pixel allows for fractional text widths. The label
        // widens its gap after the window shows, hence the wait.
        QTRY_VERIFY2(gapEnd() >= field->geometry().right() + 3 - 0.5,
                     qPrintable(QString("gap ends at %1, field at %2").arg(gapEnd()).arg(field->geometry().right())));
    }

    // ---- Start-up from comm.set -------------------------------------------------------

    void startUp_data()
    {
        QTest::addColumn<QByteArray>("commSet");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<int>("baudEntry");
        QTest::addColumn<int>("portEntry");
        QTest::addColumn<bool>("open");

        // Entries count from 0. The port entry is the port number less one, so COM4 is entry 3.
        // The rate list runs 4800, 9600, 14400, 19200, so 19200 is entry 3 too. -1 means that no
        // entry is selected.
        QTest::newRow("port 4 at 19200") << QByteArray("4,19200\r\n") << "19200,N,8,1" << 3 << 3 << true;
        // A stored rate of 0 is replaced by 9600, while 2400 in the next row is used as it stands
        // although the list has no entry for it.
        QTest::newRow("port 3 at 0 becomes 9600") << QByteArray("3,0\r\n") << "9600,N,8,1" << 1 << 2 << true;
        QTest::newRow("port 2 at 2400: no baud entry") << QByteArray("2,2400\r\n") << "2400,N,8,1" << -1 << 1 << true;
        QTest::newRow("port 16 at 4800") << QByteArray("16,4800\r\n") << "4800,N,8,1" << 0 << 15 << true;
        // The highest port in the list. 17 further down is the first number past it and, like 0,
        // leaves the port unselected and closed.
        QTest::newRow("no comm.set") << QByteArray() << "9600,N,8,1" << 1 << -1 << false;
        // An empty file and a missing one are different inputs, the second being given by a null
        // QByteArray. Both must lead to the same start: 9600 and no port.
        QTest::newRow("empty comm.set") << QByteArray("") << "9600,N,8,1" << 1 << -1 << false;
        QTest::newRow("port 17 matches no entry") << QByteArray("17,9600\r\n") << "9600,N,8,1" << 1 << -1 << false;
        QTest::newRow("port 0") << QByteArray("0,9600\r\n") << "9600,N,8,1" << 1 << -1 << false;
    }
    void startUp()
    {
        QFETCH(QByteArray, commSet);
        QFETCH(QString, settings);
        QFETCH(int, baudEntry);
        QFETCH(int, portEntry);
        QFETCH(bool, open);

        Console console{commSet};
        QCOMPARE(console.port->Settings(), settings);
        QCOMPARE(console.get<relay::ListCombo>("Combo2")->selectedIndex(), baudEntry);
        QCOMPARE(console.get<relay::ListCombo>("Combo1")->selectedIndex(), portEntry);
        QCOMPARE(console.port->PortOpen(), open);
        // In these rows CommOK equals the open state because no opening is refused. The next test
        // shows where the two part.
        QCOMPARE(console.window->state().CommOK, open);
        if (open)
            QCOMPARE(int(console.port->CommPort()), portEntry + 1);
        QVERIFY(console.messages->shown.isEmpty());
        QCOMPARE(console.text("txtStationID"), QString("1"));
        // The port is configured while closed, then opened with the receive event armed.
        QCOMPARE(console.port->lastCall("RThreshold"), QString("1"));
        QCOMPARE(console.port->lastCall("InputMode"), QString("1"));
    }

    void startUpWithRefusedOpenShowsRedSilently()
    {
        Console console{"4,19200\r\n", [](FakeComm &port) { port.refusing << "Open"; }};
        QVERIFY(!console.port->PortOpen());
        // CommOK stays true after a refused opening, so it must not be read as "the port is open".
        // It is false when no port entry matched, or after the device was lost.
        QVERIFY(console.window->state().CommOK);
        QCOMPARE(console.frontLamp(), QString("imgNotConnected"));
        QVERIFY(console.messages->shown.isEmpty());
    }

    // ---- Port choice and saving -------------------------------------------------------

    void choosingComReopensAtTheRateInForce()
    {
        Console console{"4,19200\r\n"};
        console.show();
        // Entry 0 is 4800. The port must still reopen at 19200, because a rate chosen from the
        // list takes effect when it is saved.
        console.choose("Combo2", 0); // the baud list is not consulted by a port choice
        console.port->calls.clear();
        console.choose("Combo1", 6);
        // The port has to be closed first: its number cannot be changed while it is open, as
        // portThatWillNotCloseIsNotSaved shows.
        QCOMPARE(console.port->calls.value(0), QString("PortOpen=0"));
        QVERIFY(console.port->PortOpen());
        QCOMPARE(int(console.port->CommPort()), 7);
        QCOMPARE(int(console.window->state().CommNum), 7);
        QCOMPARE(console.port->Settings(), QString("19200,N,8,1"));
        // Choosing a port tries it out at once but stores nothing; comm.set changes with the save
        // button.
        QCOMPARE(console.readFile("comm.set"), QByteArray("4,19200\r\n"));
        QVERIFY(console.messages->shown.isEmpty());
    }

    void choosingTheSelectedEntryAgainReopens()
    {
        Console console{"4,19200\r\n"};
        console.show();
        console.port->calls.clear();
        // Entry 3 is COM4, the port already in use. The choice must count even though the
        // selection does not change, since it is the operator's way to try an opening again.
        console.choose("Combo1", 3);
        QCOMPARE(console.port->calls.filter("PortOpen").join(' '), QString("PortOpen=0 PortOpen=1"));
    }

    void savingWritesTheExactBytes_data()
    {
        QTest::addColumn<QByteArray>("startWith");
        QTest::addColumn<int>("portEntry");
        QTest::addColumn<int>("baudEntry"); // -1: no baud chosen
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("settings");

        // Entry 6 is COM7 and entry 2 is 14400, so the file must hold "7,14400" with a carriage
        // return and a line feed, and nothing else.
        QTest::newRow("COM7 at 14400") << QByteArray("1,9600\r\n") << 6 << 2 << QByteArray("7,14400\r\n") << "14400,N,8,1";
        QTest::newRow("COM16 at 4800") << QByteArray("1,9600\r\n") << 15 << 0 << QByteArray("16,4800\r\n") << "4800,N,8,1";
        QTest::newRow("COM4 at 19200") << QByteArray("1,9600\r\n") << 3 << 3 << QByteArray("4,19200\r\n") << "19200,N,8,1";
        // The port is left as it started. Choosing 9600 gives the missing rate entry, and this is
        // what makes the save possible.
        QTest::newRow("2400 at start, then 9600 chosen") << QByteArray("2,2400\r\n") << -1 << 1 << QByteArray("2,9600\r\n") << "9600,N,8,1";
    }
    void savingWritesTheExactBytes()
    {
        QFETCH(QByteArray, startWith);
        QFETCH(int, portEntry);
        QFETCH(int, baudEntry);
        QFETCH(QByteArray, stored);
        QFETCH(QString, settings);

        Console console{startWith};
        console.show();
        if (portEntry >= 0)
            console.choose("Combo1", portEntry);
        if (baudEntry >= 0)
            console.choose("Combo2", baudEntry);
        console.click("cmdCom");
        // Compared byte for byte, since the next start reads the port and the rate back from this
        // file.
        QCOMPARE(console.readFile("comm.set"), stored);
        QCOMPARE(console.port->Settings(), settings);
        QVERIFY(console.port->PortOpen());
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("串口设置保存成功"));
        QCOMPARE(console.messages->shown[0].title, QString::fromUtf8("系统提示"));
        QCOMPARE(console.messages->shown[0].icon, MessageIcon::None);
    }

    // Without a rate chosen from the list, a save would store and run another rate than
    // the one the box shows: it asks for one and touches nothing.
    void savingWithoutAChosenRateChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("startWith");
        QTest::addColumn<QString>("typed"); // into the baud box; empty: nothing typed
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("shown");

        // 19200 is a rate of the list, but typing it selects no entry. What counts is the
        // selection, not whether the text happens to match.
        QTest::newRow("typed 19200, a rate of the list") << QByteArray("1,9600\r\n") << "19200" << "9600,N,8,1" << "19200";
        QTest::newRow("typed 115200") << QByteArray("1,9600\r\n") << "115200" << "9600,N,8,1" << "115200";
        // The box shows its initial 19200 while the port runs at 2400. A save that trusted the
        // shown text would store a rate that is not the one in use.
        QTest::newRow("started at 2400, no entry selected") << QByteArray("1,2400\r\n") << "" << "2400,N,8,1" << "19200";
    }
    void savingWithoutAChosenRateChangesNothing()
    {
        QFETCH(QByteArray, startWith);
        QFETCH(QString, typed);
        QFETCH(QString, settings);
        QFETCH(QString, shown);

        Console console{startWith};
        console.show();
        // Entry 5 is COM6. It is chosen before the call list is cleared, so the empty list further
        // down is about the save alone.
        console.choose("Combo1", 5);
        if (!typed.isEmpty())
            console.typeIntoCombo("Combo2", typed);
        console.port->calls.clear();
        console.click("cmdCom");
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("请选择波特率"));
        QCOMPARE(console.messages->shown[0].icon, MessageIcon::None);
        QCOMPARE(console.messages->shown[0].title, kTitle);
        // No call at all reached the port: the missing rate is noticed before the port is closed
        // or configured.
        QCOMPARE(console.port->calls, QStringList());
        QVERIFY(console.port->PortOpen());
        QCOMPARE(int(console.port->CommPort()), 6);
        QCOMPARE(console.port->Settings(), settings);
        QCOMPARE(console.readFile("comm.set"), startWith);
        QCOMPARE(console.text("Combo2"), shown);
    }

    void typedPortTextAsksForAPort()
    {
        Console console{"4,19200\r\n"};
        console.show();
        console.typeIntoCombo("Combo1", "COM7");
        // COM7 is entry 6 of the list, yet Return must not turn typed text into a choice. The save
        // then asks for a port, and the typed text stays in the box.
        QTest::keyClick(console.get<relay::ListCombo>("Combo1")->lineEdit(), Qt::Key_Return);
        console.click("cmdCom");
        QVERIFY(!console.port->PortOpen());
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("请选择端口"));
        QCOMPARE(console.messages->shown[0].title, kTitle);
        // The port is closed by now, but CommOK still stands, and comm.set keeps the port it had.
        QVERIFY(console.window->state().CommOK);
        QCOMPARE(console.readFile("comm.set"), QByteArray("4,19200\r\n"));
        QCOMPARE(console.text("Combo1"), QString("COM7"));
    }

    void portThatWillNotOpenIsSavedButReported()
    {
        Console console{"1,9600\r\n"};
        console.show();
        // Set after start-up, so COM1 is open at first and it is the operator's own choice that
        // fails.
        refuseOpening(*console.port, kMissing);
        console.choose("Combo1", 4);
        console.choose("Combo2", 1);
        QCOMPARE(console.frontLamp(), QString("imgNotConnected"));
        console.click("cmdCom");
        QVERIFY(!console.port->PortOpen());
        QVERIFY(console.window->state().CommOK);
        // Entry 4 is COM5. The settings are stored although the port did not open, so they are in
        // force at the next start, when the device may be back.
        QCOMPARE(console.readFile("comm.set"), QByteArray("5,9600\r\n"));
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("所选的串行端口已被其他设备所使用!"));
        QCOMPARE(console.messages->shown[0].icon, MessageIcon::Warning);
        QCOMPARE(console.messages->shown[0].title, QString::fromUtf8("系统信息"));
        // The main text is the same for each cause. The detail first says that the settings were
        // saved, then gives the cause in the same words as the lamp's tip.
        QCOMPARE(console.messages->shown[0].detail,
                 QString::fromUtf8("串口设置已保存，但串口没有打开。") + relay::openFailureText(kMissing));
        QCOMPARE(console.frontLamp(), QString("imgNotConnected"));
    }

    // The box the operator sees: the cause under the main text, never read as markup.
    void realBoxShowsTheDetailAsPlainText()
    {
        relay::QtMessageBoxes boxes(nullptr);
        // Holds tags on purpose: shown as rich text they would vanish and make the x bold, and the
        // operator would read a wrong device name.
        const QString detail = QString::fromUtf8("设备 /dev/<b>x</b> 不存在");
        QString text, informative;
        Qt::TextFormat format = Qt::AutoText;
        QTimer closer;
        // show() does not return until the box is closed, so the box is read and accepted from a
        // timer that fires inside its event loop.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // The box may not be up at the first tick. The timer repeats, so the next tick looks
            // again.
            if (!box)
                return;
            text = box->text();
            informative = box->informativeText();
            // The label is found by the name Qt gives it inside QMessageBox. If it is not found,
            // the format stays AutoText and the last comparison fails.
            if (auto *label = box->findChild<QLabel *>("qt_msgbox_informativelabel"))
                format = label->textFormat();
            box->accept();
        });
        // Must be started before show(), which blocks; after it there would be nobody to close the
        // box.
        closer.start(10);
        boxes.show(kPortInUse, MessageIcon::Warning, kTitle, detail);
        QCOMPARE(text, kPortInUse);
        QCOMPARE(informative, detail);
        QCOMPARE(format, Qt::PlainText);
    }

    // A port chosen from the list opens without a box: the red lamp's tip carries the cause,
    // until an opening works.
    // A network port's connection fails after the opening returned: the red lamp comes to the
    // front and its tip tells why, as for a port that did not open at once.
    void connectionThatFailsLaterTurnsTheLampRed()
    {
        const OpenFailure refused{OpenFailure::Kind::Refused, "tcp://127.0.0.1:4196", "Connection refused", {}, 0, {}};
        Console console{"1,9600\r\n"};
        console.show();
        console.choose("Combo1", 2);
        // The opening itself reports success, as a network connection is still being made at this
        // point. The failure is delivered further down.
        QVERIFY(console.port->PortOpen());
        // Has to be announced before the message is logged. The test also fails if the warning
        // does not come, so this checks that the cause reaches the log under the port's name.
        QTest::ignoreMessage(QtWarningMsg, qPrintable("COM3: " + relay::openFailureText(refused)));
        console.port->failOpeningLater(refused);
        // Waits for the tip to change from its plain text, the first sign that the late failure
        // was handled. The lamp and the boxes are checked after that.
        QVERIFY(QTest::qWaitFor([&] { return console.get("imgNotConnected")->toolTip() != kLampTip; }));
        QCOMPARE(console.get("imgNotConnected")->toolTip(), kLampTip + '\n' + relay::openFailureText(refused));
        QCOMPARE(console.frontLamp(), QString("imgNotConnected"));
        QVERIFY(console.messages->shown.isEmpty());
    }

    void failedChoiceExplainsItselfInTheLampTip_data()
    {
        QTest::addColumn<OpenFailure>("cause");
        QTest::newRow("missing device") << kMissing;
        QTest::newRow("held by another program") << kHeld;
    }
    void failedChoiceExplainsItselfInTheLampTip()
    {
        QFETCH(OpenFailure, cause);
        Console console{"1,9600\r\n"};
        console.show();
        QCOMPARE(console.get("imgNotConnected")->toolTip(), kLampTip);
        refuseOpening(*console.port, cause);
        QTest::ignoreMessage(QtWarningMsg, qPrintable("COM3: " + relay::openFailureText(cause)));
        console.choose("Combo1", 2);
        QVERIFY(console.messages->shown.isEmpty());
        QCOMPARE(console.frontLamp(), QString("imgNotConnected"));
        QCOMPARE(console.get("imgNotConnected")->toolTip(), kLampTip + '\n' + relay::openFailureText(cause));

        console.port->refusing.clear();
        // Choosing the same entry again opens the port this time, and the tip must lose its second
        // line.
        console.choose("Combo1", 2);
        QCOMPARE(console.get("imgNotConnected")->toolTip(), kLampTip);
    }

    void singleReadOnAClosedPortGivesTheCause_data()
    {
        QTest::addColumn<bool>("openingFailed");
        // Both rows end with a closed port and the same main text. The detail tells them apart: a
        // cause is given only when the last opening failed.
        QTest::newRow("the last opening failed: its cause") << true;
        QTest::newRow("closed after an opening that worked: no detail") << false;
    }
    void singleReadOnAClosedPortGivesTheCause()
    {
        QFETCH(bool, openingFailed);
        Console console{"1,9600\r\n"};
        console.show();
        if (openingFailed) {
            refuseOpening(*console.port, kHeld);
            QTest::ignoreMessage(QtWarningMsg, qPrintable("COM2: " + relay::openFailureText(kHeld)));
            console.choose("Combo1", 1);
        } else {
            // Closes the port behind the window's back, with no failed opening, so there is no
            // cause to report.
            console.port->setPortOpen(false);
        }
        console.click("comDoOnce");
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("打开串口出错，请确定串口是否已被占用"));
        QCOMPARE(console.messages->shown[0].detail, openingFailed ? relay::openFailureText(kHeld) : QString());
    }

    // The component closes the port when the device goes away; whatever lamp was in front,
    // the red one comes forward, and one box says, on its second line, that the device went away.
    void lostDeviceBringsTheRedLamp_data()
    {
        QTest::addColumn<QString>("before"); // what the operator did before the loss
        QTest::addColumn<QString>("lamp");   // the lamp in front before the loss
        QTest::newRow("idle after a reply") << "reply" << "imgConnected";
        // A request to a relay leaves the yellow lamp in front until its reply comes, while the
        // address request in the next row leaves the green one at once.
        QTest::newRow("waiting for a reply") << "cmdOpen(0)" << "ImgYellow";
        QTest::newRow("after an address request") << "cmdReadAdd" << "imgConnected";
    }
    void lostDeviceBringsTheRedLamp()
    {
        QFETCH(QString, before);
        QFETCH(QString, lamp);
        Console console{"1,9600\r\n"};
        console.show();
        if (before == "reply") {
            console.click("cmdOpen(0)");
            console.port->deliver(hexBytes("0106010055" "00B766"));
            // Waits until the window has counted the reply. The loss then really comes after it
            // and finds the green lamp in front.
            QTRY_COMPARE(console.text("lblErrCounter"), QString("1"));
        } else {
            console.click(before);
        }
        QCOMPARE(console.frontLamp(), lamp);
        const QString events = console.text("lblErrCounter");
        console.port->loseDevice();
        QTRY_COMPARE(console.frontLamp(), QString("imgNotConnected"));
        // The loss is counted as one event in the same counter as the replies: after one reply it
        // goes from 1 to 2, with none from 0 to 1.
        QCOMPARE(console.text("lblErrCounter"), QString::number(events.toInt() + 1));
        QCOMPARE(console.messages->shown.size(), 1);
        QVERIFY2(console.messages->shown[0].detail.startsWith(QString::fromUtf8("设备 /dev/ttyS0 已断开")),
                 qPrintable(console.messages->shown[0].detail));
        // Unlike after a refused opening, the window no longer counts on a port here.
        QVERIFY(!console.window->state().CommOK);
    }

    // Ticks after the loss send nothing and show no second box.
    void lostDeviceWhilePollingShowsOneBox()
    {
        Console console{"1,9600\r\n"};
        console.show();
        // With an interval of 50 ms, the 300 ms wait after the loss has room for about six ticks,
        // each of which could send something or open a second box.
        console.type("txtTimerSet", "50");
        console.click("cmdOneM");
        QTRY_VERIFY(!console.port->written.isEmpty());
        console.port->refusing << "Open"; // the device stays away
        console.port->loseDevice();
        QTRY_COMPARE(console.frontLamp(), QString("imgNotConnected"));
        const qsizetype sent = console.port->written.size();
        QTest::qWait(300);
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.port->written.size(), sent);
        // The loss does not stop the polling. Its ticks go on but find no port, so the check is on
        // what they do and not on whether they come.
        QVERIFY(console.window->pollingRunning());
    }

    void failedSaveIsReportedAndLeavesNothingHalfWritten()
    {
        Console console{QByteArray()};
        // A folder where comm.set should be: no file can be written in its place.
        QVERIFY(QDir(console.dir.path()).mkdir("comm.set"));
        console.show();
        console.port->refusing << "Open"; // both fail: the failed write is what is shown
        // No rate has to be chosen here: without a comm.set, 9600 is selected at start, so the
        // save gets past the question for a rate and as far as writing the file.
        console.choose("Combo1", 0);
        console.click("cmdCom");
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("串口设置保存失败"));
        QCOMPARE(console.messages->shown[0].icon, MessageIcon::Warning);
        QCOMPARE(console.messages->shown[0].title, QString::fromUtf8("系统信息"));
        // The failed save must not have removed the folder or put a file in its place.
        QVERIFY(QFileInfo(console.dir.filePath("comm.set")).isDir());
    }

    void portThatWillNotCloseIsNotSaved()
    {
        Console console{"4,19200\r\n"};
        console.show();
        console.port->refusing << "Close";
        console.choose("Combo1", 6);
        QCOMPARE(int(console.port->CommPort()), 4); // refused while open
        QVERIFY(console.messages->shown.isEmpty());
        // The port cannot be closed, so the new one cannot be tried, and the save stores nothing.
        // This differs from a port that closes but will not open again, whose settings are stored.
        console.click("cmdCom");
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("所选的串行端口已被其他设备所使用!"));
        QCOMPARE(console.readFile("comm.set"), QByteArray("4,19200\r\n"));
    }

    // ---- Keyboard, screen readers, footer ---------------------------------------------

    void accessibleNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("spoken");
        // The buttons come in pairs: cmdOpen(n) belongs to channel n / 2 + 1, an even n setting it
        // high and an odd one low. cmdOpen(6) and cmdOpen(7) are thus channel 4. The names are
        // spoken without the spaces that spread some captions on the screen.
        const char *rows[][2] = {
            {"cmdCom", "保存设置"},
            {"txtStationID", "设备地址"}, {"txtFunID", "功能码"}, {"txtStartID", "超始地址"},
            {"txtDataLength", "数据长度"}, {"txtTimerSet", "定时时长(ms)"},
            {"comDoOnce", "单次查询"}, {"cmdOneM", "循环查询"}, {"cmdStopOnce", "停止循环查询"},
            {"cmdOpen(0)", "通道1 置高"}, {"cmdOpen(1)", "通道1 置低"}, {"cmdSaveState(0)", "通道1 保存状态"},
            {"cmdOpen(6)", "通道4 置高"}, {"cmdOpen(7)", "通道4 置低"}, {"cmdSaveState(3)", "通道4 保存状态"},
            {"LblRelay(0)", "通道1 状态: 尚未读取"}, {"LblRelay(1)", "通道2 状态: 尚未读取"}, {"LblRelay(3)", "通道4 状态: 尚未读取"},
            {"imgNotConnected", "状态: 串口未连接"}, {"ImgYellow", "状态: 等待应答"}, {"imgConnected", "状态: 已应答"},
            {"lblErrCounter", "误码率: 0"}, {"lblCounter", "测试统计: 0"},
            {"txtCommand", "发送命令"}, {"txtState", "接收数据"},
            {"txtSetID(0)", "当前地址"}, {"txtSetID(1)", "新地址"}, {"cmdChangeID", "执行地址修改"}, {"cmdReadAdd", "读地址"},
        };
        for (const auto &row : rows)
            QTest::newRow(row[0]) << QString::fromUtf8(row[0]) << QString::fromUtf8(row[1]);
    }
    void accessibleNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, spoken);
        Console console;
        console.show();
        QCOMPARE(accessibleName(console.get(name)), spoken);
    }

    // On Linux a combo box speaks its text; what it is for comes from the label it has.
    void comboBoxesAndFieldsAreLabelled_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::newRow("Combo1") << "Combo1" << QString::fromUtf8("串口号");
        QTest::newRow("Combo2") << "Combo2" << QString::fromUtf8("波特率");
        QTest::newRow("txtFunID") << "txtFunID" << QString::fromUtf8("功 能 码");
        QTest::newRow("txtTimerSet") << "txtTimerSet" << QString::fromUtf8("定时时长(ms)");
    }
    void comboBoxesAndFieldsAreLabelled()
    {
        QFETCH(QString, name);
        QFETCH(QString, label);
        Console console;
        console.show();
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(console.get(name));
        QStringList labels;
        // Collects the name of each object that labels the control. The test asks that the right
        // one is among them, not that it is alone.
        for (const auto &[other, relation] : face->relations(QAccessible::Label))
            labels << other->text(QAccessible::Name);
        QVERIFY2(labels.contains(label), qPrintable(labels.join(", "))); // the panel's caption labels it too
    }

    void everyControlTheKeyboardReachesHasAName()
    {
        Console console;
        console.show();
        for (QWidget *widget : console.window->findChildren<QWidget *>()) {
            // Leaves out what Tab does not reach, what is hidden and what has no object name, such
            // as the text field inside an editable combo box, which is covered by the box around
            // it.
            if (!(widget->focusPolicy() & Qt::TabFocus) || widget->objectName().isEmpty()
                || !widget->isVisibleTo(console.window.get()))
                continue;
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
            // Either is enough for a screen reader: a name set on the control, or a label related
            // to it.
            const bool named = !widget->accessibleName().isEmpty() || !face->relations(QAccessible::Label).isEmpty();
            QVERIFY2(named, qPrintable(widget->objectName()));
        }
    }

    void spokenStatesFollowTheLamps()
    {
        Console console;
        console.show();
        // What a screen reader finds on the screen: the one lamp widget, which shows the
        // front image's picture while the images themselves are never shown, or with the stock
        // widgets the front image alone.
        auto frontName = [&] {
            // Returns the name of the first of the four that is not invisible. The light lamp
            // comes first, so it wins whenever it is shown; with the stock widgets it is hidden
            // and the front image answers.
            for (const char *name : {"FrontLamp", "imgNotConnected", "ImgYellow", "imgConnected"}) {
                QAccessibleInterface *face = QAccessible::queryAccessibleInterface(console.get(name));
                if (!face->state().invisible)
                    return face->text(QAccessible::Name);
            }
            return QString("(hidden)");
        };
        QCOMPARE(frontName(), QString::fromUtf8("状态: 串口未连接"));
        QVERIFY(QAccessible::queryAccessibleInterface(console.get("imgConnected"))->state().invisible);
        // Before any reply the lamps keep their start colours but claim no state.
        const QString unread = QString::fromUtf8("通道2 状态: 尚未读取");
        QCOMPARE(accessibleName(console.get("LblRelay(1)")), unread);
        QCOMPARE(console.get("LblRelay(1)")->toolTip(), unread);
        QCOMPARE(console.relayColour(1), kRed);
        console.click("cmdOpen(2)");
        QCOMPARE(frontName(), QString::fromUtf8("状态: 等待应答"));
        // A reply for the second relay, which the button cmdOpen(2) addressed: bytes 02 00
        // followed by 00 00 make LblRelay(1) green and spoken as open.
        console.port->deliver(hexBytes("0106020000008872"));
        QTRY_COMPARE(frontName(), QString::fromUtf8("状态: 已应答"));
        QCOMPARE(accessibleName(console.get("LblRelay(1)")), QString::fromUtf8("通道2 状态: 断开"));
        QCOMPARE(console.get("LblRelay(1)")->toolTip(), QString::fromUtf8("通道2 状态: 断开"));
        QCOMPARE(console.relayColour(1), kGreen);
        // A reply for one relay must not give the others a state: the first still counts as not
        // read.
        QCOMPARE(accessibleName(console.get("LblRelay(0)")), QString::fromUtf8("通道1 状态: 尚未读取"));
        QCOMPARE(accessibleName(console.get("lblErrCounter")), QString::fromUtf8("误码率: 1"));

        console.click("cmdOpen(0)");
        // The opposite case on the first relay: 01 00 followed by 55 00 makes LblRelay(0) red and
        // spoken as closed. It was green at start, so the colour change comes from this reply.
        console.port->deliver(hexBytes("0106010055" "00B766"));
        QTRY_COMPARE(accessibleName(console.get("LblRelay(0)")), QString::fromUtf8("通道1 状态: 吸合"));
        QCOMPARE(console.relayColour(0), kRed);
    }

    void tabGoesTopToBottomLeftToRight()
    {
        Console console;
        console.show();
        // The focus belongs to the active window, so without this wait focusWidget() could still
        // be null.
        QVERIFY(QTest::qWaitForWindowActive(console.window.get()));
        // The focus starts in the station field, not in the first control of the tab order, so the
        // walk below first goes to Combo1.
        QCOMPARE(QApplication::focusWidget(), console.get("txtStationID"));

        // Ends with Combo1 again to check that the last control leads back to the first. The
        // multi-line txtState is part of the round: a Tab there must move on and not be typed into
        // the text.
        const QStringList order = {
            "Combo1", "Combo2", "cmdCom", "txtStationID", "txtFunID", "txtStartID", "txtDataLength",
            "txtTimerSet", "comDoOnce", "cmdOneM", "cmdStopOnce",
            "cmdOpen(0)", "cmdOpen(1)", "cmdSaveState(0)", "cmdOpen(2)", "cmdOpen(3)", "cmdSaveState(1)",
            "cmdOpen(4)", "cmdOpen(5)", "cmdSaveState(2)", "cmdOpen(6)", "cmdOpen(7)", "cmdSaveState(3)",
            "txtCommand", "txtState", "txtSetID(0)", "txtSetID(1)", "cmdChangeID", "cmdReadAdd", "Combo1",
        };
        console.get("Combo1")->setFocus();
        QStringList visited;
        for (int i = 0; i < order.size(); ++i) {
            QWidget *focus = QApplication::focusWidget();
            // Climbs from an unnamed inner widget to the nearest parent with a name, so that a
            // combo box is listed under its own name.
            while (focus && focus->objectName().isEmpty())
                focus = focus->parentWidget(); // an editable combo box's own text field
            visited << (focus ? focus->objectName() : QString("(none)"));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(visited, order);
    }

    void enterInTheIntervalBoxStartsNothing_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("txtTimerSet") << "txtTimerSet";
        QTest::newRow("txtStationID") << "txtStationID";
    }
    void enterInTheIntervalBoxStartsNothing()
    {
        QFETCH(QString, field);
        Console console;
        console.show();
        console.type(field, "200");
        // Qt has two keys here, Return on the main keyboard and Enter on the number pad, and
        // neither may start the polling or send a request.
        QTest::keyClick(console.get(field), Qt::Key_Return);
        QTest::keyClick(console.get(field), Qt::Key_Enter);
        QTest::qWait(20);
        QVERIFY(!console.window->pollingRunning());
        QVERIFY(console.port->written.isEmpty());
        QVERIFY(console.messages->shown.isEmpty());
    }

    // The footer tells the port's state; the maker's line with the version stays in its tooltip.
    void footerKeepsTheMakersLineWithTheBuildsVersion()
    {
        Console console;
        // The version is joined to the text by the compiler, so the tooltip must end with the
        // version this build carries.
        QVERIFY(console.get("Label4")->toolTip().endsWith(QString::fromUtf8("\nTR5630K继电控制器 · Modbus RTU · 版本 " RELAY_VERSION)));
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(QStringLiteral(RELAY_VERSION)).hasMatch(),
                 RELAY_VERSION);
    }

    // What the footer says, read as a screen reader reads it: the window's status bar.
    void footerSaysWhatHappened_data()
    {
        QTest::addColumn<QByteArray>("commSet");
        QTest::addColumn<OpenFailure>("refused"); // Kind::None: the port opens
        QTest::addColumn<QString>("action");      // "", "request", "request and reply"
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("tip"); // the tooltip's first line, when not what the line says

        const OpenFailure opens;
        // COM3 is the device ttyS2, its number less one. The line has room for the short name; the
        // full path goes to the tooltip, which is why this row gives a tip of its own.
        QTest::newRow("open at its rate: the device's short name, its path in the tip")
            << QByteArray("3,19200\r\n") << opens << "" << QString::fromUtf8("COM3 已打开，19200 波特：ttyS2")
            << QString::fromUtf8("COM3 已打开，19200 波特：/dev/ttyS2");
        QTest::newRow("failed: the first line of the cause") << QByteArray("1,9600\r\n") << kMissing << ""
            << QString::fromUtf8("COM1 未打开：设备 /dev/ttyUSB7 不存在（系统提示：No such file or directory）。") << QString();
        QTest::newRow("held by another program") << QByteArray("2,9600\r\n") << kHeld << ""
            << QString::fromUtf8("COM2 未打开：设备 /dev/ttyUSB0 正被其他程序占用（进程 4242 minicom）"
                                 "（系统提示：Permission error while locking the device）。") << QString();
        // The time in the text depends on the rate, 129 ms at 9600 and 157 ms at 4800 in the next
        // row. A change in how the reply time is worked out shows up in these rows.
        QTest::newRow("no reply within the reply time at 9600") << QByteArray("1,9600\r\n") << opens << "request"
            << QString::fromUtf8("无应答：请求发出已超过 129 ms（9600 波特下的应答时间），没有收到回复") << QString();
        QTest::newRow("no reply at 4800") << QByteArray("1,4800\r\n") << opens << "request"
            << QString::fromUtf8("无应答：请求发出已超过 157 ms（4800 波特下的应答时间），没有收到回复") << QString();
        QTest::newRow("a reply brings back the port's line") << QByteArray("1,9600\r\n") << opens << "request and reply"
            << QString::fromUtf8("COM1 已打开，9600 波特：ttyS0") << QString::fromUtf8("COM1 已打开，9600 波特：/dev/ttyS0");
    }
    void footerSaysWhatHappened()
    {
        QFETCH(QByteArray, commSet);
        QFETCH(OpenFailure, refused);
        QFETCH(QString, action);
        QFETCH(QString, says);
        QFETCH(QString, tip);
        // The hook runs before the start-up opening. That is needed for the rows with a refused
        // port, whose footer tells how that opening ended.
        Console console{commSet, [&](FakeComm &port) {
                            if (refused.kind != OpenFailure::Kind::None)
                                refuseOpening(port, refused);
                        }};
        console.show();
        QWidget *footer = console.get("Label4");
        if (action.startsWith("request")) {
            console.click("comDoOnce");
            // Also waited for when a reply follows, so the last row proves that a late reply
            // replaces the message about the missing one.
            QTRY_VERIFY(accessibleName(footer).startsWith(QString::fromUtf8("无应答")));
        }
        if (action == "request and reply") {
            console.port->deliver(hexBytes("010308" "0000000000000000" "95D7"));
            QTRY_COMPARE(console.text("lblErrCounter"), QString("1"));
        }
        QCOMPARE(accessibleName(footer), says);
        QCOMPARE(QAccessible::queryAccessibleInterface(footer)->role(), QAccessible::StatusBar);
        // The line break is part of the check: the state is the first line and the maker's line
        // comes below it.
        QVERIFY2(footer->toolTip().startsWith((tip.isEmpty() ? says : tip) + '\n'), qPrintable(footer->toolTip()));
        const QString shown = console.text("Label4");
        // The visible text may be cut to fit, but then it must end with an ellipsis, U+2026, and
        // the rest must be the start of the full line. The name a screen reader gets is not cut.
        QVERIFY2(shown == says || (shown.endsWith(QChar(0x2026)) && says.startsWith(shown.chopped(1))), qPrintable(shown));
    }

    // Through a gateway the footer waits for the gateway too, as every master does; an
    // exception reply (the gateway's, or relay-busd's refusal) is named in words and colours no
    // relay lamp; the next sound reply brings back the port's line.
    void footerFollowsTheGateway_data()
    {
        QTest::addColumn<QByteArray>("commPorts");
        QTest::addColumn<QByteArray>("reply"); // empty: none comes
        QTest::addColumn<QString>("says");
        const QByteArray service = "COM1=modbus-tcp://127.0.0.1:1502\n";
        // The 129 ms of a direct line at 9600 plus 1000 ms for the gateway make the 1129 ms of the
        // text. The transparent gateway in the next row is given the same time.
        QTest::newRow("no reply through relay-busd: its allowance too") << service << QByteArray()
            << QString::fromUtf8("无应答：请求发出已超过 1129 ms（9600 波特下的应答时间），没有收到回复");
        QTest::newRow("no reply through a transparent gateway") << QByteArray("COM1=tcp://127.0.0.1:4196\n") << QByteArray()
            << QString::fromUtf8("无应答：请求发出已超过 1129 ms（9600 波特下的应答时间），没有收到回复");
        // An exception reply has the function code with its top bit set, 03 + 80 = 83 in hex, then
        // the exception code, here 0B. The footer names the code in words and the function without
        // that bit.
        QTest::newRow("the gateway's exception for an absent module") << service << hexBytes("01830B" "00F7")
            << QString::fromUtf8("异常应答：0B 网关目标设备无响应（站 1，功能 03）");
        QTest::newRow("a module's exception on a serial line") << QByteArray() << hexBytes("018302" "C0F1")
            << QString::fromUtf8("异常应答：02 非法数据地址（站 1，功能 03）");
    }
    void footerFollowsTheGateway()
    {
        QFETCH(QByteArray, commPorts);
        QFETCH(QByteArray, reply);
        QFETCH(QString, says);
        Console console;
        Console *self = &console;
        if (!commPorts.isEmpty()) {
            // comm.ports is read at each opening: choosing the port again opens the gateway.
            self->writeFile("comm.ports", commPorts);
            self->choose("Combo1", 0);
        }
        self->show();
        QWidget *footer = self->get("Label4");
        const QColor lampBefore = self->relayColour(1);
        QElapsedTimer clock;
        // Started before the click, so the measured time cannot be shorter than what the window
        // really waited.
        clock.start();
        self->click("comDoOnce");
        if (reply.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(accessibleName(footer).startsWith(QString::fromUtf8("无应答")), 3000);
            // The text alone could name the right time and still appear too early. This checks
            // that the window did wait the 1129 ms it names.
            QVERIFY2(clock.elapsed() >= 1129, qPrintable(QString::number(clock.elapsed())));
        } else {
            // The component hands on an exception reply, short as it is, once it is whole.
            self->port->arrive(reply);
            self->port->raiseEvent(relay::CommEvents::Receive);
            QTRY_COMPARE(self->text("lblErrCounter"), QString("1"));
            QCOMPARE(self->relayColour(1), lampBefore);
            // An exception is still an answer: the green lamp comes to the front, while the relay
            // lamp keeps the colour it had before the request.
            QCOMPARE(self->frontLamp(), QString("imgConnected"));
        }
        QCOMPARE(accessibleName(footer), says);
        if (!reply.isEmpty()) {
            self->click("comDoOnce");
            // An ordinary reply, here with eight zero data bytes, must clear the exception text
            // and bring back the line of the open port.
            self->port->deliver(hexBytes("010308" "0000000000000000" "95D7"));
            QTRY_VERIFY(accessibleName(footer).startsWith(QString::fromUtf8("COM1 已打开")));
        }
    }

    // A line that relay-busd holds: the footer gives the remedy whole, not cut; the console
    // offers once to go through the service, and yes opens the dialog filled in from its note.
    void aLineTheServiceHoldsNamesTheWayThrough_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("Chinese") << "zh";
        QTest::newRow("English") << "en";
    }
    void aLineTheServiceHoldsNamesTheWayThrough()
    {
        QFETCH(QString, language);
        QTemporaryDir runtime;
        qputenv("RELAY_BUSD_RUNTIME_DIR", runtime.path().toUtf8());
        // The test's own process number belongs to a process that is sure to be running. The note
        // is named after it and the cause names it as the holder, so the two fit together.
        const qint64 pid = QCoreApplication::applicationPid();
        QFile note(runtime.filePath(QStringLiteral("listen.%1").arg(pid)));
        QVERIFY(note.open(QIODevice::WriteOnly));
        // The first line is the address to go through, the second the device that is held. That is
        // the device of kHeld, from which the cause below is copied.
        note.write("modbus-tcp://127.0.0.1:1502\ndevice=/dev/ttyUSB0\n");
        note.close();
        OpenFailure held = kHeld;
        held.holderPid = pid;
        held.holderName = QStringLiteral("relay-busd");
        // Created for English only, and declared before the Console so that the texts are in place
        // when the window is built and are still there when it is destroyed.
        std::optional<relay::InterfaceTexts> texts;
        if (language == "en") {
            texts.emplace(relay::Language::English);
            QVERIFY(texts->complete());
        }
        Console console{"2,9600\r\n", [&](FakeComm &port) { refuseOpening(port, held); }};
        console.show();
        const QString says = language == "zh"
            ? QString::fromUtf8("COM2 由 relay-busd（进程 %1）占用：请改用 modbus-tcp://127.0.0.1:1502").arg(pid)
            : QStringLiteral("COM2 is held by relay-busd (PID %1): use modbus-tcp://127.0.0.1:1502").arg(pid);
        QCOMPARE(accessibleName(console.get("Label4")), says);
        QCOMPARE(console.text("Label4"), says); // whole: nothing cut
        // The offer may come after the start-up has returned, so it is awaited. Accepting it
        // further down is a separate step, which leaves room to check that it is not made twice.
        QTRY_COMPARE(console.messages->offers.size(), 1);
        QVERIFY(console.messages->offers.first().text.contains("modbus-tcp://127.0.0.1:1502"));
        // Asked once: choosing the port again does not ask again.
        console.choose("Combo1", 1);
        // Gives a second offer, which would be made later like the first, the chance to appear
        // before the count is checked.
        QCoreApplication::processEvents();
        QCOMPARE(console.messages->offers.size(), 1);
        console.messages->acceptOffer();
        auto *dialog = console.window->findChild<relay::NetworkDeviceDialog *>();
        QVERIFY(dialog);
        // Address and port number must both be filled in, the address from the note and the port
        // from the line that failed to open.
        QCOMPARE(dialog->deviceName(), QStringLiteral("modbus-tcp://127.0.0.1:1502"));
        QCOMPARE(dialog->chosenPort(), 2);
        dialog->reject();
        qunsetenv("RELAY_BUSD_RUNTIME_DIR");
    }

    // A request the closed port could not take says so in the footer, with why the port is
    // closed; no box, nothing written.
    void requestOnAClosedPortSaysItWasNotSent_data()
    {
        QTest::addColumn<QString>("button");
        for (const char *button : {"cmdOpen(0)", "cmdOpen(7)", "cmdSaveState(2)", "cmdReadAdd", "cmdChangeID"})
            QTest::newRow(button) << button;
    }
    void requestOnAClosedPortSaysItWasNotSent()
    {
        QFETCH(QString, button);
        Console console{"1,9600\r\n", [](FakeComm &port) { refuseOpening(port, kMissing); }};
        console.show();
        // cmdChangeID gets two different addresses within the range 1-249 that the window names,
        // so the closed port is what keeps its request back.
        console.type("txtSetID(0)", "1");
        console.type("txtSetID(1)", "2");
        console.click(button);
        const QString footer = accessibleName(console.get("Label4"));
        // The text joins two facts, that the request was not sent and why the port is closed. The
        // rest of the cause is left to the comparison.
        QVERIFY2(footer.startsWith(QString::fromUtf8("请求未发出：COM1 未打开：设备 /dev/ttyUSB7 不存在")), qPrintable(footer));
        QVERIFY(console.messages->shown.isEmpty());
        QVERIFY(console.port->written.isEmpty());
        // An opening that works brings back the port's own line.
        console.port->refusing.clear();
        console.choose("Combo1", 0);
        QCOMPARE(accessibleName(console.get("Label4")), QString::fromUtf8("COM1 已打开，9600 波特：ttyS0"));
    }

    // A long device name is cut, the rate never: it comes first, and the tip has the whole path.
    void footerKeepsTheRateOfALongDeviceName()
    {
        // Sixty more characters make the name too long for the footer, whatever the font of the
        // test machine.
        const QString device = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0")
                               + QString(60, QLatin1Char('x'));
        Console console{"1,19200\r\n"};
        // Written after start-up and still in time: comm.ports is read at each opening, and COM2
        // is opened by the choice below.
        console.writeFile("comm.ports", "COM2=" + device.toUtf8() + "\n");
        console.show();
        console.choose("Combo1", 1);
        QVERIFY(console.port->PortOpen());
        const QString shown = console.text("Label4");
        QVERIFY2(shown.startsWith(QString::fromUtf8("COM2 已打开，19200 波特：usb-FTDI")) && shown.endsWith(QChar(0x2026)),
                 qPrintable(shown));
        QVERIFY2(console.get("Label4")->toolTip().startsWith(QString::fromUtf8("COM2 已打开，19200 波特：") + device + '\n'),
                 qPrintable(console.get("Label4")->toolTip()));
    }

    // No reply-time message while the reply is still within its time.
    void footerWaitsForTheReplyTime()
    {
        Console console{"1,4800\r\n"};
        console.show();
        console.click("comDoOnce");
        // 60 ms is well below the 157 ms of reply time at 4800, so the footer must still show the
        // port's own line.
        QTest::qWait(60);
        QCOMPARE(accessibleName(console.get("Label4")), QString::fromUtf8("COM1 已打开，4800 波特：ttyS0"));
    }

    // ---- Long texts -----------------------------------------------------------------------

    void textBoxesTakeTextsPastQtsDefaultLimit_data()
    {
        QTest::addColumn<QString>("field");
        for (const char *field : {"txtStationID", "txtFunID", "txtStartID", "txtDataLength", "txtTimerSet",
                                  "txtCommand", "txtSetID(0)", "txtSetID(1)"})
            QTest::newRow(field) << field;
    }
    void textBoxesTakeTextsPastQtsDefaultLimit()
    {
        QFETCH(QString, field);
        Console console;
        console.show();
        // QLineEdit takes 32767 characters unless told otherwise and cuts a longer paste, so 40000
        // shows whether the limit was raised.
        const QString text(40000, QLatin1Char('7'));
        QApplication::clipboard()->setText(text);
        auto *edit = console.get<QLineEdit>(field);
        // The paste must replace the initial text; added to it, the length would be off by those
        // characters.
        edit->selectAll();
        edit->paste();
        QCOMPARE(edit->text().size(), text.size());
    }

    // A run with no break opportunity wraps anywhere, so its layout stays linear; the dump's
    // groups, and any text with spaces, wrap at word boundaries as always.
    void receiveBoxWrapsLongRunsAnywhere_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("anywhere");
        QString dump;
        // 515 groups of three characters, 1545 in all. The byte values start again at 00 after FF,
        // which does not matter here, as it is the spaces that keep the runs short.
        for (int i = 0; i < 515; ++i)
            dump += QStringLiteral(" %1").arg(i % 256, 2, 16, QLatin1Char('0')).toUpper();
        QTest::newRow("a reply of 515 bytes") << dump << false;
        QTest::newRow("a long text with spaces") << QString("0123456789 ").repeated(20000) << false;
        // The limit lies between this row and the next: 2000 characters in one run still wrap at
        // words, 2001 wrap anywhere.
        QTest::newRow("2000 characters without a space") << QString(2000, 'x') << false;
        QTest::newRow("2001 characters without a space") << QString(2001, 'x') << true;
        QTest::newRow("a megabyte without a space") << QString(1 << 20, '5') << true;
        // What counts is the longest run and not the start of the text: the short groups in front
        // do not keep the long run from wrapping anywhere.
        QTest::newRow("a long run after a short dump") << " 01 03 " + QString(50000, 'A') << true;
    }
    void receiveBoxWrapsLongRunsAnywhere()
    {
        QFETCH(QString, text);
        QFETCH(bool, anywhere);
        Console console;
        console.show();
        auto *box = console.get<QPlainTextEdit>("txtState");
        QApplication::clipboard()->setText(text);
        // Pastes without the program's own write, so the box itself must notice the long run and
        // choose the wrap mode.
        box->paste();
        QCOMPARE(box->wordWrapMode(), anywhere ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
        QCOMPARE(box->toPlainText(), text);

        // Still selectable and copied whole.
        QApplication::clipboard()->clear();
        box->selectAll();
        box->copy();
        // The wrapping is a matter of display: no line break may get into the copied text.
        QCOMPARE(QApplication::clipboard()->text(), text);

        // The next reply's dump replaces it and wraps at word boundaries again.
        console.click("cmdOpen(0)");
        console.port->deliver(hexBytes("0106020000008872"));
        QTRY_COMPARE(console.dump(), QString(" 01 06 02 00 00 00 88 72"));
        // The mode must go back with the text. The editor's mode is checked even if the light
        // display now shows the dump.
        QCOMPARE(box->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    }

private:
    // A member, so that the folder lives through all the tests: QTemporaryDir deletes it when
    // destroyed, and RELAY_DEVICE_ROOT names it until then.
    QTemporaryDir m_noDevices;
};

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
