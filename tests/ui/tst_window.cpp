#include "fakes/console_fixture.h"
#include "ui/window_layout.h"

#include <QGroupBox>

using relay::MessageIcon;

namespace {
const QString kTitle = QString::fromUtf8("TR5630K继电控制器");
const QColor kRed(0xFF, 0x00, 0x00);
const QColor kGreen(0x00, 0xC0, 0x00);
}

class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void initialTexts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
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
        QWidget *widget = console.get(name);
        if (auto *box = qobject_cast<QGroupBox *>(widget))
            QCOMPARE(box->title(), text);
        else
            QCOMPARE(console.text(name), text);
    }

    void geometryInPixelsOf15Twips_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("rect");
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
        QCOMPARE(console.get(name)->geometry(), rect);
    }

    void windowFrameAndResizing()
    {
        Console console;
        console.show();
        relay::frmMain *window = console.window.get();
        QCOMPARE(window->windowTitle(), kTitle);
        QCOMPARE(window->size(), QSize(650, 516));
        QVERIFY(window->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(window->windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(!window->windowIcon().isNull());

        const QRect relayPanel = console.get("Frame24")->geometry();
        const QRect dump = console.get("txtState")->geometry();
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
        QCOMPARE(console.relayColour(0), kGreen);
        for (int n = 1; n < 4; ++n)
            QCOMPARE(console.relayColour(n), kRed);
        QCOMPARE(console.get("lblErrCounter")->toolTip(), QString::fromUtf8("误码率"));
        QCOMPARE(console.get("lblCounter")->toolTip(), QString::fromUtf8("测试统计"));
        QCOMPARE(console.get("ImgYellow")->toolTip(), QString::fromUtf8("数据采集通讯状态指示"));
        QVERIFY(!console.window->pollingRunning());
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
            return label->x() + QFontMetricsF(label->font()).horizontalAdvance(text.left(text.lastIndexOf(' ') + 1));
        };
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

        QTest::newRow("port 4 at 19200") << QByteArray("4,19200\r\n") << "19200,N,8,1" << 3 << 3 << true;
        QTest::newRow("port 3 at 0 becomes 9600") << QByteArray("3,0\r\n") << "9600,N,8,1" << 1 << 2 << true;
        QTest::newRow("port 2 at 2400: no baud entry") << QByteArray("2,2400\r\n") << "2400,N,8,1" << -1 << 1 << true;
        QTest::newRow("port 16 at 4800") << QByteArray("16,4800\r\n") << "4800,N,8,1" << 0 << 15 << true;
        QTest::newRow("no comm.set") << QByteArray() << "9600,N,8,1" << 1 << -1 << false;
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
        QVERIFY(console.window->state().CommOK);
        QCOMPARE(console.frontLamp(), QString("imgNotConnected"));
        QVERIFY(console.messages->shown.isEmpty());
    }

    // ---- Port choice and saving -------------------------------------------------------

    void choosingComReopensAtTheRateInForce()
    {
        Console console{"4,19200\r\n"};
        console.show();
        console.choose("Combo2", 0); // the baud list is not consulted by a port choice
        console.port->calls.clear();
        console.choose("Combo1", 6);
        QCOMPARE(console.port->calls.value(0), QString("PortOpen=0"));
        QVERIFY(console.port->PortOpen());
        QCOMPARE(int(console.port->CommPort()), 7);
        QCOMPARE(int(console.window->state().CommNum), 7);
        QCOMPARE(console.port->Settings(), QString("19200,N,8,1"));
        QCOMPARE(console.readFile("comm.set"), QByteArray("4,19200\r\n"));
        QVERIFY(console.messages->shown.isEmpty());
    }

    void choosingTheSelectedEntryAgainReopens()
    {
        Console console{"4,19200\r\n"};
        console.show();
        console.port->calls.clear();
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

        QTest::newRow("COM7 at 14400") << QByteArray("1,9600\r\n") << 6 << 2 << QByteArray("7,14400\r\n") << "14400,N,8,1";
        QTest::newRow("COM16 at 4800") << QByteArray("1,9600\r\n") << 15 << 0 << QByteArray("16,4800\r\n") << "4800,N,8,1";
        QTest::newRow("COM4 at 19200") << QByteArray("1,9600\r\n") << 3 << 3 << QByteArray("4,19200\r\n") << "19200,N,8,1";
        QTest::newRow("2400 with no baud chosen saves 4800") << QByteArray("2,2400\r\n") << -1 << -1 << QByteArray("2,4800\r\n") << "4800,N,8,1";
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
        QCOMPARE(console.readFile("comm.set"), stored);
        QCOMPARE(console.port->Settings(), settings);
        QVERIFY(console.port->PortOpen());
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("串口设置保存成功"));
        QCOMPARE(console.messages->shown[0].title, QString::fromUtf8("系统提示"));
        QCOMPARE(console.messages->shown[0].icon, MessageIcon::None);
    }

    void typedBaudTextIsNeverUsed()
    {
        Console console{"1,9600\r\n"};
        console.show();
        console.typeIntoCombo("Combo2", "115200");
        console.click("cmdCom");
        QCOMPARE(console.readFile("comm.set"), QByteArray("1,4800\r\n"));
    }

    void typedPortTextAsksForAPort()
    {
        Console console{"4,19200\r\n"};
        console.show();
        console.typeIntoCombo("Combo1", "COM7");
        QTest::keyClick(console.get<relay::ListCombo>("Combo1")->lineEdit(), Qt::Key_Return);
        console.click("cmdCom");
        QVERIFY(!console.port->PortOpen());
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("请选择端口"));
        QCOMPARE(console.messages->shown[0].title, kTitle);
        QVERIFY(console.window->state().CommOK);
        QCOMPARE(console.readFile("comm.set"), QByteArray("4,19200\r\n"));
        QCOMPARE(console.text("Combo1"), QString("COM7"));
    }

    void portThatWillNotOpenIsSavedButReported()
    {
        Console console{"1,9600\r\n"};
        console.show();
        console.port->refusing << "Open";
        console.choose("Combo1", 4);
        QCOMPARE(console.frontLamp(), QString("imgNotConnected"));
        console.click("cmdCom");
        QVERIFY(!console.port->PortOpen());
        QVERIFY(console.window->state().CommOK);
        QCOMPARE(console.readFile("comm.set"), QByteArray("5,9600\r\n"));
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("所选的串行端口已被其他设备所使用!"));
        QCOMPARE(console.messages->shown[0].icon, MessageIcon::Warning);
        QCOMPARE(console.messages->shown[0].title, QString::fromUtf8("系统信息"));
        QCOMPARE(console.frontLamp(), QString("imgNotConnected"));
    }

    void failedSaveIsReportedAndLeavesNothingHalfWritten()
    {
        Console console{QByteArray()};
        // A folder where comm.set should be: no file can be written in its place.
        QVERIFY(QDir(console.dir.path()).mkdir("comm.set"));
        console.show();
        console.port->refusing << "Open"; // both fail: the failed write is what is shown
        console.choose("Combo1", 0);
        console.click("cmdCom");
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("串口设置保存失败"));
        QCOMPARE(console.messages->shown[0].icon, MessageIcon::Warning);
        QCOMPARE(console.messages->shown[0].title, QString::fromUtf8("系统信息"));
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
        console.click("cmdCom");
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("所选的串行端口已被其他设备所使用!"));
        QCOMPARE(console.readFile("comm.set"), QByteArray("4,19200\r\n"));
    }
};

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
