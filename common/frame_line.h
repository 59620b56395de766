#pragma once

#include <QByteArray>
#include <QString>

namespace relay {

// Seconds on the monotonic clock (CLOCK_MONOTONIC): the time stamp of every frame line, so that
// the lines of relay-ctl and relay-sim on one machine can be laid side by side.
double monotonicSeconds();

// "01 03 00 01": the bytes as upper-case hex pairs, one space between.
QString spacedHex(const QByteArray &bytes);

// One event on the line as relay-ctl and relay-sim print it: "rx 12.345678 01 03 00 01 00 04 15 C9".
QString frameLine(const char *tag, double seconds, const QString &text);

} // namespace relay
