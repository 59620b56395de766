#pragma once

#include "sim/relay_module.h"

#include <QByteArray>

namespace relay::sim {

// Bytes from hex text ("01 03 00 01"), and back as the upper-case hex a log line shows.
inline Bytes bytesOf(const QByteArray &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

inline QByteArray wire(const Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex(' ').toUpper();
}

} // namespace relay::sim
