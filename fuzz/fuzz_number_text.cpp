// The number-text rules (byte, whole byte, interval, address), the register-read request
// the four query texts give and the station of the write requests, against a reading of
// the rules written out here: a character walk for the grammar and exact whole arithmetic,
// with the half found by doubling the fraction digits.
//
// Input: up to four texts separated by newlines: station, function, start, quantity. Every
// rule is checked on each of them.

#include "fuzz/fuzz_check.h"
#include "console/number_text.h"
#include "console/request_frame.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Whole = __int128;
constexpr Whole kSaturation = Whole(1) << 62;
constexpr Whole kHuge = Whole(1) << 100; // stands for any whole part past 10^21

struct Number {
    bool negative = false;
    std::string whole;    // as typed
    std::string fraction; // as typed
};

std::optional<Number> modelRead(std::string_view text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && text[begin] == ' ')
        ++begin;
    while (end > begin && text[end - 1] == ' ')
        --end;
    Number number;
    bool afterDot = false;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (i == begin && (c == '+' || c == '-'))
            number.negative = c == '-';
        else if (c >= '0' && c <= '9')
            (afterDot ? number.fraction : number.whole) += c;
        else if (c == '.' && !afterDot)
            afterDot = true;
        else
            return std::nullopt;
    }
    if (number.whole.empty() && number.fraction.empty())
        return std::nullopt;
    return number;
}

Whole wholeValue(const std::string &digits)
{
    Whole value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > Whole(1) << 70)
            return kHuge;
    }
    return value;
}

enum class Part { Zero, BelowHalf, Half, AboveHalf };

// Twice the fraction: a carry out of the first digit means half or more; what is left
// tells exactly half from more.
Part fractionPart(const std::string &digits)
{
    int carry = 0;
    bool restNonZero = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        const int doubled = 2 * (*it - '0') + carry;
        restNonZero |= doubled % 10 != 0;
        carry = doubled / 10;
    }
    if (carry == 0)
        return restNonZero ? Part::BelowHalf : Part::Zero;
    return restNonZero ? Part::AboveHalf : Part::Half;
}

std::int64_t saturated(bool negative, Whole magnitude)
{
    if (magnitude > kSaturation)
        magnitude = kSaturation;
    return std::int64_t(negative ? -magnitude : magnitude);
}

std::int64_t modelFloor(const Number &n)
{
    const bool fractional = fractionPart(n.fraction) != Part::Zero;
    return saturated(n.negative, wholeValue(n.whole) + (n.negative && fractional ? 1 : 0));
}

std::int64_t modelHalfEven(const Number &n)
{
    const Whole whole = wholeValue(n.whole);
    const Part part = fractionPart(n.fraction);
    const bool up = part == Part::AboveHalf || (part == Part::Half && whole % 2 == 1);
    return saturated(n.negative, whole + (up ? 1 : 0));
}

std::optional<std::uint8_t> inRange(std::optional<std::int64_t> value, int low, int high)
{
    if (!value || *value < low || *value > high)
        return std::nullopt;
    return std::uint8_t(*value);
}

bool onlyDigits(const std::string &text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

void checkRules(std::string_view text)
{
    const auto model = modelRead(text);
    const auto read = relay::readDecimal(text);
    FUZZ_CHECK(bool(read) == bool(model), "the same texts are numbers");
    std::optional<std::int64_t> floor, halfEven;
    if (model) {
        FUZZ_CHECK(read->negative() == model->negative, "sign");
        FUZZ_CHECK(onlyDigits(read->wholeDigits()) && onlyDigits(read->fractionDigits()), "digits only");
        FUZZ_CHECK(read->wholeDigits().empty() || read->wholeDigits().front() != '0', "no leading zero");
        FUZZ_CHECK(read->fractionDigits().empty() || read->fractionDigits().back() != '0', "no trailing zero");
        floor = modelFloor(*model);
        halfEven = modelHalfEven(*model);
        FUZZ_CHECK(relay::roundedDown(*read) == *floor, "rounded down");
        FUZZ_CHECK(relay::roundedHalfEven(*read) == *halfEven, "rounded half to even");
    }
    FUZZ_CHECK(relay::byteValue(text) == inRange(halfEven, 0, 255), "byte value");
    FUZZ_CHECK(relay::wholeByteValue(text) == inRange(floor, 0, 255), "whole byte value");
    FUZZ_CHECK(relay::newAddressValue(text) == inRange(floor, 1, 249), "new address");
    const bool intervalAccepted = floor && *floor >= 50 && *floor <= 60000;
    const auto interval = relay::pollingInterval(text);
    FUZZ_CHECK(bool(interval) == intervalAccepted, "interval accepted");
    FUZZ_CHECK(!interval || *interval == *halfEven, "interval value");
}

// The byte a text gives under a rounding rule; 0 when it gives none.
std::uint8_t modelByte(std::string_view text, std::int64_t (*rule)(const Number &))
{
    const auto number = modelRead(text);
    return number ? inRange(rule(*number), 0, 255).value_or(0) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> texts;
    std::size_t from = 0;
    while (texts.size() < 3) {
        const std::size_t newline = input.find('\n', from);
        if (newline == std::string_view::npos)
            break;
        texts.push_back(input.substr(from, newline - from));
        from = newline + 1;
    }
    texts.push_back(input.substr(from));
    for (std::string_view text : texts)
        checkRules(text);

    texts.resize(4);
    const relay::Frame frame = relay::readRegistersFrame(texts[0], texts[1], texts[2], texts[3]);
    const relay::Frame expected{modelByte(texts[0], modelFloor), modelByte(texts[1], modelHalfEven), 0,
                                modelByte(texts[2], modelFloor), 0, modelByte(texts[3], modelFloor), 0, 0};
    FUZZ_CHECK(frame == expected, "register-read request from the texts");
    // Writes take the station rounded half to even.
    const std::uint8_t writeStation = modelByte(texts[0], modelHalfEven);
    FUZZ_CHECK(relay::writeRegisterFrame(texts[0], 0x00, 0x01, 0x00, 0x55)[0] == writeStation, "write station");
    FUZZ_CHECK(relay::writeCoilFrame(texts[0], 0x00, 0x00, 1)[0] == writeStation, "store station");
    return 0;
}
