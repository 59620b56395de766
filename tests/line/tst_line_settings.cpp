/*
 * Checks the parser of "baud,parity,data,stop" text and the quiet time worked out from its result.
 * For a good row, accepts() parses the text, turns the settings back into text and compares both
 * that and the quiet time in microseconds; for a bad row, refuses() needs an empty result. Qt Test
 * runs each function once per row of the _data function that shares its name.
 */
#include "line/line_settings.h"

#include <QTest>

using namespace relay;

class TestLineSettings : public QObject
{
    Q_OBJECT

private slots:
    void accepts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("inForce");
        QTest::addColumn<qlonglong>("quietMicros");

        // 3.5 characters of 11 bits at 9600 baud: 4010.4 us, rounded up, whatever the framing.
        QTest::newRow("9600,N,8,1") << "9600,N,8,1" << "9600,N,8,1" << 4011LL;
        QTest::newRow("19200,N,8,1") << "19200,N,8,1" << "19200,N,8,1" << 2006LL;
        QTest::newRow("4800,N,8,1") << "4800,N,8,1" << "4800,N,8,1" << 8021LL;
        QTest::newRow("parity: still 11 bits") << "9600,E,8,1" << "9600,E,8,1" << 4011LL;
        // Start, eight data and 1.5 stop bits make 10.5, which still counts as 11.
        QTest::newRow("one and a half stop bits") << "9600,N,8,1.5" << "9600,N,8,1.5" << 4011LL;
        QTest::newRow("7 data, odd, 2 stop") << "4800,O,7,2" << "4800,O,7,2" << 8021LL;
        // 1 start + 8 data + 1 parity + 2 stop = 12 bits; 42 bit times at 9600 baud are exactly
        // 4375 us.
        QTest::newRow("a 12-bit character counts as it is") << "9600,E,8,2" << "9600,E,8,2" << 4375LL;
        QTest::newRow("lower-case parity") << "9600,m,8,1" << "9600,M,8,1" << 4011LL;
        // The frame has 8 bits, which would give 11667 us; counted as 11 it gives 16041.7, rounded
        // up.
        QTest::newRow("a short character still counts 11 bits") << "2400,S,5,1" << "2400,S,5,1" << 16042LL;
        // By length alone this would be 38.5 / 115200 s, about 335 us.
        QTest::newRow("fast line keeps the 1.75 ms floor") << "115200,N,8,1" << "115200,N,8,1" << 1750LL;
    }
    void accepts()
    {
        QFETCH(QString, text);
        QFETCH(QString, inForce);
        QFETCH(qlonglong, quietMicros);

        const auto settings = parseLineSettings(text);
        // QVERIFY returns from the function on failure, so the dereferences below are reached only
        // with a value.
        QVERIFY(settings);
        QCOMPARE(settingsText(*settings), inForce);
        QCOMPARE(qlonglong(quietTime(*settings).count()), quietMicros);
    }

    void refuses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("baud only") << "9600";
        QTest::newRow("three fields") << "9600,N,8";
        // The trailing comma alone makes a fifth, empty field.
        QTest::newRow("five fields") << "9600,N,8,1,";
        QTest::newRow("space before a field") << "9600, N,8,1";
        QTest::newRow("space after baud") << "9600 ,N,8,1";
        QTest::newRow("unknown parity") << "9600,X,8,1";
        QTest::newRow("two parity letters") << "9600,NE,8,1";
        QTest::newRow("nine data bits") << "9600,N,9,1";
        QTest::newRow("four data bits") << "9600,N,4,1";
        QTest::newRow("three stop bits") << "9600,N,8,3";
        QTest::newRow("zero baud") << "0,N,8,1";
        QTest::newRow("leading zero baud") << "09600,N,8,1";
        QTest::newRow("signed baud") << "+9600,N,8,1";
        QTest::newRow("text baud") << "fast,N,8,1";
        QTest::newRow("baud beyond 4000000") << "4000001,N,8,1";
        QTest::newRow("semicolons") << "9600;N;8;1";
        // Letters whose upper case is a parity letter are not one themselves.
        QTest::newRow("long s") << QString::fromUtf8("9600,\u017F,8,1");
        QTest::newRow("full-width N") << QString::fromUtf8("9600,\uFF2E,8,1");
    }
    void refuses()
    {
        QFETCH(QString, text);
        QVERIFY(!parseLineSettings(text));
    }
};

QTEST_GUILESS_MAIN(TestLineSettings)
#include "tst_line_settings.moc"
