/*
 * Strict readers for numbers and yes/no words, which give nothing for text they do not accept, and
 * the escaping that messages use when they quote a value.
 */
#include "busd/config/config_values.h"

#include <QRegularExpression>

namespace relay::busd {

std::optional<int> wholeNumber(const QString &text, int lowest, int highest)
{
    // Ten digits at most keep toLongLong from overflowing: 9999999999 still matches and fails the
    // range check below, while "", "+5" and "007" do not match.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("0|[1-9][0-9]{0,9}")));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    const qlonglong value = text.toLongLong();
    if (value < lowest || value > highest)
        return std::nullopt;
    return int(value);
}

std::optional<bool> yesNo(const QString &text)
{
    const QString word = text.toLower();
    if (word == QLatin1String("yes") || word == QLatin1String("true") || word == QLatin1String("on"))
        return true;
    if (word == QLatin1String("no") || word == QLatin1String("false") || word == QLatin1String("off"))
        return false;
    return std::nullopt;
}

QString printableText(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        // Two hex digits, padded with a zero: a line feed becomes \x0a.
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f))
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

} // namespace relay::busd
