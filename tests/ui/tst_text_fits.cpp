#include "app/interface_language.h"
#include "fakes/console_fixture.h"
#include "ui/window_layout.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGroupBox>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTextLayout>

using relay::ControlKind;
using relay::ControlSpec;
using relay::Language;
namespace Flags = relay::ControlFlags;

Q_DECLARE_METATYPE(Language)

namespace {

// Something drawn on a panel (or the window) that nothing else may cover.
struct Placed {
    QString what;
    QRectF rect; // in the parent's coordinates
};

QString describe(const QRectF &rect)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

bool overlap(const QRectF &a, const QRectF &b)
{
    const QRectF both = a.intersected(b);
    return both.width() > 0 && both.height() > 0;
}

// The single line a text is drawn as in a font, fallback fonts for its Chinese included.
struct TextLine {
    explicit TextLine(const QString &text, const QFont &font) : layout(text, font)
    {
        layout.beginLayout();
        line = layout.createLine();
        layout.endLayout();
    }
    qreal width() const { return line.naturalTextWidth(); }
    qreal height() const { return line.height(); }

    QTextLayout layout;
    QTextLine line;
};

// Where the words of a transparent label are drawn, in its parent's coordinates: what a
// control lying over the label's gaps must leave free.
QList<Placed> wordsOf(const QLabel *label)
{
    const QString text = label->text();
    const TextLine drawn(text, label->font());
    const QRect box = label->contentsRect();
    qreal left = box.x();
    if (label->alignment() & Qt::AlignHCenter)
        left += (box.width() - drawn.width()) / 2;
    const qreal top = box.y() + (box.height() - drawn.height()) / 2;
    QList<Placed> words;
    for (int start = 0; start < text.size();) {
        if (text[start].isSpace()) {
            ++start;
            continue;
        }
        int end = start;
        while (end < text.size() && !text[end].isSpace())
            ++end;
        const qreal x0 = drawn.line.cursorToX(start);
        const qreal x1 = drawn.line.cursorToX(end);
        words.append({label->objectName() + QStringLiteral(" \"") + text.mid(start, end - start) + QLatin1Char('"'),
                      QRectF(left + x0, top, x1 - x0, drawn.height()).translated(label->pos())});
        start = end;
    }
    return words;
}

// Room for a line edit's text, as QLineEdit lays it out.
QRect lineEditTextRoom(const QLineEdit *edit)
{
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    const QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    constexpr int kHorizontalMargin = 2; // QLineEdit's own, on each side
    return contents.marginsRemoved(edit->textMargins()).adjusted(kHorizontalMargin, 0, -kHorizontalMargin, 0);
}

QRect buttonTextRoom(const QPushButton *button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
}

void checkFits(QStringList &faults, const QString &what, const QString &text, const QFont &font, const QRect &room)
{
    if (text.isEmpty())
        return;
    const TextLine drawn(text, font);
    if (drawn.width() > room.width() || drawn.height() > room.height())
        faults << QStringLiteral("%1: \"%2\" needs %3x%4, has %5x%6")
                      .arg(what, text).arg(drawn.width()).arg(drawn.height()).arg(room.width()).arg(room.height());
}

// A panel's caption is drawn as PanelFrame draws it: from x 8, as high as a line of its font.
QRectF captionOf(const QGroupBox *panel)
{
    const QFontMetricsF metrics(panel->font());
    return QRectF(8, 0, metrics.horizontalAdvance(panel->title()) + 4, metrics.height());
}

// A label whose text is all there is of it; others (lamps, counters) paint their whole box.
bool transparentLabel(const ControlSpec &entry)
{
    return entry.kind == ControlKind::Label && !(entry.flags & (Flags::Opaque | Flags::RelayLamp));
}

class Checker
{
public:
    explicit Checker(const relay::frmMain &window) : m_window(window) {}

    QStringList faults() { return m_faults; }

    void check()
    {
        for (const ControlSpec &entry : relay::windowControls())
            checkControl(entry, widget(entry));
        checkNothingOverlaps();
    }

private:
    QWidget *widget(const ControlSpec &entry) const
    {
        return m_window.findChild<QWidget *>(QString::fromUtf8(entry.name));
    }

    void checkControl(const ControlSpec &entry, QWidget *control)
    {
        const QString name = control->objectName();
        QWidget *parent = control->parentWidget();
        if (!parent->rect().contains(control->geometry()))
            m_faults << QStringLiteral("%1 %2 is not inside %3").arg(name, describe(control->geometry()), parent->objectName());
        // The images are stacked under the lamp that shows the front one; the divider between
        // the counters ends on the edge of the left one, as designed.
        if (entry.kind == ControlKind::Image || entry.kind == ControlKind::Line)
            return;
        if (!transparentLabel(entry))
            m_placed[parent].append({name, control->geometry()});
        if (auto *panel = qobject_cast<QGroupBox *>(control)) {
            checkCaption(panel);
        } else if (auto *label = qobject_cast<QLabel *>(control)) {
            checkFits(m_faults, name, label->text(), label->font(), label->contentsRect());
            if (transparentLabel(entry))
                m_placed[parent] += wordsOf(label);
        } else if (auto *button = qobject_cast<QPushButton *>(control)) {
            checkFits(m_faults, name, button->text(), button->font(),
                      QRect(0, 0, buttonTextRoom(button).width(), button->height()));
        } else if (auto *edit = qobject_cast<QLineEdit *>(control)) {
            checkFits(m_faults, name, edit->text(), edit->font(), lineEditTextRoom(edit));
        } else if (auto *combo = qobject_cast<QComboBox *>(control)) {
            checkFits(m_faults, name, combo->currentText(), combo->font(), lineEditTextRoom(combo->lineEdit()));
        }
    }

    void checkCaption(const QGroupBox *panel)
    {
        const QRectF caption = captionOf(panel);
        if (caption.right() > panel->width())
            m_faults << QStringLiteral("%1: caption \"%2\" is wider than the panel").arg(panel->objectName(), panel->title());
        for (const QWidget *child : panel->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (overlap(caption, child->geometry()))
                m_faults << QStringLiteral("%1 %2 covers the caption of %3 %4")
                                .arg(child->objectName(), describe(child->geometry()), panel->objectName(), describe(caption));
        }
    }

    void checkNothingOverlaps()
    {
        for (auto it = m_placed.cbegin(); it != m_placed.cend(); ++it) {
            const QList<Placed> &placed = it.value();
            for (qsizetype i = 0; i < placed.size(); ++i) {
                for (qsizetype j = i + 1; j < placed.size(); ++j) {
                    if (overlap(placed[i].rect, placed[j].rect))
                        m_faults << QStringLiteral("%1 %2 and %3 %4 overlap")
                                        .arg(placed[i].what, describe(placed[i].rect), placed[j].what, describe(placed[j].rect));
                }
            }
        }
    }

    const relay::frmMain &m_window;
    QHash<QWidget *, QList<Placed>> m_placed;
    QStringList m_faults;
};

} // namespace

// Every text of the window fits its control, and no control covers another's text, in either
// language and at desktop fonts from the default to 20 pt.
class TestTextFits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { m_defaultFont = QApplication::font(); }
    void cleanup() { QApplication::setFont(m_defaultFont); }

    void everyTextFitsAndNothingOverlaps_data()
    {
        QTest::addColumn<Language>("language");
        QTest::addColumn<int>("pointSize"); // 0: the default font
        QTest::addColumn<QString>("family"); // empty: the default font's
        // A Chinese desktop may use its Chinese font for everything, Latin letters too.
        const QString chinese = QStringLiteral("WenQuanYi Micro Hei");
        for (const auto &[language, name] : {std::pair{Language::Chinese, "Chinese"}, std::pair{Language::English, "English"}}) {
            QTest::addRow("%s, default font", name) << language << 0 << QString();
            for (int size : {9, 10, 11, 12, 14, 16, 20})
                QTest::addRow("%s, %d pt", name, size) << language << size << QString();
            for (int size : {9, 12, 16})
                QTest::addRow("%s, %d pt %s", name, size, qPrintable(chinese)) << language << size << chinese;
        }
    }
    void everyTextFitsAndNothingOverlaps()
    {
        QFETCH(Language, language);
        QFETCH(int, pointSize);
        QFETCH(QString, family);
        const relay::InterfaceTexts texts(language);
        QVERIFY(texts.complete());
        if (pointSize > 0) {
            QFont font = m_defaultFont;
            font.setPointSize(pointSize);
            if (!family.isEmpty()) {
                if (!QFontDatabase::families().contains(family))
                    QSKIP("the font is not installed");
                font.setFamilies({family});
            }
            QApplication::setFont(font);
        }
        Console console;
        console.show();
        QTest::qWait(20); // the address label spaces its gap once the window shows
        Checker checker(*console.window);
        checker.check();
        QVERIFY2(checker.faults().isEmpty(), qPrintable(checker.faults().join(QLatin1Char('\n'))));
    }

private:
    QFont m_defaultFont;
};

QTEST_MAIN(TestTextFits)
#include "tst_text_fits.moc"
