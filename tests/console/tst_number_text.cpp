/*
 * Checks how typed text becomes a number, from a strict decimal reader through two ways of
 * rounding to the ranges the console accepts. The reader either refuses the text or keeps its sign
 * and digits as text, so rounding stays exact however long the number is. One rounding goes down,
 * the other to the nearest with halves to even, and the byte, interval and address values are
 * tested against one or both of them. Refusal is an empty optional, which the tables write as -1.
 */
#include "console/number_text.h"
#include "console/request_frame.h"

#include <QTest>

#include <type_traits>

using relay::byteValue;
using relay::wholeByteValue;

// Makes std::string known to Qt's meta-type system, through which the table columns pass their
// values. The macro has to stand outside a namespace and ahead of the first use.
Q_DECLARE_METATYPE(std::string)

class TestNumberText : public QObject
{
    Q_OBJECT

    // -1 stands for "no byte".
    static int asInt(std::optional<std::uint8_t> byte) { return byte ? int(*byte) : -1; }

private slots:
    // Both rules are tried on the same text, so each row shows where they part: 2.9 gives 3 by
    // rounding and 2 by rounding down.
    void bothRules_data()
    {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<int>("rounded");   // byte value, half to even
        QTest::addColumn<int>("roundedDown"); // whole-number byte value

        QTest::newRow("plain 7") << std::string("7") << 7 << 7;
        QTest::newRow("spaces around 7") << std::string(" 7 ") << 7 << 7;
        QTest::newRow("many spaces") << std::string("   12   ") << 12 << 12;
        QTest::newRow("plus sign") << std::string("+9") << 9 << 9;
        QTest::newRow("2.5 is a half: even 2") << std::string("2.5") << 2 << 2;
        QTest::newRow("3.5 is a half: even 4") << std::string("3.5") << 4 << 3;
        // A double cannot tell this number from 2.5 and would round it to 2. The expected 3 holds
        // only when the digits themselves are compared.
        QTest::newRow("2.5000000000000001 is above a half") << std::string("2.5000000000000001") << 3 << 2;
        QTest::newRow("2.4999999999999999 is below a half") << std::string("2.4999999999999999") << 2 << 2;
        QTest::newRow("2.50000 trailing zeros still a half") << std::string("2.50000") << 2 << 2;
        QTest::newRow("2.9") << std::string("2.9") << 3 << 2;
        QTest::newRow("1.9") << std::string("1.9") << 2 << 1;
        QTest::newRow("0.5 rounds to 0") << std::string("0.5") << 0 << 0;
        QTest::newRow("leading dot .5") << std::string(".5") << 0 << 0;
        QTest::newRow("trailing dot 5.") << std::string("5.") << 5 << 5;
        QTest::newRow("leading zeros") << std::string("000000000000000000000000042") << 42 << 42;
        QTest::newRow("255.4 top of range") << std::string("255.4") << 255 << 255;
        // The range is checked after rounding. 255 is odd, so the half goes up to 256 and is
        // refused, while rounding down gives 255, which fits.
        QTest::newRow("255.5 rounds up out of range") << std::string("255.5") << -1 << 255;
        QTest::newRow("254.5 rounds to even 254") << std::string("254.5") << 254 << 254;
        QTest::newRow("255.9999 rounds down in range") << std::string("255.9999") << -1 << 255;
        QTest::newRow("256") << std::string("256") << -1 << -1;
        QTest::newRow("-1") << std::string("-1") << -1 << -1;
        // Down means towards minus infinity, not towards zero: -0.5 becomes -1 and is refused.
        // Rounded half to even it becomes 0, which is a byte.
        QTest::newRow("-0.5 rounds to 0, floors to -1") << std::string("-0.5") << 0 << -1;
        QTest::newRow("-0.4 rounds to 0, floors to -1") << std::string("-0.4") << 0 << -1;
        // A minus sign alone does not make a text negative; zero with a sign is still 0 under both
        // rules.
        QTest::newRow("-0 is 0") << std::string("-0") << 0 << 0;
        QTest::newRow("-0.0 is 0") << std::string("-0.0") << 0 << 0;
        QTest::newRow("huge number") << std::string("99999999999999999999999999999999") << -1 << -1;
        QTest::newRow("huge negative") << std::string("-99999999999999999999999999999999.5") << -1 << -1;
        // 400 zeros and a 1 put the number just above 1 and far below the half, and no fixed-size
        // buffer for digits should matter.
        QTest::newRow("long fraction of 1") << std::string("1.") + std::string(400, '0') + "1" << 1 << 1;
        QTest::newRow("empty") << std::string("") << -1 << -1;
        QTest::newRow("only spaces") << std::string("   ") << -1 << -1;
        QTest::newRow("only a dot") << std::string(".") << -1 << -1;
        QTest::newRow("only a sign") << std::string("-") << -1 << -1;
        QTest::newRow("letters") << std::string("abc") << -1 << -1;
        QTest::newRow("digits then letters") << std::string("12x") << -1 << -1;
        // From here on come notations that common conversion functions may accept in whole or in
        // part, such as strtod with 0x10, 1e2 or the "12" of "12x". The reader wants the entire
        // text to be one plain decimal.
        QTest::newRow("hexadecimal") << std::string("0x10") << -1 << -1;
        QTest::newRow("VB hexadecimal") << std::string("&H10") << -1 << -1;
        QTest::newRow("exponent") << std::string("1e2") << -1 << -1;
        QTest::newRow("comma decimal") << std::string("2,5") << -1 << -1;
        QTest::newRow("two dots") << std::string("1.2.3") << -1 << -1;
        QTest::newRow("two signs") << std::string("+-1") << -1 << -1;
        QTest::newRow("space inside") << std::string("1 2") << -1 << -1;
        QTest::newRow("sign then space") << std::string("- 1") << -1 << -1;
        // Blanks around the number are dropped, but a tab is not taken for a blank.
        QTest::newRow("tab is not a space") << std::string("\t7") << -1 << -1;
        QTest::newRow("full-width digit") << std::string("\xEF\xBC\x97") << -1 << -1;
    }
    void bothRules()
    {
        QFETCH(std::string, text);
        QFETCH(int, rounded);
        QFETCH(int, roundedDown);
        QCOMPARE(asInt(byteValue(text)), rounded);
        QCOMPARE(asInt(wholeByteValue(text)), roundedDown);
    }

    // Whatever the rounding functions are given was read from a text: a number with other
    // characters among its digits cannot be built by hand.
    void onlyTheReaderMakesANumber()
    {
        using relay::DecimalText;
        // These are checked while compiling, so a breach stops the build and the slot has nothing
        // to do at run time.
        static_assert(!std::is_default_constructible_v<DecimalText>);
        // Sign, whole digits and fraction digits are the parts a number consists of, so a public
        // constructor taking them would let unchecked text in.
        static_assert(!std::is_constructible_v<DecimalText, bool, std::string, std::string>);
        static_assert(!std::is_constructible_v<DecimalText, bool, std::string_view, std::string_view>);
        // Asked separately because an aggregate could be filled with braces even though the
        // constructor checks above fail for it.
        static_assert(!std::is_aggregate_v<DecimalText>);
        // Copying is allowed, since a copy holds digits that the reader has already accepted.
        static_assert(std::is_copy_constructible_v<DecimalText>);
    }

    void readerKeepsTheShortForm_data()
    {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<bool>("negative");
        QTest::addColumn<std::string>("whole");
        QTest::addColumn<std::string>("fraction");

        // Zeros go from the front of the whole part and the end of the fraction. Those that carry
        // value stay: the last one of 120 and the first one of 05.
        QTest::newRow("leading zeros go") << std::string(" -000120.0500 ") << true << std::string("120")
                                          << std::string("05");
        // Zero has no digits left on either side, so code that uses the parts must take an empty
        // whole part as 0.
        QTest::newRow("zero is empty digits") << std::string("+0.000") << false << std::string() << std::string();
        QTest::newRow("fraction only") << std::string(".25") << false << std::string() << std::string("25");
    }
    void readerKeepsTheShortForm()
    {
        QFETCH(std::string, text);
        QFETCH(bool, negative);
        QFETCH(std::string, whole);
        QFETCH(std::string, fraction);
        const auto number = relay::readDecimal(text);
        // Ends the test when the text was refused, since the lines below may not look into an
        // empty optional.
        QVERIFY(number);
        QCOMPARE(number->negative(), negative);
        QCOMPARE(number->wholeDigits(), whole);
        QCOMPARE(number->fractionDigits(), fraction);
    }

    // Exact up to the limit, whatever the number of digits; the limit beyond it.
    void wholeResults_data()
    {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<qint64>("down");
        QTest::addColumn<qint64>("halfEven");

        const qint64 limit = relay::kWholeLimit;
        // The limit has 19 digits too, so the number of digits cannot settle whether a value is
        // within it.
        QTest::newRow("19 digits below the limit") << std::string("-2222222222222222222") << qint64(-2222222222222222222)
                                                   << qint64(-2222222222222222222);
        QTest::newRow("one below the limit") << std::string("4611686018427387903") << limit - 1 << limit - 1;
        // The whole part is odd, so the half goes up to the even neighbour, which is the limit
        // itself. Rounded down it stays one below.
        QTest::newRow("a half above one below") << std::string("4611686018427387903.5") << limit - 1 << limit;
        QTest::newRow("the limit") << std::string("4611686018427387904") << limit << limit;
        // Beyond the limit the result stops there and keeps its sign, so a caller sees a large
        // value of the right sign and not one that has wrapped round.
        QTest::newRow("one past the limit") << std::string("-4611686018427387905") << -limit << -limit;
        // Zeros in front must not count towards the size: the value is 12.5, and both rules give
        // 12.
        QTest::newRow("leading zeros do not count") << std::string("000000000000000000000012.5") << qint64(12)
                                                    << qint64(12);
        QTest::newRow("40 digits") << std::string(40, '9') << limit << limit;
    }
    void wholeResults()
    {
        QFETCH(std::string, text);
        QFETCH(qint64, down);
        QFETCH(qint64, halfEven);
        const auto number = relay::readDecimal(text);
        QVERIFY(number);
        QCOMPARE(qint64(relay::roundedDown(*number)), down);
        QCOMPARE(qint64(relay::roundedHalfEven(*number)), halfEven);
    }

    // Two rules work together: the part rounded down must lie in 50 to 60000, and the value
    // returned is rounded half to even.
    void pollingInterval_data()
    {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<int>("interval"); // -1: refused

        QTest::newRow("50 lowest") << std::string("50") << 50;
        QTest::newRow("60000 highest") << std::string("60000") << 60000;
        QTest::newRow("49") << std::string("49") << -1;
        // Rounded to the nearest this would be 50, but the range is tested on the whole part, 49,
        // so it is refused.
        QTest::newRow("49.9 whole part below 50") << std::string("49.9") << -1;
        QTest::newRow("60001") << std::string("60001") << -1;
        QTest::newRow("50.5 half to even 50") << std::string("50.5") << 50;
        QTest::newRow("51.5 half to even 52") << std::string("51.5") << 52;
        // The same order lets the result exceed the range by one: 60000 passes the test, then .7
        // rounds up to 60001. Code using the interval must allow for that.
        QTest::newRow("60000.7 passes as 60000, gives 60001") << std::string("60000.7") << 60001;
        QTest::newRow("1e6 exponent") << std::string("1e6") << -1;
        QTest::newRow("abc") << std::string("abc") << -1;
        QTest::newRow("empty") << std::string("") << -1;
        QTest::newRow("huge") << std::string(200, '9') << -1;
        QTest::newRow("negative") << std::string("-1000") << -1;
        QTest::newRow("spaces around 1000") << std::string(" 1000 ") << 1000;
    }
    void pollingInterval()
    {
        QFETCH(std::string, text);
        QFETCH(int, interval);
        // -1 can stand for a refusal because accepted intervals start at 50.
        QCOMPARE(relay::pollingInterval(text).value_or(-1), interval);
    }

    // New addresses run from 1 to 249 and are rounded down before the range is tested, so 249.9
    // still passes as 249 while 0.5 becomes 0 and is refused.
    void newAddress_data()
    {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<int>("address"); // -1: refused

        QTest::newRow("1") << std::string("1") << 1;
        QTest::newRow("249") << std::string("249") << 249;
        QTest::newRow("249.9 rounds down to 249") << std::string("249.9") << 249;
        QTest::newRow("1.7 rounds down to 1") << std::string("1.7") << 1;
        QTest::newRow("250") << std::string("250") << -1;
        QTest::newRow("0") << std::string("0") << -1;
        QTest::newRow("0.5") << std::string("0.5") << -1;
        QTest::newRow("-3") << std::string("-3") << -1;
        QTest::newRow("abc") << std::string("abc") << -1;
        QTest::newRow("empty") << std::string("") << -1;
    }
    void newAddress()
    {
        QFETCH(std::string, text);
        QFETCH(int, address);
        // asInt turns a refusal into -1, which no byte can equal, so a refused text cannot be
        // mistaken for address 0.
        QCOMPARE(asInt(relay::newAddressValue(text)), address);
    }
};

// Runs without an application object, as the conversions tested here need none.
QTEST_APPLESS_MAIN(TestNumberText)
#include "tst_number_text.moc"
