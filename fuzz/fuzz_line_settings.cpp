// The port component's Settings text ("9600,N,8,1"), against a reading of it written out
// here: four comma-separated fields checked as plain ASCII, the text given back with the
// parity letter in upper case, and the quiet time of 3.5 characters at the baud rate.
//
// Input: the text in UTF-8.

#include "fuzz/fuzz_check.h"
#include "line/line_settings.h"

#include <optional>
#include <string>
#include <vector>

namespace {

struct Settings {
    long baud = 0;
    char parity = 'N';
    int dataBits = 8;
    std::string stopBits;
};

std::vector<std::string> fields(const std::string &text)
{
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == ',')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

std::optional<Settings> modelParse(const std::string &text)
{
    const std::vector<std::string> f = fields(text);
    if (f.size() != 4)
        return std::nullopt;
    Settings s;
    const std::string &baud = f[0];
    if (baud.empty() || baud.size() > 7 || baud[0] == '0')
        return std::nullopt;
    for (char c : baud) {
        if (c < '0' || c > '9')
            return std::nullopt;
        s.baud = s.baud * 10 + (c - '0');
    }
    if (s.baud > 4000000)
        return std::nullopt;
    if (f[1].size() != 1 || std::string("NnEeOoMmSs").find(f[1][0]) == std::string::npos)
        return std::nullopt;
    s.parity = char(f[1][0] & ~0x20);
    if (f[2].size() != 1 || f[2][0] < '5' || f[2][0] > '8')
        return std::nullopt;
    s.dataBits = f[2][0] - '0';
    if (f[3] != "1" && f[3] != "1.5" && f[3] != "2")
        return std::nullopt;
    s.stopBits = f[3];
    return s;
}

// 3.5 characters in whole microseconds, rounded up, at least 1750.
long long modelQuietMicros(const Settings &s)
{
    const int stopHalves = s.stopBits == "1" ? 2 : s.stopBits == "1.5" ? 3 : 4;
    const int ownHalfBits = 2 * (1 + s.dataBits + (s.parity == 'N' ? 0 : 1)) + stopHalves;
    const int halfBits = ownHalfBits < 22 ? 22 : ownHalfBits; // never less than 11 bits
    // 3.5 * (halfBits / 2) characters' bits in microseconds = 7e6 * halfBits / (4 * baud).
    const long long numerator = 7000000LL * halfBits, denominator = 4LL * s.baud;
    const long long micros = (numerator + denominator - 1) / denominator;
    return micros < 1750 ? 1750 : micros;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const QString qtext = QString::fromUtf8(text.data(), qsizetype(text.size()));
    // Only texts that survive UTF-8 unchanged are compared character for character.
    if (qtext.toUtf8() != QByteArray(text.data(), qsizetype(text.size())))
        return 0;
    const auto parsed = relay::parseLineSettings(qtext);
    const auto model = modelParse(text);
    FUZZ_CHECK(bool(parsed) == bool(model), "the same texts are settings");
    if (!model)
        return 0;
    std::string expected = text;
    expected[text.find(',') + 1] = model->parity;
    FUZZ_CHECK(relay::settingsText(*parsed).toStdString() == expected, "settings text given back");
    FUZZ_CHECK(parsed->baudRate == model->baud, "baud");
    FUZZ_CHECK(relay::quietTime(*parsed).count() == modelQuietMicros(*model), "quiet time");
    return 0;
}
