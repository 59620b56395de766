/*
 * Checks which interface language a list of locale names leads to, and that the console window,
 * its message boxes and Qt's own texts then appear in it. The window tests construct
 * InterfaceTexts first and keep it alive while the Console is built and used, so the texts are
 * made under that language. The English cases then gather the widgets' texts through
 * chineseTextsOf and fail on any Chinese character left. Chinese is also what shows when the
 * English translation cannot be found.
 */
#include "app/interface_language.h"
#include "fakes/console_fixture.h"
#include "line/open_failure.h"
#include "relay_version.h"

#include <QAccessible>
#include <QApplication>
#include <QGroupBox>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>

using relay::InterfaceTexts;
using relay::Language;

// Lets Language be stored in a QVariant, which the test tables need for a column and QFETCH.
Q_DECLARE_METATYPE(Language)

namespace {

bool hasChinese(const QString &text)
{
    // One Han character anywhere is enough for a match, so a text that is only partly translated
    // is found too. Being static, the pattern is built once for the many texts tested.
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    return text.contains(han);
}

// Every text a widget shows or speaks.
QStringList textsOf(const QWidget *widget)
{
    QStringList texts{widget->toolTip(), widget->accessibleName(), widget->accessibleDescription(),
                      widget->windowTitle()};
    if (auto *box = qobject_cast<const QGroupBox *>(widget))
        texts << box->title();
    if (auto *label = qobject_cast<const QLabel *>(widget))
        texts << label->text();
    if (auto *button = qobject_cast<const QAbstractButton *>(widget))
        texts << button->text();
    if (auto *edit = qobject_cast<const QLineEdit *>(widget))
        texts << edit->text() << edit->placeholderText();
    // The entries of a closed list are not on screen, so they and their tool tips are read from
    // the items.
    if (auto *combo = qobject_cast<const QComboBox *>(widget)) {
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i) << combo->itemData(i, Qt::ToolTipRole).toString();
    }
    // The accessible interface can report more than the properties read above, such as a name Qt
    // takes from a buddy label. The query takes a non-const object, hence the cast, and may return
    // null.
    if (QAccessibleInterface *face = QAccessible::queryAccessibleInterface(const_cast<QWidget *>(widget)))
        texts << face->text(QAccessible::Name) << face->text(QAccessible::Description);
    return texts;
}

QStringList chineseTextsOf(const QWidget *window)
{
    QStringList found;
    // findChildren returns descendants at any depth but not the window itself, so the window is
    // put in first.
    QList<const QWidget *> widgets{window};
    for (const QWidget *child : window->findChildren<QWidget *>())
        widgets << child;
    for (const QWidget *widget : widgets) {
        for (const QString &text : textsOf(widget)) {
            // The object name goes in front so that the failure message tells which widget holds
            // the text.
            if (hasChinese(text))
                found << widget->objectName() + QStringLiteral(": ") + text;
        }
    }
    return found;
}

// The path, the system's message, 4242 and minicom all reappear in the detail line that
// englishBoxesShowNoChinese expects.
const relay::OpenFailure kHeld{relay::OpenFailure::Kind::InUse, "/dev/ttyUSB0", "Device or resource busy", {}, 4242,
                               "minicom"};

} // namespace

class TestLanguage : public QObject
{
    Q_OBJECT

private slots:
    // The first language in the list that the console has decides: "de", "zh-CN" passes over
    // German and gives Chinese. If it has none of them, a real language such as "fr" gives
    // English, while "C", an unknown name or an empty list gives Chinese.
    void languageFollowsTheLocale_data()
    {
        QTest::addColumn<QStringList>("uiLanguages");
        QTest::addColumn<Language>("language");
        QTest::newRow("zh_CN") << QStringList{"zh-CN", "zh-Hans-CN", "zh"} << Language::Chinese;
        QTest::newRow("zh_TW") << QStringList{"zh-TW", "zh-Hant-TW", "zh"} << Language::Chinese;
        QTest::newRow("en_US") << QStringList{"en-US", "en-Latn-US", "en"} << Language::English;
        QTest::newRow("de_DE: a language the console has not") << QStringList{"de-DE", "de-Latn-DE", "de"} << Language::English;
        QTest::newRow("C locale") << QStringList{"C"} << Language::Chinese;
        QTest::newRow("no locale at all") << QStringList{} << Language::Chinese;
        QTest::newRow("a name Qt does not know") << QStringList{"xx-YY", "C"} << Language::Chinese;
        QTest::newRow("LANGUAGE=de:zh_CN: the first the console has") << QStringList{"de", "zh-CN"} << Language::Chinese;
        QTest::newRow("LANGUAGE=en:zh_CN") << QStringList{"en", "zh-CN"} << Language::English;
        QTest::newRow("LANGUAGE=fr:de") << QStringList{"fr", "de"} << Language::English;
    }
    void languageFollowsTheLocale()
    {
        QFETCH(QStringList, uiLanguages);
        QFETCH(Language, language);
        QCOMPARE(relay::languageFor(uiLanguages), language);
    }

    void englishWindowShowsNoChinese()
    {
        const InterfaceTexts texts(Language::English);
        // Tells a translation that was not fully loaded apart from a single text left
        // untranslated, which the sweep at the end would find.
        QVERIFY(texts.complete());
        Console console;
        console.show();
        QCOMPARE(console.window->windowTitle(), QStringLiteral("TR5630K Relay Console"));
        QCOMPARE(console.text("cmdCom"), QStringLiteral("Save"));
        QCOMPARE(console.get("cmdOpen(2)")->accessibleName(), QStringLiteral("Channel 2 on"));
        QCOMPARE(console.text("Label4"), QStringLiteral("COM1 open at 9600 baud: ttyS0"));
        QCOMPARE(console.get("Label4")->toolTip(),
                 QStringLiteral("COM1 open at 9600 baud: /dev/ttyS0\n"
                                "TR5630K Relay Console · Modbus RTU · version " RELAY_VERSION));
        const QStringList chinese = chineseTextsOf(console.window.get());
        QVERIFY2(chinese.isEmpty(), qPrintable(chinese.join('\n')));
    }

    // Each box the window can open, with its detail line.
    void englishBoxesShowNoChinese()
    {
        const InterfaceTexts texts(Language::English);
        Console console;
        console.show();
        // Typed text that is no entry of the list leaves no rate chosen, which brings up the first
        // box.
        console.typeIntoCombo("Combo2", "1234");
        console.click("cmdCom"); // no rate chosen
        console.type("txtTimerSet", "often");
        console.click("cmdOneM");
        console.type("txtSetID(1)", "300");
        console.click("cmdChangeID");
        console.typeIntoCombo("Combo1", "COM99");
        // A valid rate is now chosen, so that the save gets as far as complaining about the port.
        console.choose("Combo2", 1);
        console.click("cmdCom"); // no port chosen
        console.port->refusing << "Open";
        console.port->openFailure = kHeld;
        // Each ignoreMessage call accounts for one message and fails the test if it does not come,
        // so two warnings are required. They must be announced before the clicks that cause them.
        for (int opening = 0; opening < 2; ++opening) // on standard error too, in English
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^COM3: Device /dev/ttyUSB0 is in use")));
        // Entry 2 is COM3, the name the announced warnings begin with.
        console.choose("Combo1", 2);
        console.click("cmdCom"); // saved, but the port did not open
        console.click("comDoOnce");
        // Six clicks above, six boxes: index 4 below is therefore the fifth click, the save whose
        // port did not open.
        QCOMPARE(console.messages->shown.size(), 6);
        for (const ShownMessage &shown : console.messages->shown) {
            // An empty text contains no Chinese and would otherwise pass.
            QVERIFY(!shown.text.isEmpty());
            QVERIFY2(!hasChinese(shown.text + shown.title + shown.detail),
                     qPrintable(shown.title + " | " + shown.text + " | " + shown.detail));
        }
        QCOMPARE(console.messages->shown[4].detail,
                 QStringLiteral("Port settings saved, but the port did not open. Device /dev/ttyUSB0 is in use by "
                                "another program (process 4242 minicom) (the system said: Device or resource busy).\n"
                                "Close that program first."));
        const QStringList chinese = chineseTextsOf(console.window.get()); // the red lamp's tip names the cause
        QVERIFY2(chinese.isEmpty(), qPrintable(chinese.join('\n')));
    }

    void missingTranslationShowsChinese()
    {
        // The empty folder stands in for the translations' folder, so nothing is found there,
        // complete() is false and the texts stay Chinese.
        QTemporaryDir empty;
        const InterfaceTexts texts(Language::English, empty.path());
        QVERIFY(!texts.complete());
        Console console;
        QCOMPARE(console.window->windowTitle(), QString::fromUtf8("TR5630K继电控制器"));
        QCOMPARE(console.text("cmdCom"), QString::fromUtf8("保存设置"));
    }

    // Qt's own texts: the boxes' button and the text boxes' context menu.
    void qtsOwnTextsInTheInterfacesLanguage_data()
    {
        QTest::addColumn<Language>("language");
        QTest::addColumn<QString>("okButton");
        QTest::newRow("Chinese") << Language::Chinese << QString::fromUtf8("确定");
        QTest::newRow("English") << Language::English << QStringLiteral("OK");
    }
    void qtsOwnTextsInTheInterfacesLanguage()
    {
        QFETCH(Language, language);
        QFETCH(QString, okButton);
        const InterfaceTexts texts(language);
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("t"), QStringLiteral("x"), QMessageBox::Ok);
        // The button's text may carry an ampersand marking its shortcut key, which is removed
        // before comparing.
        QCOMPARE(box.button(QMessageBox::Ok)->text().remove(QLatin1Char('&')), okButton);

        QLineEdit edit(QStringLiteral("1000"));
        // The caller owns this menu. Declared after the line edit, it is destroyed before it.
        const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        QStringList entries;
        for (const QAction *action : menu->actions()) {
            // Separators have no text, so hasChinese would be false for them and the Chinese row
            // would fail.
            if (!action->isSeparator())
                entries << action->text();
        }
        // Without any entries the loop below would check nothing and pass.
        QVERIFY(!entries.isEmpty());
        // The comparison works both ways: in the Chinese row every entry must contain a Han
        // character, in the English row none may.
        for (const QString &entry : entries)
            QVERIFY2(hasChinese(entry) == (language == Language::Chinese), qPrintable(entry));
    }
};

QTEST_MAIN(TestLanguage)
#include "tst_language.moc"
