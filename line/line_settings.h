#pragma once

#include <QSerialPort>
#include <QString>

#include <chrono>
#include <optional>

namespace relay {

// The line settings of the port component's Settings text, "9600,N,8,1".
struct LineSettings
{
    qint32 baudRate = 9600;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
};

// "baud,parity,data,stop": baud 1 to 4000000 in decimal without sign or leading zero,
// parity N, E, O, M or S (either case), data bits 5 to 8, stop bits 1, 1.5 or 2.
// No spaces. Anything else gives nothing.
std::optional<LineSettings> parseLineSettings(const QString &text);

// The text of the settings, parity in upper case: "9600,N,8,1".
QString settingsText(const LineSettings &settings);

// How long the line must stay quiet before a received block counts as whole: 3.5 characters of
// 11 bits (or of the settings' own character when it is longer) at the baud rate, and never
// less than 1.75 ms, the floor Modbus RTU sets for fast lines.
std::chrono::microseconds quietTime(const LineSettings &settings);

} // namespace relay
