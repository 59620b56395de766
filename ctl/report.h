#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <utility>
#include <vector>

namespace relay::ctl {

// Fields of one JSON result, in the order they are printed.
using JsonFields = std::vector<std::pair<QString, QJsonValue>>;

// {"channel": 2, "state": "on", "value": 85}
QString jsonLine(const JsonFields &fields);

// Where relay-ctl's words go: results on standard output, as text or one JSON object a line;
// errors on standard error (as JSON on standard output with --json); frames and progress on
// standard error. Every line is flushed at once, so a script sees it as it happens.
class Report
{
public:
    Report(bool json, bool verbose);

    bool json() const { return m_json; }

    void result(const QString &text, const JsonFields &fields);
    void error(const QString &text, int exitCode);
    void summary(const QString &text);              // on standard output, text mode only
    void warning(const QString &text);              // text mode only
    void frame(const char *tag, double time, const QString &text);
    void progress(const QString &text);             // on a terminal only, rewritten in place

private:
    void endProgress();

    bool m_json;
    bool m_verbose;
    bool m_progressShown = false;
    bool m_terminal;
};

// Why a line of the results could not be written to standard output; empty when all went.
QString outputFailure();

} // namespace relay::ctl
