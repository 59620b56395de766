#pragma once

#include <QColor>
#include <QString>

class QLabel;
class QWidget;

namespace relay {

// What a screen reader says for each control, and the states the lamps show.

enum class StatusLamp { NotConnected, Waiting, Answered };

QString statusLampName(StatusLamp lamp);          // "状态: 串口未连接"
QString relayLampName(int channel, bool on);      // channel 0 to 3: "通道1 状态: 吸合"
QString relayLampUnreadName(int channel);         // "通道1 状态: 尚未读取"
QString statusLampToolTip(const QString &cause);  // the lamp's tip, with the cause as a second line

namespace RelayColours {
inline const QColor On{0xFF, 0x00, 0x00};  // red: the module answered 0x0055
inline const QColor Off{0x00, 0xC0, 0x00}; // green: any other state word
}

struct WindowControls;

// Gives every control of the window its accessible name.
void nameControls(const WindowControls &controls);

// The keyboard order: top to bottom, left to right, the relay panel channel by channel.
void setKeyboardOrder(const WindowControls &controls);

// A relay lamp's colour and its spoken state together, as a reply set them.
void showRelayLamp(QWidget *lamp, int channel, bool on);
// A lamp before any reply: its colour as the window starts with it, while its name and tip
// say that nothing was read yet.
void showRelayLampUnread(QWidget *lamp, int channel, bool on);

// A counter's value; its spoken name says what it counts.
void showCount(QLabel *counter, const QString &value);

} // namespace relay
