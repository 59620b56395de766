/*
 * Turns the comma-separated text of serial settings into values and back, and derives from them
 * the pause that ends a received block. parseLineSettings gives each field to a strict parser of
 * its own, and one bad field voids the whole text. What settingsText writes for parsed settings
 * parses to the same values again. Nothing here keeps state or touches a port.
 */
#include "line/line_settings.h"

#include "modbus/line_timing.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace relay {

namespace {

constexpr qint32 MaxBaudRate = 4000000;

std::optional<qint32> parseBaudRate(const QString &text)
{
    // Seven digits are enough for the highest rate and keep the sum below within 32 bits, at most
    // 9999999. Refusing a leading zero also refuses "0", so a parsed rate is at least 1.
    if (text.isEmpty() || text.size() > 7 || text.front() == QLatin1Char('0'))
        return std::nullopt;
    qint32 rate = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        rate = rate * 10 + (c.unicode() - '0');
    }
    if (rate > MaxBaudRate)
        return std::nullopt;
    return rate;
}

std::optional<QSerialPort::Parity> parseParity(const QString &text)
{
    // Only the ASCII letters: some others have one of them as their upper case.
    if (text.size() != 1 || text.front().unicode() > 0x7F)
        return std::nullopt;
    switch (text.front().toUpper().unicode()) {
    case 'N': return QSerialPort::NoParity;
    case 'E': return QSerialPort::EvenParity;
    case 'O': return QSerialPort::OddParity;
    case 'M': return QSerialPort::MarkParity;
    case 'S': return QSerialPort::SpaceParity;
    default: return std::nullopt;
    }
}

// The whole text must match, so "08" and " 8" give nothing.
std::optional<QSerialPort::DataBits> parseDataBits(const QString &text)
{
    if (text == QLatin1String("5")) return QSerialPort::Data5;
    if (text == QLatin1String("6")) return QSerialPort::Data6;
    if (text == QLatin1String("7")) return QSerialPort::Data7;
    if (text == QLatin1String("8")) return QSerialPort::Data8;
    return std::nullopt;
}

std::optional<QSerialPort::StopBits> parseStopBits(const QString &text)
{
    if (text == QLatin1String("1")) return QSerialPort::OneStop;
    if (text == QLatin1String("1.5")) return QSerialPort::OneAndHalfStop;
    if (text == QLatin1String("2")) return QSerialPort::TwoStop;
    return std::nullopt;
}

QChar parityLetter(QSerialPort::Parity parity)
{
    switch (parity) {
    case QSerialPort::EvenParity: return QLatin1Char('E');
    case QSerialPort::OddParity: return QLatin1Char('O');
    case QSerialPort::MarkParity: return QLatin1Char('M');
    case QSerialPort::SpaceParity: return QLatin1Char('S');
    // Takes in NoParity and every value not listed above.
    default: return QLatin1Char('N');
    }
}

QString stopBitsText(QSerialPort::StopBits stopBits)
{
    switch (stopBits) {
    case QSerialPort::OneAndHalfStop: return QStringLiteral("1.5");
    case QSerialPort::TwoStop: return QStringLiteral("2");
    default: return QStringLiteral("1");
    }
}

// In half bits, so that 1.5 stop bits stay whole.
int halfBitsPerCharacter(const LineSettings &settings)
{
    const int parityBits = settings.parity == QSerialPort::NoParity ? 0 : 1;
    const int stopHalfBits = settings.stopBits == QSerialPort::OneAndHalfStop ? 3
                             : settings.stopBits == QSerialPort::TwoStop      ? 4
                                                                              : 2;
    // Start, data and parity bits count double, the stop bits are in halves already. 8 data bits,
    // no parity and 1 stop bit give 2 * (1 + 8 + 0) + 2 = 20, which is 10 bits; 8, even and 1.5
    // give 2 * (1 + 8 + 1) + 3 = 23, which is 11.5.
    return 2 * (1 + int(settings.dataBits) + parityBits) + stopHalfBits;
}

} // namespace

std::optional<LineSettings> parseLineSettings(const QString &text)
{
    // Empty fields are kept, so "9600,,8,1" has four and fails on its parity, while a trailing
    // comma makes five and fails on the count.
    const QStringList fields = text.split(QLatin1Char(','));
    if (fields.size() != 4)
        return std::nullopt;
    const auto baudRate = parseBaudRate(fields[0]);
    const auto parity = parseParity(fields[1]);
    const auto dataBits = parseDataBits(fields[2]);
    const auto stopBits = parseStopBits(fields[3]);
    if (!baudRate || !parity || !dataBits || !stopBits)
        return std::nullopt;
    return LineSettings{*baudRate, *parity, *dataBits, *stopBits};
}

QString settingsText(const LineSettings &settings)
{
    return QStringLiteral("%1,%2,%3,%4")
        .arg(settings.baudRate)
        .arg(parityLetter(settings.parity))
        .arg(int(settings.dataBits))
        .arg(stopBitsText(settings.stopBits));
}

// At 9600,N,8,1 a character has 10 bits but counts as 11, so 3.5 of them last about 4.0 ms; at
// 9600,E,8,2 it has 12 bits, and the time grows to about 4.4 ms.
std::chrono::microseconds quietTime(const LineSettings &settings)
{
    // Modbus counts 11 bits a character whatever the framing; a longer character counts as it is.
    return frameSilence(int(settings.baudRate), std::max(RtuHalfBitsPerCharacter, halfBitsPerCharacter(settings)));
}

} // namespace relay
