/*
 * Checks how a client code passes between a number, the text of a criterion, a QVariant and the
 * text shown. QtTest runs each slot that has a _data partner once per row of the table that
 * partner fills. criterion() builds a criterion and reads it back, while parse() only checks which
 * spellings are accepted or refused.
 */
#include "data/code.h"

#include <QLocale>
#include <QTest>

#include <limits>

using namespace vesk::data;

class TestCode : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void criterion_data();
    void criterion();
    void text_data();
    void text();
    void parse_data();
    void parse();
    void valueKeepsTheNumber();
};

// Nothing here sets the locale, it is only checked: when the check fails, QtTest runs none of the
// other slots, so they cannot pass under a decimal point and prove nothing.
void TestCode::initTestCase() {
    // The whole file runs under a Spanish locale (decimal comma, digit grouping).
    QCOMPARE(QLocale().decimalPoint(), QStringLiteral(","));
}

void TestCode::criterion_data() {
    QTest::addColumn<double>("code");
    QTest::addColumn<QString>("criterion");
    QTest::newRow("whole") << 123.0 << "clicod = 123";
    QTest::newRow("fraction") << 12.5 << "clicod = 12.5";
    QTest::newRow("negative") << -4.0 << "clicod = -4";
    QTest::newRow("zero") << 0.0 << "clicod = 0";
    // -0.0 compares equal to 0.0, so the reading back still passes although the sign is gone.
    QTest::newRow("negative zero") << -0.0 << "clicod = 0";
    QTest::newRow("no grouping") << 1234567.0 << "clicod = 1234567";
    QTest::newRow("shortest fraction") << 0.1 << "clicod = 0.1";
    // Beyond a 64-bit integer (about 9.2e18), so these digits cannot come from a cast to
    // qlonglong.
    QTest::newRow("large, no exponent") << 1e20 << "clicod = 100000000000000000000";
    QTest::newRow("small, no exponent") << 0.00001 << "clicod = 0.00001";
}

void TestCode::criterion() {
    QFETCH(double, code);
    QFETCH(QString, criterion);
    QCOMPARE(codeCriterion(code), criterion);
    // Whatever the criterion says, the data layer reads the same number back.
    QCOMPARE(parseCodeCriterion(criterion), std::optional<double>(code));
}

void TestCode::text_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("integer") << QVariant(qlonglong(1234567)) << "1234567";
    QTest::newRow("whole real") << QVariant(57.0) << "57";
    QTest::newRow("real") << QVariant(12.5) << "12.5";
    // 2^53 + 1 has no exact double: passed through one, it would show as 9007199254740992.
    QTest::newRow("beyond 2^53") << QVariant(qlonglong(9007199254740993)) << "9007199254740993";
    QTest::newRow("text") << QVariant(QStringLiteral("A-12")) << "A-12";
    QTest::newRow("null") << QVariant() << "";
}

void TestCode::text() {
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);
    QCOMPARE(codeText(stored), shown);
}

void TestCode::parse_data() {
    QTest::addColumn<QString>("criterion");
    QTest::addColumn<bool>("understood");
    QTest::newRow("as built") << "clicod = 57" << true;
    QTest::newRow("field in any case") << "CLICOD = 57" << true;
    QTest::newRow("tight") << "clicod=57" << true;
    QTest::newRow("empty code") << "clicod = " << false;
    QTest::newRow("other field") << "clinom = 57" << false;
    QTest::newRow("quoted") << "clicod = '57'" << false;
    QTest::newRow("trailing SQL") << "clicod = 57 OR 1=1" << false;
    QTest::newRow("other operator") << "clicod > 57" << false;
    // Refused although it is a valid number; the texts expected in criterion_data() hold no
    // exponent either.
    QTest::newRow("exponent") << "clicod = 1e5" << false;
    QTest::newRow("lone point") << "clicod = ." << false;
}

void TestCode::parse() {
    QFETCH(QString, criterion);
    QFETCH(bool, understood);
    QCOMPARE(parseCodeCriterion(criterion).has_value(), understood);
}

void TestCode::valueKeepsTheNumber() {
    QCOMPARE(codeValue(12.0).typeId(), QMetaType::LongLong);
    QCOMPARE(codeValue(12.0).toLongLong(), 12);
    QCOMPARE(codeValue(12.5).typeId(), QMetaType::Double);
    QCOMPARE(codeValue(12.5).toDouble(), 12.5);
    // Whole, yet far beyond a 64-bit integer: the number must survive all the same.
    QCOMPARE(codeValue(1e300).toDouble(), 1e300);
}

QTEST_GUILESS_MAIN(TestCode)
#include "tst_code.moc"
