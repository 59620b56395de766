// What the broker hands relay-busd: a topic under the set filter and a payload, read against a
// plain reading of the rules written out here; and any request of a Modbus TCP client through
// the interlock's write check, which must never read past the request.
//
// Input: the topic, a newline, the payload (which the check also takes as a request's bytes).

#include "busd/mqtt/mqtt_topics.h"
#include "busd/interlock/interlock.h"
#include "fuzz/fuzz_check.h"


#include <string>

namespace {

using relay::busd::ChannelId;
using relay::busd::SetTopic;
using relay::busd::SwitchCommand;

// "1" to "999", no leading zero.
int modelNumber(const std::string &text)
{
    // Three digits at most keep stoi in range. The -1 for a malformed number fails the caller's
    // lower bound of 1, so "01", "1000" and an empty level all count as invalid.
    if (text.empty() || text.size() > 3 || text[0] == '0')
        return -1;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
    }
    return std::stoi(text);
}

std::optional<SwitchCommand> modelCommand(const std::string &payload)
{
    // The limit applies to the payload as received, before trimming: "ON" padded to 65 bytes is
    // refused.
    if (payload.size() > 64)
        return std::nullopt;
    std::string text = fuzz::trim(payload);
    for (char &c : text) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    if (text == "ON")
        return SwitchCommand{SwitchCommand::On, 0};
    if (text == "OFF")
        return SwitchCommand{SwitchCommand::Off, 0};
    if (text.rfind("PULSE ", 0) != 0)
        return std::nullopt;
    // Index 5 is the space inside "PULSE ", so extra spaces are skipped too: "PULSE   500" leaves
    // at on 8 and digits as "500".
    std::size_t at = 5;
    while (at < text.size() && text[at] == ' ')
        ++at;
    const std::string digits = text.substr(at);
    // Seven digits are enough for 3600000 and keep stoi from throwing. Leading zeros count towards
    // them: "0000500" is 500 ms, "00000500" is refused. Signs and units fail the digit test.
    if (digits.empty() || digits.size() > 7 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int ms = std::stoi(digits);
    if (ms < 1 || ms > 3600000)
        return std::nullopt;
    return SwitchCommand{SwitchCommand::Pulse, ms};
}

// Reports a line that is up with stations 1 and 2, and fails each switch at once through its
// callback.
class NoBus : public relay::busd::RelayControl
{
public:
    QList<int> stations() const override { return {1, 2}; }
    void switchChannel(int, int, bool, std::function<void(bool)> done) override { done(false); }
    bool lineUp() const override { return true; }
};

// Time stands still and callbacks are dropped, so nothing scheduled ever runs.
class StillClock : public relay::busd::Clock
{
public:
    qint64 nowMs() const override { return 100000; }
    TimerId callAfter(qint64, std::function<void()>) override { return 1; }
    void cancel(TimerId) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string topic = input.substr(0, newline);
    // Only the first newline splits the input; later ones stay in the payload. Without one the
    // whole input is the topic and the payload is empty.
    const std::string payload = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    const std::optional<SwitchCommand> command = relay::busd::parseCommand(QByteArray::fromStdString(payload));
    const std::optional<SwitchCommand> expected = modelCommand(payload);
    // Presence is compared first because the next check reads *expected whenever command is set.
    FUZZ_CHECK(command.has_value() == expected.has_value(), "command accepted or refused");
    FUZZ_CHECK(!command || *command == *expected, "command read");

    const relay::busd::Topics topics{"relay", "bus", "homeassistant"};
    // fromUtf8 replaces malformed bytes, so converting back and comparing with the original tells
    // whether the topic was UTF-8.
    const QString topicText = QString::fromUtf8(QByteArray::fromStdString(topic));
    const SetTopic set = relay::busd::parseSetTopic(topics, topicText);
    // A broker hands on UTF-8 topics only: others are not read against the model.
    const bool utf8 = topicText.toUtf8().toStdString() == topic;
    if (utf8 && topic.rfind("relay/bus/", 0) == 0) {
        // Ten is the length of "relay/bus/". For "relay/bus/2/3/set" the rest is "2/3/set", with a
        // = 1 and b = 3; a missing first slash carries npos into b.
        const std::string rest = topic.substr(10);
        const std::size_t a = rest.find('/');
        const std::size_t b = a == std::string::npos ? a : rest.find('/', a + 1);
        const bool shaped = b != std::string::npos && rest.substr(b + 1) == "set";
        FUZZ_CHECK(shaped == (set.kind != SetTopic::NotSet), "set topic recognised");
        if (shaped) {
            // A well-shaped topic with bad numbers must still be recognised, but not as valid:
            // "relay/bus/250/1/set" is one.
            const int station = modelNumber(rest.substr(0, a));
            const int channel = modelNumber(rest.substr(a + 1, b - a - 1));
            const bool valid = station >= 1 && station <= 249 && channel >= 1 && channel <= 4;
            FUZZ_CHECK(valid == (set.kind == SetTopic::Valid), "set topic valid");
            FUZZ_CHECK(!valid || (set.channel == ChannelId{station, channel}), "set topic channel");
        }
    } else if (utf8) {
        FUZZ_CHECK(set.kind == SetTopic::NotSet, "a topic of another tree");
    }

    NoBus bus;
    StillClock clock;
    relay::busd::InterlockConfig interlock;
    // One group on each station NoBus reports: channels 1 and 2 of station 1, channels 3 and 4 of
    // station 2.
    interlock.groups = {{{1, 1}, {1, 2}}, {{2, 3}, {2, 4}}};
    relay::busd::Interlock keeper(bus, clock, interlock);
    const relay::Bytes request(payload.begin(), payload.end());
    const std::optional<quint8> refusal = keeper.checkArrival(request);
    FUZZ_CHECK(!refusal || *refusal == 0x01, "refused with illegal function");
    return 0;
}
