/*
 * Feeds typed replies to readLeadingNumber and checks the number read from their start. One table
 * holds replies that yield a number, with 0 for those that start with none; the other holds
 * numbers a double cannot hold, which must yield an empty optional. The two outcomes must stay
 * distinct, or a caller could take an impossible number for 0.
 */
#include "ui/leadingnumber.h"

#include <QTest>

#include <cmath>

using vesk::ui::readLeadingNumber;

class TestLeadingNumber : public QObject {
    Q_OBJECT

private slots:
    void reads_data();
    void reads();
    void outOfRange_data();
    void outOfRange();
};

void TestLeadingNumber::reads_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<double>("number");
    QTest::newRow("whole") << "57" << 57.0;
    QTest::newRow("trailing letters") << "12abc" << 12.0;
    QTest::newRow("letters only") << "abc" << 0.0;
    QTest::newRow("blanks only") << "   " << 0.0;
    // Blanks are skipped, not treated as an end, so the digits on both sides join into 12. Tab and
    // line feed act the same, but a carriage return stops the reading.
    QTest::newRow("blank inside") << "1 2" << 12.0;
    QTest::newRow("tab and line feed inside") << "\t1\n2 3" << 123.0;
    QTest::newRow("carriage return stops") << "1\r2" << 1.0;
    QTest::newRow("minus") << "-4" << -4.0;
    QTest::newRow("plus") << "+4" << 4.0;
    QTest::newRow("blank after sign") << "- 4" << -4.0;
    QTest::newRow("sign alone") << "-" << 0.0;
    QTest::newRow("point") << "12.5" << 12.5;
    QTest::newRow("leading point") << ".5" << 0.5;
    QTest::newRow("second point stops") << "1.2.3" << 1.2;
    QTest::newRow("comma stops") << "12,5" << 12.0;
    QTest::newRow("exponent") << "1e3" << 1000.0;
    // An exponent letter with no digits after it is left out and the 12 before it still counts.
    QTest::newRow("exponent without digits") << "12e" << 12.0;
    QTest::newRow("negative exponent") << "25E-1" << 2.5;
    // Base 16: 1 * 16 + 15 = 31.
    QTest::newRow("hexadecimal") << "&H1F" << 31.0;
    QTest::newRow("hexadecimal lower case") << "&hff" << 255.0;
    QTest::newRow("hexadecimal stops") << "&H1G" << 1.0;
    QTest::newRow("octal") << "&O17" << 15.0;
    // 8 is no octal digit, so only the 7 is read.
    QTest::newRow("octal stops at 8") << "&o78" << 7.0;
    QTest::newRow("prefix alone") << "&H" << 0.0;
    QTest::newRow("ampersand only") << "&" << 0.0;
    QTest::newRow("non-ASCII digits") << QString::fromUtf8("\u0661\u0662") << 0.0;
    QTest::newRow("fullwidth digits") << QString::fromUtf8("\uff11") << 0.0;
    // Length alone is no reason to refuse: 401 digits, but the value is 7.
    QTest::newRow("long digits") << QString(400, u'0') + QStringLiteral("7") << 7.0;
}

void TestLeadingNumber::reads() {
    QFETCH(QString, reply);
    QFETCH(double, number);
    const std::optional<double> read = readLeadingNumber(reply);
    // Must come before the dereference below, which is undefined on an empty optional; QVERIFY
    // leaves the function when it fails.
    QVERIFY(read.has_value());
    QCOMPARE(*read, number);
}

void TestLeadingNumber::outOfRange_data() {
    QTest::addColumn<QString>("reply");
    QTest::newRow("huge exponent") << "1e400";
    // Below the smallest positive double, about 4.9e-324; it must be refused, not rounded to 0.
    QTest::newRow("tiny exponent") << "1e-400";
    QTest::newRow("310 digits") << QStringLiteral("1") + QString(310, u'0');
    // 300 digits of F come to nearly 2^1200, while doubles end just under 2^1024.
    QTest::newRow("huge hexadecimal") << QStringLiteral("&H") + QString(300, u'F');
}

void TestLeadingNumber::outOfRange() {
    QFETCH(QString, reply);
    QCOMPARE(readLeadingNumber(reply), std::nullopt);
}

QTEST_APPLESS_MAIN(TestLeadingNumber)
#include "tst_leadingnumber.moc"
