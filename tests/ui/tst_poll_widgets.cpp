// The widgets that change on every poll: each must look exactly like the control it stands
// in for, and the operator must be able to do with it what the control allows.

#include "fakes/console_fixture.h"
#include "ui/counter_label.h"
#include "ui/front_lamp.h"
#include "ui/receive_dump.h"
#include "ui/release_button.h"
#include "ui/status_lamp.h"
#include "ui/x11_images.h"

#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QScrollBar>
#include <QToolTip>

namespace {

// Must match the box text of a closed port to the letter: closedPortBoxWaitsForTheClick compares
// the whole string, punctuation included.
const QString kOpenPortError = QString::fromUtf8("打开串口出错，请确定串口是否已被占用");
// The request the window sends with its initial fields: station 01, function 03, start 0001,
// length 0004, then the CRC with its low byte first. The space at the end belongs to the value,
// since txtCommand puts one after each byte, while lastWrittenHex() gives the same eight bytes
// without it.
const QString kReadEcho = QStringLiteral("01 03 00 01 00 04 15 C9 ");
const char *const kStockSwitch = "RELAY_STOCK_WIDGETS";

// Sets the switch to the stock widgets for one test, or leaves it unset for a null value.
class StockSwitch
{
public:
    // Null and empty differ here: QByteArray() leaves the variable alone, while QByteArray("0")
    // sets it, so a test can tell an absent switch from one that is turned off.
    explicit StockSwitch(const QByteArray &value)
    {
        if (!value.isNull())
            qputenv(kStockSwitch, value);
    }
    // Runs even when a failed QCOMPARE returns early from the test, so the next test starts with
    // the light widgets again. It removes the variable and does not bring back an earlier value,
    // which is enough because initTestCase has already cleared it.
    ~StockSwitch() { qunsetenv(kStockSwitch); }
};

// Paints the widget off screen, children included, so it works for a widget that was not shown.
// Both sides of a comparison go through the same 32-bit format without alpha; otherwise two equal
// pictures could differ just in how their pixels are stored.
QImage rendered(QWidget *widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The pointer belongs to the window and is good for as long as the Console lives. It is null if
// the window has no ReceiveDump.
relay::ReceiveDump *dumpOf(Console &console) { return console.window->findChild<relay::ReceiveDump *>(); }

QString longDump()
{
    // Builds 200 groups of a space and two hex digits, " 00" to " C7", 600 characters in all. A
    // prefix whose length is a multiple of 3 ends on a whole byte: left(150) gives 50 bytes, the
    // last being " 31".
    QString text;
    for (int i = 0; i < 200; ++i)
        text += QStringLiteral(" %1").arg(i % 256, 2, 16, QLatin1Char('0')).toUpper();
    return text;
}

} // namespace

// The tests build their own Console, so window and port state do not pass from one to the next.
// The environment, the clipboard and the tooltip belong to the whole process, and a test that
// changes the environment or shows a tooltip puts it back before it ends.
class TestPollWidgets : public QObject
{
    Q_OBJECT

private slots:
    // These tests are of the light widgets, whatever the suite's environment says.
    void initTestCase() { qunsetenv(kStockSwitch); }

    // ---- Counters ---------------------------------------------------------------------

    void counterLooksLikeALabel_data()
    {
        QTest::addColumn<QString>("text");
        // Covers each digit, both sides of 65535, the largest 32-bit signed number, and texts that
        // are no plain number: empty, negative, fractional and letters. A faster way of drawing
        // digits must still give the label's pixels for these.
        for (const char *text : {"0", "1", "7", "10", "99", "12345", "98766", "40001", "65535", "65536",
                                 "2147483647", "", "-1", "1.5", "abc"})
            QTest::newRow(text[0] ? text : "empty") << QString::fromLatin1(text);
    }
    void counterLooksLikeALabel()
    {
        QFETCH(QString, text);
        Console console;
        console.show();
        for (const char *name : {"lblCounter", "lblErrCounter"}) {
            auto *counter = console.get<relay::CounterLabel>(QLatin1String(name));
            counter->setText(text);
            // The label has the counter's parent, so it inherits the same font and palette, and it
            // copies the geometry and alignment. It is not shown, so it cannot cover the counter,
            // and it goes at the end of the loop pass, before the window that is its parent.
            QLabel label(text, counter->parentWidget());
            label.setGeometry(counter->geometry());
            label.setAlignment(counter->alignment());
            // Without its own background the label would be grabbed over whatever an off-screen
            // grab starts with, and the two pictures would differ around the digits.
            label.setAutoFillBackground(true);
            QCOMPARE(rendered(counter), rendered(&label));
        }
    }

    // ---- Status lamp ------------------------------------------------------------------

    void lampShowsTheFrontPictureAsTheImageWould_data()
    {
        QTest::addColumn<QString>("image");
        QTest::newRow("red, narrower") << "imgNotConnected";
        QTest::newRow("yellow") << "ImgYellow";
        QTest::newRow("green") << "imgConnected";
    }
    void lampShowsTheFrontPictureAsTheImageWould()
    {
        QFETCH(QString, image);
        Console console;
        console.show();
        auto *lamp = console.get<relay::FrontLamp>("FrontLamp");
        auto *front = console.get<QLabel>(image);
        lamp->showFront(front);
        QCOMPARE(console.frontLamp(), image);

        // What the image drew on the lamp box before: the box's background, then the picture.
        QWidget *box = lamp->parentWidget();
        // A plain label with the front image's pixmap, scaling and geometry, placed on the same
        // box. The lamp is hidden while it is painted and shown again once it is hidden, so in
        // both grabs just one of the two draws the picture.
        QLabel reference(box);
        reference.setScaledContents(true);
        reference.setPixmap(front->pixmap());
        reference.setGeometry(front->geometry());
        lamp->hide();
        reference.show();
        // Cuts out the lamp's rectangle and not the picture's. If the picture is narrower than the
        // lamp, the strip beside it is compared as well and must show the box's background.
        const QImage expected = rendered(box).copy(lamp->geometry());
        reference.hide();
        lamp->show();
        QCOMPARE(rendered(box).copy(lamp->geometry()), expected);
    }

    void lampTellsWhatTheFrontImageTells()
    {
        Console console;
        console.show();
        auto *lamp = console.get<relay::FrontLamp>("FrontLamp");
        auto *red = console.get<QLabel>("imgNotConnected");
        red->setAccessibleName("state: closed");
        // Red is in front from the start, so yellow goes first to make the next call a real
        // change. The name given to the red image before that must then be the lamp's.
        lamp->showFront(console.get<QLabel>("ImgYellow"));
        lamp->showFront(red);
        QCOMPARE(lamp->accessibleName(), QString("state: closed"));

        // A tooltip the image gets while in front shows at once.
        red->setToolTip("first line\nsecond line");
        // Sends the tooltip request straight to the lamp, which avoids moving the pointer and
        // waiting for the hover delay. The tip was set after showFront(red), so the lamp has to
        // know it without another showFront call.
        QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), lamp->mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(lamp, &help);
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), QString("first line\nsecond line"));
        // The tooltip is shared by the application and would stay up into the next test.
        QToolTip::hideText();
    }

    // ---- Receive dump -----------------------------------------------------------------

    // The light display against the editor holding the same text, neither with the focus.
    void dumpDisplayLooksLikeTheEditor_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("read reply") << " 01 03 08 00 01 00 00 00 01 00 00 D4 D7";
        QTest::newRow("write reply") << " 01 06 02 00 00 00 88 72";
        QTest::newRow("wraps onto a second line") << longDump().left(150);
        QTest::newRow("one byte") << " FF";
    }
    void dumpDisplayLooksLikeTheEditor()
    {
        QFETCH(QString, text);
        // Two windows are compared: one shows the text through the light display, the other
        // through the real editor. Both must hold the same text without the focus, or a cursor
        // would make them differ.
        Console light, editor;
        light.show();
        editor.show();
        dumpOf(light)->setText(text);
        QVERIFY(!dumpOf(light)->editorInCharge());

        auto *edit = editor.get<QPlainTextEdit>("txtState");
        // Focus puts the editor in charge, after which the text is written straight into it, past
        // the dump. Moving the focus to txtCommand then leaves the editor showing the text as an
        // unfocused box.
        dumpOf(editor)->setText(QStringLiteral("x"));
        edit->setFocus();
        QVERIFY(dumpOf(editor)->editorInCharge());
        edit->setPlainText(text);
        editor.get("txtCommand")->setFocus();
        QVERIFY(!edit->hasFocus());

        QCOMPARE(rendered(light.get("txtState")), rendered(edit));
    }

    void programWritesStayInTheLightDisplayUntilTheOperatorComes()
    {
        Console console;
        console.show();
        console.click("comDoOnce");
        // A reply to the read of four registers: station, function, byte count 08, eight data
        // bytes and two CRC bytes, 13 in all. The dump writes a space before each byte, where the
        // command box writes it after.
        console.port->deliver(hexBytes("0103080001000000010000D4D7"));
        QTRY_COMPARE(console.dump(), QString(" 01 03 08 00 01 00 00 00 01 00 00 D4 D7"));
        QVERIFY(!dumpOf(console)->editorInCharge());
        QVERIFY(console.get("txtStateDisplay")->isVisible());
    }

    // However the operator comes to the box, the editor holds what was shown.
    void operatorTakesTheEditor_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("click") << "click";
        QTest::newRow("double click") << "double click";
        QTest::newRow("focus by keyboard") << "focus";
        QTest::newRow("context menu") << "context menu";
    }
    void operatorTakesTheEditor()
    {
        QFETCH(QString, how);
        Console console;
        console.show();
        const QString shown = QStringLiteral(" 01 06 02 00 00 00 88 72");
        dumpOf(console)->setText(shown);
        auto *edit = console.get<QPlainTextEdit>("txtState");
        // A QPlainTextEdit gets its mouse and context menu events through its viewport. Sent to
        // the editor itself they would take another path than the operator's.
        QWidget *area = edit->viewport();
        if (how == "click") {
            QTest::mouseClick(area, Qt::LeftButton, {}, QPoint(20, 10));
        } else if (how == "double click") {
            QTest::mouseDClick(area, Qt::LeftButton, {}, QPoint(20, 10));
        } else if (how == "focus") {
            edit->setFocus(Qt::TabFocusReason);
        } else {
            QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(20, 10), area->mapToGlobal(QPoint(20, 10)));
            QApplication::sendEvent(area, &menu);
        }
        QVERIFY(dumpOf(console)->editorInCharge());
        QVERIFY(!console.get("txtStateDisplay")->isVisible());
        // The light display held the text before this, so taking the editor must have copied it
        // over. The second check shows that the dump reports the same text whichever of the two
        // holds it.
        QCOMPARE(edit->toPlainText(), shown);
        QCOMPARE(console.dump(), shown);
    }

    // A change made to the editor around the dump (here a paste by the program, with no
    // click or focus first) shows the editor at once, and the program's next write replaces it.
    void editorChangedAroundTheDumpShows()
    {
        Console console;
        console.show();
        dumpOf(console)->setText(QStringLiteral(" 01 06 02 00 00 00 88 72"));
        auto *edit = console.get<QPlainTextEdit>("txtState");
        QApplication::clipboard()->setText(QStringLiteral("pasted"));
        // Pastes by a direct call, so neither the focus nor a mouse event can be what brings the
        // editor forward. The checks below ask just that the pasted text is in there, not at which
        // place.
        edit->paste();
        QVERIFY(dumpOf(console)->editorInCharge());
        QVERIFY(!console.get("txtStateDisplay")->isVisible());
        QVERIFY(edit->toPlainText().contains("pasted"));
        QCOMPARE(console.dump(), edit->toPlainText());

        dumpOf(console)->setText(QStringLiteral(" 02"));
        QCOMPARE(console.dump(), QString(" 02"));
        // After the program's write the text may be in the light display, with the editor empty,
        // or in the editor. Both are accepted; what may not happen is that the pasted text stays
        // behind.
        QVERIFY(edit->toPlainText().isEmpty() || edit->toPlainText() == QString(" 02"));
    }

    void operatorSelectsCopiesAndTypes()
    {
        Console console;
        console.show();
        dumpOf(console)->setText(QStringLiteral(" 01 06 02 00 00 00 88 72"));
        auto *edit = console.get<QPlainTextEdit>("txtState");
        QTest::mouseClick(edit->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
        // The focus can arrive after the click returns, so the test waits for it before it uses
        // the selection and the keys.
        QTRY_VERIFY(edit->hasFocus());
        edit->selectAll();
        edit->copy();
        QCOMPARE(QApplication::clipboard()->text(), QString(" 01 06 02 00 00 00 88 72"));

        // Ctrl+End drops the selection left by selectAll() and goes behind the last byte. Typing
        // without it would replace the whole dump.
        QTest::keyClick(edit, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(edit, " typed");
        QCOMPARE(console.dump(), QString(" 01 06 02 00 00 00 88 72 typed"));

        // While the operator is in the box, the program's writes go to the editor.
        dumpOf(console)->setText(QStringLiteral(" 01"));
        QCOMPARE(edit->toPlainText(), QString(" 01"));
        QVERIFY(dumpOf(console)->editorInCharge());

        // Once the operator has left, the next write is the light display's again.
        console.get("txtCommand")->setFocus();
        QTRY_VERIFY(!edit->hasFocus());
        QCOMPARE(console.dump(), QString(" 01"));
        // The handover happens on this write. Until then the dump still reports the text the
        // editor was left with, as the line above checks.
        dumpOf(console)->setText(QStringLiteral(" 02"));
        QVERIFY(!dumpOf(console)->editorInCharge());
        QVERIFY(console.get("txtStateDisplay")->isVisible());
        QCOMPARE(console.dump(), QString(" 02"));
    }

    // A dump taller than the box needs the editor's scroll bar.
    void textThatDoesNotFitGoesToTheEditor()
    {
        Console console;
        console.show();
        const QString text = longDump();
        dumpOf(console)->setText(text);
        auto *edit = console.get<QPlainTextEdit>("txtState");
        QVERIFY(dumpOf(console)->editorInCharge());
        QCOMPARE(edit->toPlainText(), text);
        QCOMPARE(console.dump(), text);
        QVERIFY(edit->verticalScrollBar()->maximum() > 0);

        // An empty text fits the box, so it also brings the light display back after a dump that
        // was too tall.
        dumpOf(console)->setText(QString());
        QVERIFY(!dumpOf(console)->editorInCharge());
        QCOMPARE(console.dump(), QString());
    }

    // ---- Plain X11 images ---------------------------------------------------------------

    // Set for the application object's connection only, never left for programs started
    // later; a value of the user's own is neither changed nor removed.
    void plainImagesSwitchStaysInThisProcess_data()
    {
        QTest::addColumn<QByteArray>("userValue"); // null: not set
        QTest::addColumn<QByteArray>("whileConnecting");
        QTest::addColumn<QByteArray>("afterwards");
        QTest::newRow("not set by the user") << QByteArray() << QByteArray("1") << QByteArray();
        QTest::newRow("user's own value") << QByteArray("0") << QByteArray("0") << QByteArray("0");
    }
    void plainImagesSwitchStaysInThisProcess()
    {
        QFETCH(QByteArray, userValue);
        QFETCH(QByteArray, whileConnecting);
        QFETCH(QByteArray, afterwards);
        const char *name = "QT_XCB_NO_MITSHM";
        // With no value of the user's, PlainX11Images sets "1" when it is built and connected()
        // removes it. With "0" set beforehand, both steps leave "0" in place.
        if (userValue.isNull())
            qunsetenv(name);
        else
            qputenv(name, userValue);
        relay::PlainX11Images images;
        QCOMPARE(qgetenv(name), whileConnecting);
        images.connected();
        // QCOMPARE takes a null and an empty QByteArray as equal, so the value alone cannot tell a
        // variable that was removed from one left empty. This check can.
        QCOMPARE(qEnvironmentVariableIsSet(name), !afterwards.isNull());
        QCOMPARE(qgetenv(name), afterwards);
        qunsetenv(name);
    }

    // ---- 单次 sends on the release that makes the click --------------------------------

    void requestLeavesOnTheReleaseBeforeTheClick()
    {
        Console console;
        console.show();
        auto *button = console.get<QPushButton>("comDoOnce");
        // Starts at -1 so that a click that did not come is told from one that came with nothing
        // written, which would leave 0.
        qsizetype writtenAtClick = -1;
        connect(button, &QPushButton::clicked, this, [&] { writtenAtClick = console.port->written.size(); });
        QTest::mousePress(button, Qt::LeftButton);
        QCOMPARE(console.port->written.size(), 0);
        QTest::mouseRelease(button, Qt::LeftButton);
        QCOMPARE(writtenAtClick, 1);
        QCOMPARE(console.port->written.size(), 1); // once, not again on the click
        QCOMPARE(console.lastWrittenHex(), QString("01 03 00 01 00 04 15 C9"));
        QCOMPARE(console.text("txtCommand"), kReadEcho);
        QCOMPARE(console.frontLamp(), QString("ImgYellow"));
    }

    void onlyAReleaseThatClicksSends_data()
    {
        QTest::addColumn<QString>("gesture");
        QTest::addColumn<int>("requests");
        QTest::newRow("press, leave, release outside") << "leave" << 0;
        QTest::newRow("release with no press in the button") << "release only" << 0;
        QTest::newRow("right button") << "right" << 0;
        QTest::newRow("space key") << "space" << 1;
        QTest::newRow("two clicks") << "twice" << 2;
    }
    void onlyAReleaseThatClicksSends()
    {
        QFETCH(QString, gesture);
        QFETCH(int, requests);
        Console console;
        console.show();
        auto *button = console.get<QPushButton>("comDoOnce");
        // A point 20 pixels right of the button's edge, at half its height.
        const QPoint outside(button->width() + 20, button->height() / 2);
        if (gesture == "leave") {
            QTest::mousePress(button, Qt::LeftButton);
            // The move must carry the left button as held, or the pressed button ignores it and
            // stays down. Once the pointer has left, the button rises and the release outside is
            // no click.
            QMouseEvent move(QEvent::MouseMove, outside, button->mapToGlobal(outside), Qt::NoButton,
                             Qt::LeftButton, {});
            QApplication::sendEvent(button, &move);
            QTest::mouseRelease(button, Qt::LeftButton, {}, outside);
        } else if (gesture == "release only") {
            QTest::mouseRelease(button, Qt::LeftButton);
        } else if (gesture == "right") {
            QTest::mouseClick(button, Qt::RightButton);
        } else if (gesture == "space") {
            button->setFocus();
            QTest::keyClick(button, Qt::Key_Space);
        } else {
            QTest::mouseClick(button, Qt::LeftButton);
            QTest::mouseClick(button, Qt::LeftButton);
        }
        QCOMPARE(console.port->written.size(), requests);
    }

    // The box of a closed port opens on the click, once the button is drawn raised again.
    void closedPortBoxWaitsForTheClick()
    {
        // The hook makes the port refuse to open before the window starts up, so the port is
        // closed from the beginning.
        Console console("1,9600\r\n", [](FakeComm &port) { port.refusing.insert("Open"); });
        console.show();
        auto *button = console.get<QPushButton>("comDoOnce");
        // Starts as true, so the check below also fails if the box did not open and the callback
        // did not run.
        bool downWhileOpen = true;
        console.messages->whileOpen = [&] { downWhileOpen = button->isDown(); };
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, kOpenPortError);
        QVERIFY(!downWhileOpen);
        QCOMPARE(console.frontLamp(), QString("imgNotConnected"));
        QVERIFY(console.port->written.isEmpty());
    }

    // ---- The switch to the stock widgets ------------------------------------------------

    void switchPutsTheStockWidgetsInPlace_data()
    {
        QTest::addColumn<QByteArray>("value"); // null: not set
        QTest::addColumn<bool>("stock");
        QTest::newRow("not set: light") << QByteArray() << false;
        QTest::newRow("0: light") << QByteArray("0") << false;
        QTest::newRow("1: stock") << QByteArray("1") << true;
    }
    void switchPutsTheStockWidgetsInPlace()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, stock);
        // Has to exist before the Console, whose widgets are chosen while the window is built, and
        // stays set until the Console is gone, since locals are destroyed in reverse order.
        const StockSwitch stockSwitch(value);
        Console console;
        console.show();

        for (const char *name : {"lblCounter", "lblErrCounter"})
            QCOMPARE(qobject_cast<relay::CounterLabel *>(console.get(QLatin1String(name))) == nullptr, stock);

        // The editor holds a dump itself only where no light display paints it.
        const QString shown = QStringLiteral(" 01 06 02 00 00 00 88 72");
        dumpOf(console)->setText(shown);
        QCOMPARE(console.dump(), shown);
        QCOMPARE(console.get<QPlainTextEdit>("txtState")->toPlainText(), stock ? shown : QString());
        QCOMPARE(console.window->findChild<QWidget *>("txtStateDisplay") != nullptr, !stock);

        // The lamp widget, or the front image itself and no other.
        QCOMPARE(console.get("FrontLamp")->isVisible(), !stock);
        QCOMPARE(console.get("imgNotConnected")->isVisible(), stock);
        for (const char *name : {"ImgYellow", "imgConnected"})
            QVERIFY(!console.get(QLatin1String(name))->isVisible());

        // The request leaves on the release, the button still down, or on the click.
        auto *once = console.get<relay::ReleaseButton>("comDoOnce");
        bool downAtRequest = !stock;
        // Records whether the button is still down when the request is triggered: true if that
        // happens inside the release, false if it waits for the click.
        connect(once, &relay::ReleaseButton::activated, this, [&] { downAtRequest = once->isDown(); });
        QTest::mouseClick(once, Qt::LeftButton);
        QCOMPARE(console.port->written.size(), 1);
        QCOMPARE(downAtRequest, !stock);
        QCOMPARE(console.frontLamp(), QString("ImgYellow"));
        QCOMPARE(console.get("ImgYellow")->isVisible(), stock);
        QVERIFY(!console.get("imgNotConnected")->isVisible());

        // A value that is already set would be kept, as plainImagesSwitchStaysInThisProcess shows,
        // so the variable is cleared first. connected() at the end takes away what the constructor
        // has set.
        qunsetenv("QT_XCB_NO_MITSHM");
        relay::PlainX11Images images;
        QCOMPARE(qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"), !stock);
        images.connected();
    }
};

QTEST_MAIN(TestPollWidgets)
#include "tst_poll_widgets.moc"
