/*
 * Turns a command's outcome into lines of text or JSON and keeps them clear of the progress text.
 * Whatever prints a line first calls endProgress, which wipes progress still showing, and then
 * goes through printLine. A failed write to standard output is kept in a string shared by every
 * Report, which outputFailure hands back.
 */
#include "ctl/report.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "common/frame_line.h"
#include "common/standard_streams.h"

#include <cstdio>
#include <unistd.h>

namespace relay::ctl {
namespace {

// Keeps the first failure: later ones do not replace it, and failures on standard error are not
// recorded.
QString g_outputFailure;

void printLine(std::FILE *stream, const QString &text)
{
    QString error;
    if (!writeAndFlush(stream, text.toLocal8Bit() + '\n', error) && stream == stdout && g_outputFailure.isEmpty())
        g_outputFailure = error;
}

QString jsonValueText(const QJsonValue &value)
{
    // A lone value is written through a one-element array, the smallest document that holds it.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Cuts off the array's brackets: [85] gives 85, and a string keeps its quotes and escapes.
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

} // namespace

// Joined by hand because a QJsonObject would sort its keys and lose the order of the fields.
QString jsonLine(const JsonFields &fields)
{
    QStringList members;
    for (const auto &[name, value] : fields)
        members << jsonValueText(name) + QStringLiteral(": ") + jsonValueText(value);
    return QLatin1Char('{') + members.join(QStringLiteral(", ")) + QLatin1Char('}');
}

Report::Report(bool json, bool verbose) : m_json(json), m_verbose(verbose), m_terminal(::isatty(STDERR_FILENO) == 1)
{
}

void Report::result(const QString &text, const JsonFields &fields)
{
    endProgress();
    printLine(stdout, m_json ? jsonLine(fields) : text);
}

void Report::error(const QString &text, int exitCode)
{
    endProgress();
    if (m_json)
        printLine(stdout, jsonLine({{QStringLiteral("error"), text}, {QStringLiteral("exit"), exitCode}}));
    else
        printLine(stderr, QStringLiteral("relay-ctl: ") + text);
}

void Report::summary(const QString &text)
{
    if (m_json)
        return;
    endProgress();
    printLine(stdout, text);
}

void Report::warning(const QString &text)
{
    if (m_json)
        return;
    endProgress();
    printLine(stderr, QStringLiteral("relay-ctl: ") + text);
}

void Report::frame(const char *tag, double time, const QString &text)
{
    if (!m_verbose)
        return;
    endProgress();
    printLine(stderr, frameLine(tag, time, text));
}

void Report::progress(const QString &text)
{
    if (!m_terminal || m_json || m_verbose)
        return;
    // Erasing the line first leaves nothing of a longer text before it; without a newline, the
    // cursor stays there for endProgress to wipe.
    std::fprintf(stderr, "\r\033[K%s", text.toLocal8Bit().constData());
    std::fflush(stderr);
    m_progressShown = true;
}

void Report::endProgress()
{
    if (!m_progressShown)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_progressShown = false;
}

QString outputFailure() { return g_outputFailure; }

} // namespace relay::ctl
