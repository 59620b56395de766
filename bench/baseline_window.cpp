// The baseline for start-up figures: a bare Qt window holding about 60 widgets of the kinds
// the console uses, placed by hand, with no logic behind them.
//   bench-baseline-window [--cjk]     (--cjk: Chinese captions, as the console has)

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include <algorithm>

namespace {

QString caption(bool cjk, const char *latin, int n)
{
    return cjk ? QString::fromUtf8("控件%1").arg(n) : QStringLiteral("%1 %2").arg(QLatin1String(latin)).arg(n);
}

// Places widgets in a row-by-row flow inside the window.
class Flow
{
public:
    template <typename W>
    W *add(W *widget, int width, int height)
    {
        if (m_x + width > 640) {
            m_x = 8;
            m_y += m_rowHeight + 6;
            m_rowHeight = 0;
        }
        widget->setGeometry(m_x, m_y, width, height);
        m_x += width + 6;
        m_rowHeight = std::max(m_rowHeight, height);
        return widget;
    }

private:
    int m_x = 8, m_y = 8, m_rowHeight = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const bool cjk = app.arguments().contains(QStringLiteral("--cjk"));

    QWidget window;
    window.setWindowTitle(cjk ? QString::fromUtf8("基准窗口") : QStringLiteral("baseline window"));
    window.resize(660, 520);
    Flow flow;
    int n = 0;
    for (int i = 0; i < 8; ++i)
        flow.add(new QGroupBox(caption(cjk, "Group", ++n), &window), 150, 40);
    for (int i = 0; i < 15; ++i)
        flow.add(new QLabel(caption(cjk, "Label", ++n), &window), 70, 20);
    for (int i = 0; i < 10; ++i)
        flow.add(new QPushButton(caption(cjk, "Button", ++n), &window), 80, 26);
    for (int i = 0; i < 3; ++i) {
        auto *combo = flow.add(new QComboBox(&window), 90, 22);
        combo->setEditable(true);
        for (int item = 1; item <= 16; ++item)
            combo->addItem(caption(cjk, "Item", item));
    }
    for (int i = 0; i < 9; ++i)
        flow.add(new QLineEdit(caption(cjk, "Text", ++n), &window), 70, 22);
    for (int i = 0; i < 2; ++i)
        flow.add(new QPlainTextEdit(caption(cjk, "Notes", ++n), &window), 300, 80);
    for (int i = 0; i < 4; ++i) {
        auto *image = flow.add(new QLabel(&window), 20, 20);
        image->setAutoFillBackground(true);
    }
    for (int i = 0; i < 3; ++i) {
        auto *line = flow.add(new QFrame(&window), 200, 3);
        line->setFrameShape(QFrame::HLine);
    }
    for (int i = 0; i < 2; ++i)
        flow.add(new QWidget(&window), 40, 40);
    // 56 controls above; the window and a few spare labels bring it to about 60.
    for (int i = 0; i < 4; ++i)
        flow.add(new QLabel(caption(cjk, "Extra", ++n), &window), 70, 20);

    window.show();
    return app.exec();
}
