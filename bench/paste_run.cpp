// Pastes long texts without a space into the console's text boxes and times how long the
// window takes to answer again: the paste, the layout and the repaint it causes.
// Beside it, the same paste into a receive box as it was before long runs wrapped anywhere.
//   bench-paste [--sizes-kib 256,1024] [--before-kib 64,128,256]

#include "port/qserial_comm.h"
#include "ui/frm_main.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

QList<int> sizesOption(const QStringList &arguments, const char *name, const QList<int> &fallback)
{
    const int at = int(arguments.indexOf(QLatin1String(name)));
    if (at < 0)
        return fallback;
    QList<int> sizes;
    for (const QString &part : arguments.value(at + 1).split(QLatin1Char(',')))
        sizes << part.toInt();
    return sizes;
}

QString runWithoutSpace(int kib)
{
    QString text(kib * 1024, QLatin1Char('0'));
    for (int i = 0; i < text.size(); ++i)
        text[i] = QLatin1Char(char('0' + i % 10));
    return text;
}

// Milliseconds from Ctrl+V until the event loop is idle and the window repainted.
qint64 timePaste(QWidget *box, QWidget *window)
{
    box->setFocus();
    QElapsedTimer timer;
    timer.start();
    QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
    QCoreApplication::processEvents();
    window->repaint();
    QCoreApplication::processEvents();
    return timer.elapsed();
}

void clear(QWidget *box)
{
    if (auto *line = qobject_cast<QLineEdit *>(box))
        line->clear();
    else if (auto *plain = qobject_cast<QPlainTextEdit *>(box))
        plain->clear();
    QCoreApplication::processEvents();
}

qsizetype lengthOf(QWidget *box)
{
    if (auto *line = qobject_cast<QLineEdit *>(box))
        return line->text().size();
    return static_cast<QPlainTextEdit *>(box)->toPlainText().size();
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QList<int> sizes = sizesOption(arguments, "--sizes-kib", {256, 1024});
    const QList<int> beforeSizes = sizesOption(arguments, "--before-kib", {64, 128, 256});

    QTemporaryDir folder; // no comm.set: the port stays closed
    relay::frmMain window(new relay::QSerialComm(folder.path()), nullptr, folder.path());
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;

    std::printf("| box | KiB pasted | ms until the window answers | characters kept |\n|---|---|---|---|\n");
    for (const char *name : {"txtState", "txtCommand", "txtStationID", "txtTimerSet", "txtSetID(1)", "Combo2"}) {
        QWidget *box = window.findChild<QWidget *>(QLatin1String(name));
        if (auto *combo = qobject_cast<QComboBox *>(box))
            box = combo->lineEdit(); // keeps Qt's limit of 32767 characters
        for (int kib : sizes) {
            clear(box);
            QApplication::clipboard()->setText(runWithoutSpace(kib));
            const qint64 ms = timePaste(box, &window);
            std::printf("| %s | %d | %lld | %lld |\n", name, kib, ms, qlonglong(lengthOf(box)));
            std::fflush(stdout);
        }
    }

    // The receive box as it was: word-boundary wrapping whatever the text.
    QWidget bare;
    bare.resize(window.size());
    auto *old = new QPlainTextEdit(&bare);
    old->setGeometry(window.findChild<QWidget *>(QStringLiteral("txtState"))->geometry());
    old->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    bare.show();
    if (!QTest::qWaitForWindowExposed(&bare))
        return 1;
    for (int kib : beforeSizes) {
        QApplication::clipboard()->setText(runWithoutSpace(kib));
        const qint64 ms = timePaste(old, &bare);
        std::printf("| word-boundary wrapping (before) | %d | %lld | %lld |\n", kib, ms, qlonglong(lengthOf(old)));
        std::fflush(stdout);
        clear(old);
    }
    return 0;
}
