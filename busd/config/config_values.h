#pragma once

#include <QString>

#include <optional>

namespace relay::busd {

// The values relay-busd's configuration takes, read alike in every section.

// A whole decimal number from lowest to highest: digits only, no sign, no leading zero.
std::optional<int> wholeNumber(const QString &text, int lowest, int highest);
// yes, true or on; no, false or off; in any case.
std::optional<bool> yesNo(const QString &text);
// text with its control characters (a NUL, a line end, the C1 controls a terminal obeys) written
// as \xNN: a message that quotes a value is then shown whole, on one line, and as it is.
QString printableText(const QString &text);

} // namespace relay::busd
