/*
 * Turns typed decimal text into bytes without floating point. readDecimal checks the form and
 * strips needless zeros, roundedDown or roundedHalfEven makes a saturated 64-bit integer of the
 * result, and the byte functions apply the range 0 to 255 last. The rounding steps rely on the
 * stripped form: an empty fraction means exactly none.
 */
#include "console/number_text.h"

namespace relay {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimSpaces(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

std::string_view takeDigits(std::string_view &text)
{
    std::size_t n = 0;
    while (n < text.size() && isDigit(text[n]))
        ++n;
    std::string_view digits = text.substr(0, n);
    text.remove_prefix(n);
    return digits;
}

// Exact below the limit, the limit from there on; never past it, so never overflowing.
std::int64_t wholeMagnitude(const std::string &digits)
{
    std::int64_t value = 0;
    for (char c : digits) {
        const int digit = c - '0';
        // This is value * 10 + digit > kWholeLimit rearranged, so that the test itself cannot
        // overflow.
        if (value > (kWholeLimit - digit) / 10)
            return kWholeLimit;
        value = value * 10 + digit;
    }
    return value;
}

enum class FractionSize { Zero, BelowHalf, Half, AboveHalf };

FractionSize fractionSize(const std::string &fraction)
{
    if (fraction.empty())
        return FractionSize::Zero;
    if (fraction[0] != '5')
        return fraction[0] < '5' ? FractionSize::BelowHalf : FractionSize::AboveHalf;
    // Trailing zeros are stripped, so anything after the 5 makes it more than a half.
    return fraction.size() == 1 ? FractionSize::Half : FractionSize::AboveHalf;
}

std::int64_t signedValue(bool negative, std::int64_t magnitude)
{
    // Rounding may have added 1 to a magnitude already at the limit.
    if (magnitude > kWholeLimit)
        magnitude = kWholeLimit;
    return negative ? -magnitude : magnitude;
}

std::optional<std::uint8_t> asByte(std::int64_t value)
{
    if (value < 0 || value > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

} // namespace

DecimalText::DecimalText(bool negative, std::string_view wholeDigits, std::string_view fractionDigits)
    : m_negative(negative), m_wholeDigits(wholeDigits), m_fractionDigits(fractionDigits)
{
}

std::optional<DecimalText> readDecimal(std::string_view text)
{
    text = trimSpaces(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::string_view whole = takeDigits(text);
    std::string_view fraction;
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        fraction = takeDigits(text);
    }
    // Text left over means a character out of place, as in "1e3" or "1 2". A lone "." has no digit
    // and is refused, while "5." and ".5" pass.
    if (!text.empty() || (whole.empty() && fraction.empty()))
        return std::nullopt;

    // "007.50" becomes "7" and "5"; "0.0" leaves both parts empty, which reads as 0.
    while (!whole.empty() && whole.front() == '0')
        whole.remove_prefix(1);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.remove_suffix(1);
    return DecimalText(negative, whole, fraction);
}

std::int64_t roundedDown(const DecimalText &number)
{
    std::int64_t magnitude = wholeMagnitude(number.wholeDigits());
    // Down means towards minus infinity: -2.3 has magnitude 3 and gives -3, while 2.7 stays 2.
    if (number.negative() && !number.fractionDigits().empty())
        ++magnitude;
    return signedValue(number.negative(), magnitude);
}

std::int64_t roundedHalfEven(const DecimalText &number)
{
    std::int64_t magnitude = wholeMagnitude(number.wholeDigits());
    const FractionSize size = fractionSize(number.fractionDigits());
    // An exact half goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The sign is applied
    // afterwards, so -2.5 gives -2.
    const bool odd = magnitude % 2 == 1;
    if (size == FractionSize::AboveHalf || (size == FractionSize::Half && odd))
        ++magnitude;
    return signedValue(number.negative(), magnitude);
}

std::optional<std::uint8_t> byteValue(std::string_view text)
{
    const auto number = readDecimal(text);
    if (!number)
        return std::nullopt;
    // The range is checked after rounding: "255.5" becomes 256 and is refused, "-0.5" becomes 0
    // and passes.
    return asByte(roundedHalfEven(*number));
}

std::optional<std::uint8_t> wholeByteValue(std::string_view text)
{
    const auto number = readDecimal(text);
    if (!number)
        return std::nullopt;
    // Here "255.9" gives 255, but "-0.5" becomes -1 and is refused.
    return asByte(roundedDown(*number));
}

} // namespace relay
