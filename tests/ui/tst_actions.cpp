/*
 * Drives the console window against a fake serial port and a fake message box, and pins down what
 * each action sends, shows and keeps. A test fills in fields, clicks a button, then looks at the
 * bytes the fake port took, at the order of the calls on it and at the window's texts, lamps and
 * state. Replies go the other way: bytes are put into the fake port, an event is raised, and the
 * test waits until the window has handled it. The last request decides how a reply is read,
 * through the ReplyKind the window keeps, so tests of replies click a button first. Polling is
 * tested both with the real timer and with single ticks fired by hand.
 */
#include "fakes/console_fixture.h"
#include "port/mscomm.h"

#include <QSignalSpy>
#include <QTimer>

using relay::MessageIcon;
namespace Kinds = relay::ReplyKinds;

namespace {
// The messages and the title are compared to the letter, so these texts have to change together
// with the console's own.
const QString kTitle = QString::fromUtf8("TR5630K继电控制器");
const QString kOpenPortError = QString::fromUtf8("打开串口出错，请确定串口是否已被占用");
// Names the range 50 to 60000 for the polling interval; intervals_data shows how fractions at its
// ends are taken.
const QString kBadInterval = QString::fromUtf8("你输入的定时时长格式有误，应该为数字，值范围为50-60000!");
// Names the range 1 to 249. The same text answers a bad station in a write, although a write
// accepts any byte, 0 and 250 included.
const QString kBadAddress = QString::fromUtf8("请指定正确的设备地址，正确值范围为1-249!");
// A relay lamp is red for a state word of 85 (0x55) and green for any other.
const QColor kRed(0xFF, 0x00, 0x00);
const QColor kGreen(0x00, 0xC0, 0x00);

using FieldTexts = QList<QPair<QString, QString>>;

// The window puts a blank after the last byte of a sent frame. Received bytes in txtState have
// theirs in front instead.
QString echoOf(const QString &wire) { return wire + ' '; }
} // namespace

// Lets FieldTexts be a column of test data. The alias is needed here, since the comma inside the
// pair type would split the macro's argument in two.
Q_DECLARE_METATYPE(FieldTexts)

class TestActions : public QObject
{
    Q_OBJECT

    // Runs one poll now, as the timer would.
    static void tick(Console &console)
    {
        // Fires the signal by name, so a test can set an interval of a minute and still poll at
        // once. A failed check leaves only this helper, and the calling test goes on.
        QVERIFY(QMetaObject::invokeMethod(console.get<QTimer>("Timer2"), "timeout"));
    }

private slots:
    // ---- What each button sends ------------------------------------------------------

    void requests_data()
    {
        // Each row gives the fields to type, the button, the whole frame, the number of reply
        // bytes that raises the receive event, and the reply kind. The kinds are plain numbers: 1
        // for writes to a channel and for reads, 3 for a store, 5 for both address actions.
        QTest::addColumn<FieldTexts>("fields");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("frame");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<int>("kind");

        const FieldTexts none;
        auto station = [](const char *text) { return FieldTexts{{"txtStationID", text}}; };
        auto quantity = [](const char *text) { return FieldTexts{{"txtDataLength", text}}; };
        auto address = [](const char *from, const char *to) {
            return FieldTexts{{"txtSetID(0)", from}, {"txtSetID(1)", to}};
        };

        // An even index switches a channel on with the value 00 55, the odd one after it switches
        // it off with 00 00. Index 4 is thus channel 3 on. The channels sit in registers 1, 2,
        // 0x1E and 0x1F, so the register cannot be worked out from the index by counting.
        QTest::newRow("channel 1 high") << none << "cmdOpen(0)" << "01 06 00 01 00 55 18 35" << 6 << 1;
        QTest::newRow("channel 1 low") << none << "cmdOpen(1)" << "01 06 00 01 00 00 D8 0A" << 6 << 1;
        QTest::newRow("channel 2 high") << none << "cmdOpen(2)" << "01 06 00 02 00 55 E8 35" << 6 << 1;
        QTest::newRow("channel 2 low") << none << "cmdOpen(3)" << "01 06 00 02 00 00 28 0A" << 6 << 1;
        QTest::newRow("channel 3 high is register 0x1E") << none << "cmdOpen(4)" << "01 06 00 1E 00 55 29 F3" << 6 << 1;
        QTest::newRow("channel 3 low") << none << "cmdOpen(5)" << "01 06 00 1E 00 00 E9 CC" << 6 << 1;
        QTest::newRow("channel 4 high") << none << "cmdOpen(6)" << "01 06 00 1F 00 55 78 33" << 6 << 1;
        QTest::newRow("channel 4 low is register 0x1F") << none << "cmdOpen(7)" << "01 06 00 1F 00 00 B8 0C" << 6 << 1;
        QTest::newRow("store of channel 1") << none << "cmdSaveState(0)" << "01 05 00 00 FF 00 8C 3A" << 9 << 3;
        QTest::newRow("store of channel 4 is the same coil") << none << "cmdSaveState(3)" << "01 05 00 00 FF 00 8C 3A" << 9 << 3;
        // Writes round the station, with halves going to the even neighbour: 2.5 gives 2, 3.5
        // gives 4 and 249.5 gives 250 (FA).
        QTest::newRow("write to station 2.5 goes to 2") << station("2.5") << "cmdOpen(0)" << "02 06 00 01 00 55 18 06" << 6 << 1;
        QTest::newRow("write to station 3.5 goes to 4") << station("3.5") << "cmdOpen(0)" << "04 06 00 01 00 55 18 60" << 6 << 1;
        // A 0 that was typed as a number is accepted, unlike a text that yields no number; see
        // writesRefuseAStationThatIsNoByte.
        QTest::newRow("write to station 0 typed as such is a broadcast") << station("0") << "cmdOpen(0)" << "00 06 00 01 00 55 19 E4" << 6 << 1;
        QTest::newRow("store to station 0 typed as such") << station("0") << "cmdSaveState(1)" << "00 05 00 00 FF 00 8D EB" << 9 << 3;
        QTest::newRow("write to station 249.5 goes to 250") << station("249.5") << "cmdOpen(0)" << "FA 06 00 01 00 55 0D BE" << 6 << 1;
        QTest::newRow("read with the start-up fields") << none << "comDoOnce" << "01 03 00 01 00 04 15 C9" << 13 << 1;
        // The function code is rounded to the even neighbour at a half, while the station of a
        // read just loses its fraction: 1.9 gives 1 two rows below.
        QTest::newRow("read: function 3.5 rounds to 4") << FieldTexts{{"txtFunID", "3.5"}} << "comDoOnce" << "01 04 00 01 00 04 A0 09" << 13 << 1;
        QTest::newRow("read: function 2.5 rounds to 2") << FieldTexts{{"txtFunID", "2.5"}} << "comDoOnce" << "01 02 00 01 00 04 28 09" << 13 << 1;
        QTest::newRow("read: station 1.9 rounds down") << station("1.9") << "comDoOnce" << "01 03 00 01 00 04 15 C9" << 13 << 1;
        QTest::newRow("read: station abc is 0") << station("abc") << "comDoOnce" << "00 03 00 01 00 04 14 18" << 13 << 1;
        // The threshold of a read is 5 + 2 * quantity: three bytes in front, two per register and
        // two of checksum. Quantity 4 gives 13 and 255 gives 515. A quantity that does not fit a
        // byte, or is no number, is sent as 0 and waits for 5 bytes.
        QTest::newRow("read: quantity 0") << quantity("0") << "comDoOnce" << "01 03 00 01 00 00 14 0A" << 5 << 1;
        QTest::newRow("read: quantity 255") << quantity("255") << "comDoOnce" << "01 03 00 01 00 FF 54 4A" << 515 << 1;
        QTest::newRow("read: quantity 256 is 0") << quantity("256") << "comDoOnce" << "01 03 00 01 00 00 14 0A" << 5 << 1;
        QTest::newRow("read: quantity x is 0") << quantity("x") << "comDoOnce" << "01 03 00 01 00 00 14 0A" << 5 << 1;
        // The frame is fixed and goes to FA whatever the fields say, so it works while the
        // module's address is still unknown.
        QTest::newRow("read address ignores the fields") << FieldTexts{{"txtStationID", "9"}, {"txtSetID(0)", "abc"}} << "cmdReadAdd" << "FA 25 02 00 00 01 99 FE" << 6 << 5;
        // The change is a write of the new address to register 0x0B00 of the module at the current
        // address. Both fields lose their fraction instead of being rounded, so 249.9 is still
        // within the range.
        QTest::newRow("change address 1 to 2") << address("1", "2") << "cmdChangeID" << "01 06 0B 00 00 02 0A 2F" << 6 << 5;
        QTest::newRow("change address 1 to 249") << address("1", "249") << "cmdChangeID" << "01 06 0B 00 00 F9 4B AC" << 6 << 5;
        QTest::newRow("current address 2.9 is station 2") << address("2.9", "5") << "cmdChangeID" << "02 06 0B 00 00 05 4B DE" << 6 << 5;
        QTest::newRow("new address 249.9 is 249") << address("1", "249.9") << "cmdChangeID" << "01 06 0B 00 00 F9 4B AC" << 6 << 5;
        QTest::newRow("new address 1.7 is 1") << address("1", "1.7") << "cmdChangeID" << "01 06 0B 00 00 01 4A 2E" << 6 << 5;
    }
    void requests()
    {
        QFETCH(FieldTexts, fields);
        QFETCH(QString, button);
        QFETCH(QString, frame);
        QFETCH(int, threshold);
        QFETCH(int, kind);

        Console console;
        console.show();
        // Typed after show, so the texts replace the start-up values.
        for (const auto &[field, text] : fields)
            console.type(field, text);
        console.click(button);

        QCOMPARE(console.port->written.size(), 1);
        QCOMPARE(console.lastWrittenHex(), frame);
        QCOMPARE(console.port->RThreshold(), threshold);
        QCOMPARE(int(console.window->state().ReplyKind), kind);
        QCOMPARE(console.text("txtCommand"), echoOf(frame));
        QCOMPARE(QString::fromStdString(console.window->state().SendText), echoOf(frame));
        QCOMPARE(console.text("txtState"), QString());
        for (const auto &[field, text] : fields)
            QCOMPARE(console.text(field), text); // the fields keep what was typed
        // The two address actions leave the front lamp as it was at start; the other requests turn
        // it yellow until a reply comes.
        const QString lamp = button.startsWith("cmdReadAdd") || button.startsWith("cmdChangeID")
                                 ? "imgConnected" : "ImgYellow";
        QCOMPARE(console.frontLamp(), lamp);
        QVERIFY(console.messages->shown.isEmpty());
    }

    void requestStepsComeInTheirOrder_data()
    {
        // The order is part of what is tested. Emptying the input buffer before the threshold is
        // set keeps left-over bytes from counting towards the new reply. A read also sets the
        // threshold to 0 first, which switches the receive event off, and gives the real value
        // just before the output.
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("calls");
        QTest::newRow("write: flush, then threshold, then output")
            << "cmdOpen(0)" << "InputLen=0 InBufferCount=0 InputMode=1 RThreshold=6 Output=01 06 00 01 00 55 18 35";
        QTest::newRow("read: no receive event while the request is built")
            << "comDoOnce" << "InBufferCount=0 InputLen=0 InputMode=1 RThreshold=0 RThreshold=13 Output=01 03 00 01 00 04 15 C9";
        QTest::newRow("read address")
            << "cmdReadAdd" << "InBufferCount=0 InputLen=0 InputMode=1 RThreshold=0 RThreshold=6 Output=FA 25 02 00 00 01 99 FE";
    }
    void requestStepsComeInTheirOrder()
    {
        QFETCH(QString, button);
        QFETCH(QString, calls);
        Console console;
        console.show();
        // Forgets the calls made while the window started, so that only those of the click are
        // compared.
        console.port->calls.clear();
        console.click(button);
        // Some actions open the port again before they send; that call is cut out, since only the
        // steps of the request matter here.
        QCOMPARE(console.port->calls.join(' ').remove("PortOpen=1 "), calls);
    }

    void twoWritesShowOnlyTheLatest()
    {
        Console console;
        console.show();
        console.click("cmdOpen(0)");
        // The second echo replaces the first instead of being added to it.
        console.click("cmdOpen(1)");
        QCOMPARE(console.text("txtCommand"), echoOf("01 06 00 01 00 00 D8 0A"));
        QCOMPARE(console.port->written.size(), 2);
    }

    void refusedOutputStillShowsTheEcho()
    {
        Console console;
        console.show();
        // The fake port turns down the output itself, while the port stays open. Echo and reply
        // kind must be set all the same, so they do not depend on whether the bytes went out.
        console.port->refusing << "Output";
        console.click("cmdSaveState(1)");
        QVERIFY(console.port->written.isEmpty());
        QCOMPARE(console.text("txtCommand"), echoOf("01 05 00 00 FF 00 8C 3A"));
        QCOMPARE(int(console.window->state().ReplyKind), int(Kinds::CoilWrite));
    }

    // ---- Bad addresses ------------------------------------------------------------------

    // A station text that yields no byte would have been sent to station 0, which every
    // module on the line obeys: the write is refused before it changes anything.
    void writesRefuseAStationThatIsNoByte_data()
    {
        // Taken as numbers or not, none of these texts gives 0 to 255 after rounding: 255.5 goes
        // to the even 256, one too many.
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("button");
        QTest::newRow("typo l for 1, set high") << "l" << "cmdOpen(0)";
        QTest::newRow("typo l for 1, store") << "l" << "cmdSaveState(2)";
        QTest::newRow("empty, set low") << "" << "cmdOpen(7)";
        QTest::newRow("300, set high") << "300" << "cmdOpen(4)";
        QTest::newRow("-1, store") << "-1" << "cmdSaveState(0)";
        QTest::newRow("255.5 rounds to 256") << "255.5" << "cmdOpen(2)";
        QTest::newRow("hexadecimal 0x01") << "0x01" << "cmdOpen(0)";
    }
    void writesRefuseAStationThatIsNoByte()
    {
        QFETCH(QString, station);
        QFETCH(QString, button);
        Console console;
        console.show();
        // A read with its 13-byte reply comes first, so that the echo, the dump, the reply kind
        // and the lamp all hold something a refused write could spoil.
        console.click("comDoOnce");
        console.port->deliver(hexBytes("01030800000000000000000000"));
        QTRY_COMPARE(console.frontLamp(), QString("imgConnected"));
        const QString dump = console.text("txtState");
        // A copy taken before the click, to compare the state with afterwards.
        const relay::ConsoleState before = console.window->state();

        console.type("txtStationID", station);
        console.port->calls.clear();
        console.click(button);
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, kBadAddress);
        QCOMPARE(console.messages->shown[0].icon, MessageIcon::None);
        QCOMPARE(console.messages->shown[0].title, kTitle);
        QCOMPARE(console.port->written.size(), 1); // the read only
        // Not even a flush or a new threshold may reach the port, so the check of the station has
        // to come before the first port call of a write.
        QCOMPARE(console.port->calls, QStringList());
        QCOMPARE(console.text("txtCommand"), echoOf("01 03 00 01 00 04 15 C9"));
        QCOMPARE(console.text("txtState"), dump);
        QCOMPARE(console.window->state().SendText, before.SendText);
        QCOMPARE(console.window->state().ReplyKind, before.ReplyKind);
        QCOMPARE(console.frontLamp(), QString("imgConnected"));
        QCOMPARE(console.text("txtStationID"), station);
    }

    void readsStillGoToStationZero()
    {
        Console console;
        console.show();
        console.type("txtStationID", "l");
        // A read changes nothing on a module, so the same bad text is let through as station 0
        // without a message.
        console.click("comDoOnce");
        QCOMPARE(console.lastWrittenHex(), QString("00 03 00 01 00 04 14 18"));
        QVERIFY(console.messages->shown.isEmpty());
    }

    void refusedAddresses_data()
    {
        // The new address must be 1 to 249 once its fraction is cut off, so 0.5 counts as 0. The
        // current address must yield a byte, which abc and 256 do not.
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("next");
        QTest::newRow("250") << "1" << "250";
        QTest::newRow("0") << "1" << "0";
        QTest::newRow("0.5 rounds down to 0") << "1" << "0.5";
        QTest::newRow("-3") << "1" << "-3";
        QTest::newRow("abc") << "1" << "abc";
        QTest::newRow("empty") << "1" << "";
        QTest::newRow("current address abc") << "abc" << "5";
        QTest::newRow("current address 256") << "256" << "5";
    }
    void refusedAddresses()
    {
        QFETCH(QString, current);
        QFETCH(QString, next);
        Console console;
        console.show();
        // A finished write gives the window an echo, a dump, a reply kind and a threshold that the
        // refusal must leave alone.
        console.click("cmdOpen(0)");
        console.port->deliver(hexBytes("0106020000008872"));
        QTRY_COMPARE(console.text("txtState"), QString(" 01 06 02 00 00 00 88 72"));
        const int kindBefore = console.window->state().ReplyKind;
        const QString thresholdBefore = console.port->lastCall("RThreshold");

        console.type("txtSetID(0)", current);
        console.type("txtSetID(1)", next);
        console.click("cmdChangeID");
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, kBadAddress);
        QCOMPARE(console.messages->shown[0].icon, MessageIcon::None);
        QCOMPARE(console.messages->shown[0].title, kTitle);
        QCOMPARE(console.port->written.size(), 1);
        QCOMPARE(int(console.window->state().ReplyKind), kindBefore);
        QCOMPARE(console.port->lastCall("RThreshold"), thresholdBefore);
        QCOMPARE(console.text("txtState"), QString(" 01 06 02 00 00 00 88 72"));
        QCOMPARE(console.text("txtCommand"), echoOf("01 06 00 01 00 55 18 35"));
        QCOMPARE(console.frontLamp(), QString("imgConnected"));
        // SendText is empty here, although txtCommand still shows the echo of the earlier write:
        // the two are not kept in step when an address change is refused.
        QVERIFY(console.window->state().SendText.empty());
    }

    // ---- A closed port ------------------------------------------------------------------

    void closedPort_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("lamp");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("commOK");
        QTest::addColumn<int>("kind");

        // The echo left by the write that closedPort makes before it closes the port.
        const QString previous = echoOf("01 06 00 01 00 55 18 35");
        // Writes and stores empty the echo and stop without a message. The kind stays 1 even for
        // the store, which would set 3, so it stops before that step.
        QTest::newRow("write shows nothing") << "cmdOpen(2)" << "" << "imgConnected" << "" << true << 1;
        QTest::newRow("store shows nothing") << "cmdSaveState(0)" << "" << "imgConnected" << "" << true << 1;
        // Only the read reports the closed port, and it also sets CommOK to false, which keeps the
        // polling ticks from sending.
        QTest::newRow("read keeps the previous echo") << "comDoOnce" << previous << "imgNotConnected" << kOpenPortError << false << 1;
        // The address actions go through their steps as if the port were open: they set echo and
        // kind 5 and show the lamp for not connected, and only the output is missing.
        QTest::newRow("read address shows its echo") << "cmdReadAdd" << echoOf("FA 25 02 00 00 01 99 FE") << "imgNotConnected" << "" << true << 5;
        QTest::newRow("change address shows its echo") << "cmdChangeID" << echoOf("01 06 0B 00 00 01 4A 2E") << "imgNotConnected" << "" << true << 5;
    }
    void closedPort()
    {
        QFETCH(QString, button);
        QFETCH(QString, command);
        QFETCH(QString, lamp);
        QFETCH(QString, message);
        QFETCH(bool, commOK);
        QFETCH(int, kind);

        Console console;
        console.show();
        // A full exchange on the open port, so that channel 1 is shown red and the lamp connected
        // before the port goes away.
        console.click("cmdOpen(0)");
        console.port->deliver(hexBytes("0106010055" "00B766"));
        QTRY_COMPARE(console.frontLamp(), QString("imgConnected"));
        const QColor lamp0 = console.relayColour(0);
        console.port->setPortOpen(false);

        console.click(button);
        // The one frame is the write from before the port was closed.
        QCOMPARE(console.port->written.size(), 1);
        QCOMPARE(console.text("txtCommand"), command);
        QCOMPARE(console.text("txtState"), QString());
        QCOMPARE(console.frontLamp(), lamp);
        QCOMPARE(console.window->state().CommOK, commOK);
        QCOMPARE(int(console.window->state().ReplyKind), kind);
        QCOMPARE(console.relayColour(0), lamp0);
        QCOMPARE(console.messages->shown.size(), message.isEmpty() ? 0 : 1);
        if (!message.isEmpty()) {
            QCOMPARE(console.messages->shown[0].text, message);
            QCOMPARE(console.messages->shown[0].title, kTitle);
        }
    }

    // ---- Replies ------------------------------------------------------------------------

    void replies_data()
    {
        QTest::addColumn<QString>("request"); // empty: no request before the reply
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<QString>("lamps");   // R or G for LblRelay(0) to (3)
        QTest::addColumn<QString>("address"); // txtSetID(0) and txtStationID

        // Byte 2 of the block picks the lamp and bytes 3 and 4 hold the state. In 01 06 02 00 55
        // the 02 means LblRelay(1), and 0x0055 is 85, so it turns red. The window starts as GRRR,
        // which is why the row expects GRRR again; the next row shows the change to green.
        QTest::newRow("channel 2 on turns lamp 1 red") << "cmdOpen(2)" << hexBytes("01060200550" "0B722") << "GRRR" << "1";
        QTest::newRow("channel 2 off turns lamp 1 green") << "cmdOpen(3)" << hexBytes("0106020000008872") << "GGRR" << "1";
        QTest::newRow("channel 1 on turns lamp 0 red") << "cmdOpen(0)" << hexBytes("0106010055" "00B766") << "RRRR" << "1";
        // The state is read as one word with the high byte first: 55 00 is 21760, not 85.
        QTest::newRow("state word 0x5500 is not 85: green") << "cmdOpen(4)" << hexBytes("0106035500" "00999E") << "GRGR" << "1";
        // In a read reply byte 2 is the byte count, yet it picks a lamp in the same way: 02 for
        // one register changes lamp 1, 04 for two changes lamp 3, and 08 for four is beyond the
        // last lamp.
        QTest::newRow("read of one register names lamp 1") << "comDoOnce" << hexBytes("0103020000" "B844") << "GGRR" << "1";
        QTest::newRow("read of two registers names lamp 3") << "comDoOnce" << hexBytes("010304000000" "00FA33") << "GRRG" << "1";
        QTest::newRow("read of four registers names no lamp") << "comDoOnce" << hexBytes("01030800000000000000" "00" "0000") << "GRRR" << "1";
        QTest::newRow("byte 2 of 0 names no lamp") << "cmdOpen(0)" << hexBytes("0106000000") << "GRRR" << "1";
        QTest::newRow("byte 2 of 5 names no lamp") << "cmdOpen(0)" << hexBytes("0106050000") << "GRRR" << "1";
        // A block that ends after byte 2 still names a lamp, and the missing state counts as 0, so
        // lamp 1 turns green. Without byte 2, as in the next row, no lamp is touched.
        QTest::newRow("no state bytes count as 0") << "cmdOpen(0)" << hexBytes("010602") << "GGRR" << "1";
        QTest::newRow("no byte 2 changes nothing") << "cmdOpen(0)" << hexBytes("0106") << "GRRR" << "1";
        QTest::newRow("empty block") << "cmdOpen(0)" << QByteArray() << "GRRR" << "1";
        QTest::newRow("address reply fills both fields") << "cmdReadAdd" << hexBytes("072502000" "7") << "GRRR" << "7";
        QTest::newRow("empty address reply changes nothing") << "cmdReadAdd" << QByteArray() << "GRRR" << "1";
        QTest::newRow("store reply changes no lamp") << "cmdSaveState(0)" << hexBytes("0106020000") << "GRRR" << "1";
        // Until a request has been made no reply kind asks for lamps, so the block is shown and
        // counted but changes nothing else.
        QTest::newRow("before any request") << "" << hexBytes("0906020000") << "GRRR" << "1";
    }
    void replies()
    {
        QFETCH(QString, request);
        QFETCH(QByteArray, block);
        QFETCH(QString, lamps);
        QFETCH(QString, address);

        Console console;
        console.show();
        // Makes the request fit its reply: 7 bytes are 5 + 2 for one register, 9 bytes are 5 + 4
        // for two. The 13-byte block fits the start-up quantity of 4.
        if (request == "comDoOnce" && block.size() < 13)
            console.type("txtDataLength", block.size() == 7 ? "1" : "2");
        if (!request.isEmpty())
            console.click(request);
        // Whatever the threshold, the event is raised with the block waiting.
        console.port->arrive(block);
        console.port->raiseEvent(relay::CommEvents::Receive);
        // The counter rises with each event and starts at 0, so 1 means that the event has been
        // handled; the checks below would otherwise run too early.
        QTRY_COMPARE(console.text("lblErrCounter"), QString("1"));

        QCOMPARE(console.text("txtState"), QString::fromLatin1(block.isEmpty() ? QByteArray() : ' ' + block.toHex(' ').toUpper()));
        QString shown;
        for (int n = 0; n < 4; ++n)
            shown += console.relayColour(n) == kRed ? 'R' : console.relayColour(n) == kGreen ? 'G' : '?';
        QCOMPARE(shown, lamps);
        QCOMPARE(console.text("txtSetID(0)"), address);
        QCOMPARE(console.text("txtStationID"), address);
        // Any receive event sets the lamp to connected, even the one with an empty block.
        QCOMPARE(console.frontLamp(), QString("imgConnected"));
        QCOMPARE(console.port->InBufferCount(), 0);
    }

    void replyAtTheThresholdIsTakenWhole()
    {
        Console console;
        console.show();
        console.click("cmdOpen(2)");
        // Three bytes are below the threshold of 6, so no event may come. With the next five the
        // buffer holds 8, and the window must take all of them, not just 6.
        console.port->deliver(hexBytes("010602"));
        QTest::qWait(20);
        QCOMPARE(console.text("lblErrCounter"), QString("0")); // below the threshold of 6
        console.port->deliver(hexBytes("00550" "0B722"));
        QTRY_COMPARE(console.text("txtState"), QString(" 01 06 02 00 55 00 B7 22"));
        QCOMPARE(console.relayColour(1), kRed);
    }

    void otherEventsOnlyCount()
    {
        Console console;
        console.show();
        console.click("cmdOpen(0)");
        console.port->arrive(hexBytes("0106010055"));
        // The block is waiting, but the event is not a receive event: the window only counts it,
        // leaves the 5 bytes in the buffer and stays on yellow.
        console.port->raiseEvent(relay::CommEvents::RxOverflow);
        QTRY_COMPARE(console.text("lblErrCounter"), QString("1"));
        QCOMPARE(console.text("txtState"), QString());
        QCOMPARE(console.frontLamp(), QString("ImgYellow"));
        QCOMPARE(console.relayColour(0), kGreen);
        QCOMPARE(console.port->InBufferCount(), 5);
    }

    void twoRepliesAreBothOfTheSameKind()
    {
        Console console;
        console.show();
        console.click("cmdOpen(0)");
        console.port->deliver(hexBytes("0106020000008872"));
        QTRY_COMPARE(console.text("lblErrCounter"), QString("1"));
        // No new request in between: the reply kind survives the first reply, so the second is
        // read the same way. Its byte 2 is 04 and its state 00 55, which turns lamp 3 red.
        console.port->deliver(hexBytes("01060400550" "0FFFF"));
        QTRY_COMPARE(console.text("lblErrCounter"), QString("2"));
        QCOMPARE(console.relayColour(1), kGreen);
        QCOMPARE(console.relayColour(3), kRed);
        QCOMPARE(int(console.window->state().ReplyKind), int(Kinds::RelayLamp));
    }

    void addressReplyBecomesTheStationOfLaterRequests()
    {
        Console console;
        console.show();
        console.click("cmdReadAdd");
        // The 07 goes into txtStationID, from where the next write takes its station without any
        // further step.
        console.port->deliver(hexBytes("0725020007FFFF"));
        QTRY_COMPARE(console.text("txtStationID"), QString("7"));
        console.click("cmdOpen(0)");
        QCOMPARE(console.lastWrittenHex(), QString("07 06 00 01 00 55 18 53"));
    }

    // ---- Polling ------------------------------------------------------------------------

    void intervals_data()
    {
        // The rows fit a range check on the whole part and an interval rounded to the nearest
        // number, halves to even. So 60000.7 passes as 60000 but runs as 60001, and 49.9 is
        // refused as 49.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("interval"); // -1: refused
        QTest::newRow("50") << "50" << 50;
        QTest::newRow("60000") << "60000" << 60000;
        QTest::newRow("50.5 to even 50") << "50.5" << 50;
        QTest::newRow("51.5 to even 52") << "51.5" << 52;
        QTest::newRow("60000.7 gives 60001") << "60000.7" << 60001;
        QTest::newRow("49") << "49" << -1;
        QTest::newRow("49.9") << "49.9" << -1;
        QTest::newRow("60001") << "60001" << -1;
        QTest::newRow("1e6") << "1e6" << -1;
        QTest::newRow("abc") << "abc" << -1;
        QTest::newRow("empty") << "" << -1;
    }
    void intervals()
    {
        QFETCH(QString, text);
        QFETCH(int, interval);
        Console console;
        console.show();
        // Polling is already running at 30000 when the text under test is entered, so a refusal
        // has an old interval to keep.
        console.type("txtTimerSet", "30000");
        console.click("cmdOneM");
        console.port->deliver(hexBytes("01")); // the threshold is 1 until a request sets it
        console.port->raiseEvent(relay::CommEvents::RxOverflow);
        // Starting sets the counter to 1. The delivered byte raises one event and the overflow
        // another, which makes 3.
        QTRY_COMPARE(console.text("lblErrCounter"), QString("3"));

        console.type("txtTimerSet", text);
        console.click("cmdOneM");
        // Both counters go back to 1 even when the text is refused, and the timer goes on running,
        // so the reset comes regardless of the interval check.
        QCOMPARE(console.text("lblCounter"), QString("1"));
        QCOMPARE(console.text("lblErrCounter"), QString("1"));
        QCOMPARE(int(console.window->state().RecCount), 1);
        QVERIFY(console.window->pollingRunning());
        if (interval < 0) {
            QCOMPARE(console.messages->shown.size(), 1);
            QCOMPARE(console.messages->shown[0].text, kBadInterval);
            QCOMPARE(console.messages->shown[0].title, kTitle);
            QCOMPARE(console.window->pollingInterval(), 30000); // a refused text keeps the old one
        } else {
            QVERIFY(console.messages->shown.isEmpty());
            QCOMPARE(console.window->pollingInterval(), interval);
            QCOMPARE(console.get<QTimer>("Timer2")->interval(), interval);
        }
    }

    void refusedIntervalWhileIdleStaysIdle()
    {
        Console console;
        console.show();
        console.type("txtTimerSet", "10");
        console.click("cmdOneM");
        QVERIFY(!console.window->pollingRunning());
        // Longer than the refused 10 ms, so a timer started by mistake would have sent something
        // by now.
        QTest::qWait(30);
        QVERIFY(console.port->written.isEmpty());
    }

    void pollingSendsAndCountsUntilStopped()
    {
        Console console;
        console.show();
        console.type("txtTimerSet", "50");
        console.click("cmdOneM");
        QVERIFY(console.port->written.isEmpty()); // the first tick is one interval away
        // Three frames are due after some 150 ms; the long limit is only for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(console.port->written.size() >= 3, 10000);
        console.click("cmdStopOnce");
        QVERIFY(!console.window->pollingRunning());
        const int sent = int(console.port->written.size());
        // The counter starts at 1 and each sent poll adds one.
        QCOMPARE(console.text("lblCounter"), QString::number(sent + 1));
        for (const QByteArray &frame : console.port->written)
            QCOMPARE(frame, hexBytes("01030001000415C9"));
        // Three intervals of 50 ms, in which a timer that had not stopped would send again.
        QTest::qWait(150);
        QCOMPARE(int(console.port->written.size()), sent);

        console.click("comDoOnce"); // after a stop: one request, the counters stay
        QCOMPARE(int(console.port->written.size()), sent + 1);
        QCOMPARE(console.text("lblCounter"), QString::number(sent + 1));
    }

    void restartingTakesTheNewInterval()
    {
        Console console;
        console.show();
        console.type("txtTimerSet", "1000");
        console.click("cmdOneM");
        // Moves the counter to 2, so the 1 below shows that the restart has set it back.
        tick(console);
        QCOMPARE(console.text("lblCounter"), QString("2"));
        console.type("txtTimerSet", "200");
        console.click("cmdOneM");
        QCOMPARE(console.text("lblCounter"), QString("1"));
        QCOMPARE(console.get<QTimer>("Timer2")->interval(), 200);
        QVERIFY(console.get<QTimer>("Timer2")->isActive());
    }

    void tickFixesABadQuantityText()
    {
        Console console;
        console.show();
        console.type("txtTimerSet", "60000");
        console.click("cmdOneM");
        // A tick replaces a quantity that is no number with 1, in the field as well, and waits for
        // 5 + 2 = 7 bytes. The button for a single read keeps such a text and sends quantity 0.
        console.type("txtDataLength", "x");
        tick(console);
        QCOMPARE(console.text("txtDataLength"), QString("1"));
        QCOMPARE(console.lastWrittenHex(), QString("01 03 00 01 00 01 D5 CA"));
        QCOMPARE(console.port->RThreshold(), 7);

        console.type("txtDataLength", "300"); // a number: kept, and sent as quantity 0
        tick(console);
        QCOMPARE(console.text("txtDataLength"), QString("300"));
        QCOMPARE(console.port->RThreshold(), 5);
    }

    void ticksSendNothingWhileCommOKIsFalse()
    {
        Console console;
        console.show();
        console.port->setPortOpen(false);
        // A read on the closed port is what sets CommOK to false. It also shows a message, which
        // is cleared below so that the ticks can be checked for none of their own.
        console.click("comDoOnce");
        QVERIFY(!console.window->state().CommOK);
        console.messages->shown.clear();

        console.type("txtTimerSet", "60000");
        console.click("cmdOneM");
        console.type("txtDataLength", "x");
        // The label is set by hand to its last value, so the next tick has to wrap it.
        console.get<QLabel>("lblCounter")->setText("65536");
        tick(console);
        QCOMPARE(console.text("txtDataLength"), QString("1")); // fixed even so
        // The wrap to 0 happens although nothing is sent, but the step up to 1 does not, since
        // that belongs to a poll that goes out.
        QCOMPARE(console.text("lblCounter"), QString("0"));
        tick(console);
        QCOMPARE(console.text("lblCounter"), QString("0"));
        QVERIFY(console.messages->shown.isEmpty());

        // A port choice sets CommOK again: the running timer's next tick sends.
        console.choose("Combo1", 0);
        tick(console);
        QCOMPARE(console.text("lblCounter"), QString("1"));
        QCOMPARE(console.port->written.size(), 1);
    }

    void counterWrapsAfter65536()
    {
        Console console;
        console.show();
        console.type("txtTimerSet", "60000");
        console.click("cmdOneM");
        // The window takes the count from the label's text, so setting the label saves thousands
        // of ticks. From 65535 a tick gives 65536; the next one wraps to 0 and counts its own
        // poll, which gives 1.
        console.get<QLabel>("lblCounter")->setText("65535");
        tick(console);
        QCOMPARE(console.text("lblCounter"), QString("65536"));
        tick(console);
        QCOMPARE(console.text("lblCounter"), QString("1"));
    }

    void onlyOneClosedPortMessageAtATime()
    {
        Console console;
        console.show();
        console.port->setPortOpen(false);
        // The box stays open for a while; the timer keeps ticking meanwhile.
        console.messages->whileOpen = [] { QTest::qWait(400); };
        console.type("txtTimerSet", "50");
        console.click("cmdOneM");
        // Counts the real timer's ticks, to prove that the timer kept running and that the missing
        // second message is not due to a stopped one.
        QSignalSpy ticks(console.get<QTimer>("Timer2"), &QTimer::timeout);
        QTRY_COMPARE(console.messages->shown.size(), 1);
        const qsizetype ticksByTheBox = ticks.size();
        // Outlasts the 400 ms for which the box stays open, so ticks fall both during the box and
        // after it. What holds back further messages must therefore be in place before the box
        // opens.
        QTest::qWait(600);
        // The timer did go on ticking after the box: those ticks showed no second one.
        QVERIFY2(ticks.size() >= ticksByTheBox + 2, qPrintable(QString::number(ticks.size())));
        QCOMPARE(console.messages->mostOpenAtOnce, 1);
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, kOpenPortError);
        QVERIFY(console.port->written.isEmpty());
    }
};

// The console is made of widgets, so this needs the main that sets up a GUI application.
QTEST_MAIN(TestActions)
#include "tst_actions.moc"
