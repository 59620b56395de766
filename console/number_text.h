#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// A decimal number as typed: sign, whole digits and fraction digits, kept as text so that
// rounding is exact for any length ("2.5000000000000001" is above a half). Only
// readDecimal makes one, so the digits are always digits and in their short form.
class DecimalText
{
public:
    bool negative() const { return m_negative; }
    const std::string &wholeDigits() const { return m_wholeDigits; }       // no leading zeros; empty for 0
    const std::string &fractionDigits() const { return m_fractionDigits; } // no trailing zeros

private:
    DecimalText(bool negative, std::string_view wholeDigits, std::string_view fractionDigits);
    friend std::optional<DecimalText> readDecimal(std::string_view text);

    bool m_negative;
    std::string m_wholeDigits;
    std::string m_fractionDigits;
};

// Accepts optional surrounding spaces, an optional sign, digits, an optional '.' and
// fraction digits, with at least one digit in all. Hexadecimal, exponent and locale forms
// are not numbers.
std::optional<DecimalText> readDecimal(std::string_view text);

// Whole results saturate at +-kWholeLimit, far outside every range the console checks.
constexpr std::int64_t kWholeLimit = std::int64_t(1) << 62;
std::int64_t roundedDown(const DecimalText &number);
std::int64_t roundedHalfEven(const DecimalText &number);

// The byte value of a text: rounded half to even, 0 to 255.
std::optional<std::uint8_t> byteValue(std::string_view text);
// The whole-number byte value of a text: rounded down, 0 to 255.
std::optional<std::uint8_t> wholeByteValue(std::string_view text);

} // namespace relay
