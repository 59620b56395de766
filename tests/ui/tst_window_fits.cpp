// The window on a screen too small for it at a large desktop font: it stays inside the screen's
// available area and every control can be scrolled into view, by the keyboard too. Run once per
// screen (the offscreen platform's screen is set by the test's configuration file), with the
// rows made for that screen.
#include "app/interface_language.h"
#include "fakes/console_fixture.h"
#include "ui/window_fit.h"
#include "ui/window_layout.h"

#include <QApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

using relay::Language;

Q_DECLARE_METATYPE(Language)

namespace {

QString describe(const QRect &rect)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

// The part of the control the operator can see: inside the window and, in a scrolling window,
// inside the scrolling area's viewport.
QRect visiblePart(const QWidget *control, const relay::frmMain &window)
{
    QRect visible = QRect(control->mapTo(&window, QPoint(0, 0)), control->size()).intersected(window.rect());
    if (const auto *area = window.findChild<QScrollArea *>()) {
        const QWidget *viewport = area->viewport();
        visible = visible.intersected(QRect(viewport->mapTo(&window, QPoint(0, 0)), viewport->size()));
    }
    return visible;
}

QWidget *controlOf(const relay::frmMain &window, const relay::ControlSpec &entry)
{
    return window.findChild<QWidget *>(QString::fromUtf8(entry.name));
}

} // namespace

class TestWindowFits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_defaultFont = QApplication::font();
        const QSize here = QGuiApplication::primaryScreen()->size();
        QVERIFY2(here == QSize(1366, 768) || here == QSize(1920, 1080),
                 "run on one of the screens in tests/ui/screens (the test's configuration sets it)");
    }
    void cleanup()
    {
        m_console.reset();
        m_texts.reset();
        QApplication::setFont(m_defaultFont);
    }

    void windowStaysInsideTheScreen_data() { screensAndFonts(); }
    void windowStaysInsideTheScreen()
    {
        if (!openConsole())
            return;
        const QRect available = m_console->window->screen()->availableGeometry();
        QVERIFY2(available.contains(m_console->window->frameGeometry()),
                 qPrintable(describe(m_console->window->frameGeometry()) + " on " + describe(available)));
    }

    // Each control, scrolled to, is seen whole; nothing lies where no scrolling reaches.
    void everyControlCanBeScrolledIntoView_data() { screensAndFonts(); }
    void everyControlCanBeScrolledIntoView()
    {
        if (!openConsole())
            return;
        const relay::frmMain &window = *m_console->window;
        auto *area = window.findChild<QScrollArea *>();
        QVERIFY2(area, "a window larger than the screen must scroll");
        QStringList hidden;
        for (const relay::ControlSpec &entry : relay::windowControls()) {
            QWidget *control = controlOf(window, entry);
            if (!control->isVisibleTo(&window))
                continue; // the status images behind the front one
            area->ensureWidgetVisible(control, 0, 0);
            if (visiblePart(control, window).size() != control->size())
                hidden << QStringLiteral("%1 %2, seen %3").arg(control->objectName(),
                                                             describe(QRect(control->mapTo(&window, QPoint(0, 0)), control->size())),
                                                             describe(visiblePart(control, window)));
        }
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join('\n')));
    }

    // Tab walks the whole window; each control it reaches is scrolled into view.
    void focusScrollsIntoView_data() { screensAndFonts(); }
    void focusScrollsIntoView()
    {
        if (!openConsole())
            return;
        relay::frmMain &window = *m_console->window;
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QWidget *first = window.focusWidget();
        QVERIFY(first);
        QStringList hidden;
        QSet<QWidget *> reached;
        for (int step = 0; step < 80; ++step) {
            QWidget *focused = QApplication::focusWidget();
            reached.insert(focused);
            if (visiblePart(focused, window).size() != focused->size())
                hidden << focused->objectName();
            QTest::keyClick(focused, Qt::Key_Tab);
            if (QApplication::focusWidget() == first)
                break;
        }
        QVERIFY2(hidden.isEmpty(), qPrintable("focused out of view: " + hidden.join(", ")));
        QVERIFY2(reached.contains(window.findChild<QWidget *>(QStringLiteral("cmdReadAdd"))), "Tab never reached the last panel");
    }

    // Turning the wheel over the port list scrolls the window; it does not choose another port.
    void wheelOverAListScrollsTheWindow_data() { screensAndFonts(); }
    void wheelOverAListScrollsTheWindow()
    {
        if (!openConsole())
            return;
        relay::frmMain &window = *m_console->window;
        auto *area = window.findChild<QScrollArea *>();
        QVERIFY(area);
        auto *ports = m_console->get<relay::ListCombo>(QStringLiteral("Combo1"));
        const QString before = ports->currentText();
        const QStringList callsBefore = m_console->port->calls;
        const QPoint at = ports->rect().center();
        QWheelEvent wheel(at, ports->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(ports, &wheel);
        QCOMPARE(ports->currentText(), before);
        QCOMPARE(m_console->port->calls, callsBefore); // the port was neither changed nor opened again
        QVERIFY(area->verticalScrollBar()->value() > 0);
    }

    // The client size for content and room: a bar in one direction takes room from the other.
    void fittedClientSize_data()
    {
        QTest::addColumn<QSize>("content");
        QTest::addColumn<QSize>("room");
        QTest::addColumn<QSize>("fitted");
        QTest::newRow("fits") << QSize(650, 516) << QSize(1366, 732) << QSize(650, 516);
        QTest::newRow("fits exactly") << QSize(650, 516) << QSize(650, 516) << QSize(650, 516);
        QTest::newRow("too tall: widened by the bar") << QSize(1030, 817) << QSize(1358, 732) << QSize(1044, 732);
        QTest::newRow("too tall, no room for the bar") << QSize(1030, 817) << QSize(1036, 732) << QSize(1036, 732);
        QTest::newRow("too wide: heightened by the bar") << QSize(1030, 500) << QSize(800, 732) << QSize(800, 514);
        QTest::newRow("too wide and tall") << QSize(1463, 1162) << QSize(1024, 732) << QSize(1024, 732);
    }
    void fittedClientSize()
    {
        QFETCH(QSize, content);
        QFETCH(QSize, room);
        QFETCH(QSize, fitted);
        QCOMPARE(relay::fittedClientSize(content, room, 14), fitted);
    }

    // At the design font the window is the design's size and has no scrolling area at all.
    void defaultFontNeedsNoScrolling()
    {
        m_texts = std::make_unique<relay::InterfaceTexts>(Language::Chinese);
        m_console = std::make_unique<Console>();
        m_console->show();
        QCOMPARE(m_console->window->size(), QSize(relay::twipsToPixels(relay::kClientWidthTwips),
                                                  relay::twipsToPixels(relay::kClientHeightTwips)));
        QVERIFY(!m_console->window->findChild<QScrollArea *>());
    }

private:
    void screensAndFonts()
    {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<int>("pointSize");
        QTest::addColumn<Language>("language");
        const QSize here = QGuiApplication::primaryScreen()->size();
        for (const auto &[language, name] : {std::pair{Language::Chinese, "Chinese"}, std::pair{Language::English, "English"}}) {
            if (here == QSize(1366, 768))
                QTest::addRow("%s, 14 pt on 1366x768", name) << here << 14 << language;
            if (here == QSize(1920, 1080))
                QTest::addRow("%s, 20 pt on 1920x1080", name) << here << 20 << language;
        }
    }

    // The console of the row, shown; false when it cannot be.
    bool openConsole()
    {
        QFETCH(int, pointSize);
        QFETCH(Language, language);
        m_texts = std::make_unique<relay::InterfaceTexts>(language);
        if (!m_texts->complete()) {
            QTest::qFail("no English translation", __FILE__, __LINE__);
            return false;
        }
        QFont font = m_defaultFont;
        font.setPointSize(pointSize);
        QApplication::setFont(font);
        m_console = std::make_unique<Console>();
        m_console->show();
        QTest::qWait(20); // the window fits itself to its frame once shown
        return true;
    }

    QFont m_defaultFont;
    std::unique_ptr<relay::InterfaceTexts> m_texts;
    std::unique_ptr<Console> m_console;
};

QTEST_MAIN(TestWindowFits)
#include "tst_window_fits.moc"
