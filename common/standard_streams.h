#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace relay {

// Opens each of the descriptors 0 to 2 that is closed on /dev/null. Called first thing in main:
// otherwise the next file or connection opened (the display's) takes the number, and a warning
// meant for standard error goes into it.
void reopenClosedStandardStreams();

// Writes text to stream and flushes it; false, with the system's reason in error, when it did
// not all go (a closed descriptor, /dev/full, a reader gone).
bool writeAndFlush(std::FILE *stream, const QByteArray &text, QString &error);

} // namespace relay
