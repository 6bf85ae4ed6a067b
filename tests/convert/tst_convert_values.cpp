// The decoders of Access's stored values: dates, currency, decimals, singles, replication ids.

#include "convert/checksum.h"
#include "convert/jetvalues.h"
#include "convert/value.h"

#include <QTest>
#include <QtEndian>

#include <cstring>

using namespace vesk::convert;

// Checks the decoders of stored values against fixed inputs with known results. Dates, texts,
// currency and decimals are table-driven: Qt Test runs the slot ending in _data first, then calls
// its partner once per row, and QFETCH picks the columns up by name and type. Singles, replication
// ids and the type mapping are checked inline. An input the decoder must refuse is written as an
// empty string for dates and as a null string for texts. The slots share no state, so each can run
// alone.
class TestConvertValues : public QObject {
    Q_OBJECT

private slots:
    void dates_data();
    void dates();
    void texts_data();
    void texts();
    void currency_data();
    void currency();
    void decimals_data();
    void decimals();
    void singles();
    void guid();
    void unreadableTypesStop();
};

void TestConvertValues::dates_data() {
    QTest::addColumn<double>("days");
    QTest::addColumn<QString>("iso");
    QTest::newRow("day zero") << 0.0 << "1899-12-30T00:00:00";
    QTest::newRow("noon") << 29952.5 << "1982-01-01T12:00:00";
    QTest::newRow("from the samples") << 27293.0 << "1974-09-21T00:00:00";
    // Before day zero the time still counts forward from midnight: -1.25 is 29 December, 06:00.
    QTest::newRow("before day zero") << -1.25 << "1899-12-29T06:00:00";
    // Fractions of a second round to the nearest second, as Access shows them.
    QTest::newRow("a quarter second down") << 0.5 + 0.25 / 86400.0 << "1899-12-30T12:00:00";
    // Dropping the fraction would give 00:00:01 here, which the row above could not reveal.
    QTest::newRow("a second and a half up") << 1.5 / 86400.0 << "1899-12-30T00:00:02";
    // The fraction is 86399.999 seconds, which rounds to 86400, so the carry must reach the date
    // instead of giving 24:00:00.
    QTest::newRow("rounds up to midnight") << 36526.99999999 << "2000-01-02T00:00:00";
    // The day is -1 (29 December) and the fraction counts forward from it, so rounding up lands on
    // day zero.
    QTest::newRow("rounds up to midnight before day zero") << -1.99999999 << "1899-12-30T00:00:00";
    QTest::newRow("last Access day") << 2958465.0 << "9999-12-31T00:00:00";
    QTest::newRow("last Access second") << 2958465.0 + 86399.0 / 86400.0 << "9999-12-31T23:59:59";
    // 86399.6 seconds round to a full day, and the carry would give year 10000: the range must
    // hold after rounding too.
    QTest::newRow("rounds past Access's last day") << 2958465.0 + 86399.6 / 86400.0 << "";
    QTest::newRow("year 100") << -657434.0 << "0100-01-01T00:00:00";
    // The day decides the range: noon of 0100-01-01 lies below its midnight.
    QTest::newRow("year 100 at noon") << -657434.5 << "0100-01-01T12:00:00";
    QTest::newRow("before year 100") << -657435.0 << "";
    QTest::newRow("past Access's range") << 2958466.0 << "";
    // NaN compares false with every bound, so a plain "below or above the range" test would let it
    // through.
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << "";
}

void TestConvertValues::dates() {
    QFETCH(double, days);
    QFETCH(QString, iso);
    QCOMPARE(jetDateToIso(days), iso);
}

void TestConvertValues::texts_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("text"); // null: refused
    QTest::newRow("plain UTF-16") << QByteArray("H\0o\0l\0a\0", 8) << "Hola";
    // The literal is split because a hex escape takes every hex digit that follows: "\xfeabc"
    // would be read as one escape.
    QTest::newRow("compressed") << QByteArray("\xff\xfe"
                                              "abc")
                                << "abc";
    // A zero byte switches between one and two bytes per character: 'a', switch, D83D DE01
    // (U+1F601), switch back, 'b'. The explicit length keeps the zeros inside the array.
    QTest::newRow("compressed, then two bytes each, then one again") << QByteArray("\xff\xfe"
                                                                                   "a\0\x3d\xd8\x01\xde\0b",
                                                                                   10)
                                                                     << QString::fromUtf8("a😁b");
    QTest::newRow("surrogate pair") << QByteArray("C\0 \0\x3d\xd8\x00\xde \0", 10) << QString::fromUtf8("C 😀 ");
    // An empty value is valid text, not a refusal: "" gives an empty string that is not null.
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("lone high surrogate") << QByteArray("\x3d\xd8"
                                                       "a\0",
                                                       4)
                                         << QString();
    QTest::newRow("lone low surrogate") << QByteArray("\x00\xde", 2) << QString();
    QTest::newRow("odd byte count") << QByteArray("a\0b", 3) << QString();
}

void TestConvertValues::texts() {
    QFETCH(QByteArray, raw);
    QFETCH(QString, text);
    const std::optional<QString> decoded = decodeJetText(raw);
    // isNull, not isEmpty, tells a refusal from the accepted empty text.
    QCOMPARE(decoded.has_value(), !text.isNull());
    if (!decoded)
        return;
    QCOMPARE(*decoded, text);

    // The verification's digest: the stored UTF-16 against the text as SQLite would return it. A reading that
    // turns each half of a pair into '?', as a UCS-2 conversion does, must not agree with the source.
    const std::optional<QByteArray> units = jetTextUnits(raw);
    QVERIFY(units);
    TextDigest source;
    source.addUtf16(*units);
    TextDigest stored;
    stored.addUtf8(decoded->toUtf8());
    QCOMPARE(stored.result(), source.result());
    QString ucs2 = *decoded;
    for (QChar& c : ucs2) {
        if (c.isSurrogate())
            c = QLatin1Char('?');
    }
    TextDigest lossy;
    lossy.addUtf8(ucs2.toUtf8());
    QCOMPARE(lossy.result() == source.result(), ucs2 == *decoded);
}

void TestConvertValues::currency_data() {
    QTest::addColumn<qint64>("tenThousandths");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0.0000";
    QTest::newRow("3.5") << qint64(35000) << "3.5000";
    // The whole part is 0 and carries no sign, so the minus must come from the value itself; the
    // fraction keeps its leading zero.
    QTest::newRow("a cent below zero") << qint64(-100) << "-0.0100";
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "922337203685477.5807";
    // The magnitude of this value does not fit in qint64, so negating it before formatting would
    // overflow.
    QTest::newRow("smallest") << std::numeric_limits<qint64>::min() << "-922337203685477.5808";
}

void TestConvertValues::currency() {
    QFETCH(qint64, tenThousandths);
    QFETCH(QString, text);
    QCOMPARE(currencyToDecimal(tenThousandths), text);
}

void TestConvertValues::decimals_data() {
    QTest::addColumn<QByteArray>("bytes"); // 17 bytes as Access stores them
    QTest::addColumn<int>("scale");
    QTest::addColumn<QString>("text");
    // Builds the stored layout: the sign in byte 0, then the four words at offsets 1, 5, 9 and 13.
    const auto stored = [](bool negative, quint32 w3, quint32 w2, quint32 w1, quint32 w0) {
        QByteArray bytes(17, '\0');
        bytes[0] = negative ? char(0x80) : char(0);
        const quint32 words[4] = {w3, w2, w1, w0}; // most significant first, each little-endian
        for (int i = 0; i < 4; ++i)
            qToLittleEndian(words[i], bytes.data() + 1 + 4 * i);
        return bytes;
    };
    QTest::newRow("one") << stored(false, 0, 0, 0, 1) << 0 << "1";
    QTest::newRow("minus one") << stored(true, 0, 0, 0, 1) << 0 << "-1";
    QTest::newRow("scaled") << stored(false, 0, 0, 0, 1250) << 2 << "12.50";
    // Digits shorter than the scale need zeros in front: 5 at scale 3 is 0.005.
    QTest::newRow("below one") << stored(true, 0, 0, 0, 5) << 3 << "-0.005";
    // The sign bit is set, but zero is written without a minus and still keeps its two decimals.
    QTest::newRow("negative zero") << stored(true, 0, 0, 0, 0) << 2 << "0.00";
    // 2^32 + 7 and 28 nines (the largest Access decimal) need the upper words in their order.
    QTest::newRow("two words") << stored(false, 0, 0, 1, 7) << 0 << "4294967303";
    QTest::newRow("28 digits") << stored(false, 0, 0x204fce5e, 0x3e250261, 0x0fffffff) << 10
                               << "999999999999999999.9999999999";
}

void TestConvertValues::decimals() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, scale);
    QFETCH(QString, text);
    QCOMPARE(decimalToText(reinterpret_cast<const unsigned char*>(bytes.constData()), scale), text);
}

void TestConvertValues::singles() {
    // The decimal Access shows for a Single, not the binary expansion of the float.
    QCOMPARE(singleToDouble(0.1f), 0.1);
    // Plain widening of the float would leave an error near its eighth digit, far more than
    // QCOMPARE's tolerance for doubles.
    QCOMPARE(singleToDouble(444.555f), 444.555);
    QCOMPARE(float(singleToDouble(3.4028235e38f)), 3.4028235e38f);
    QCOMPARE(singleToDouble(-0.0f), -0.0);
}

// The first three groups are stored little-endian, so 33 22 11 00 reads 00112233; the last eight
// bytes keep their order.
void TestConvertValues::guid() {
    const unsigned char bytes[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    QCOMPARE(guidToText(bytes), QStringLiteral("{00112233-4455-6677-8899-AABBCCDDEEFF}"));
}

void TestConvertValues::unreadableTypesStop() {
    QVERIFY(!mapJetType(0x12, 0, 0).readable); // attachments and multi-valued fields
    QVERIFY(!mapJetType(0x13, 0, 0).readable);
    // Eighteen nines stay below the 64-bit limit of about 9.22e18; nineteen would pass it.
    QCOMPARE(mapJetType(0x10, 18, 0).sqliteType, QStringLiteral("INTEGER"));
    QCOMPARE(mapJetType(0x10, 19, 0).sqliteType, QStringLiteral("TEXT")); // may not fit 64 bits
    // Ten digits would fit, but the two decimals rule out an integer column.
    QCOMPARE(mapJetType(0x10, 10, 2).sqliteType, QStringLiteral("TEXT"));
    QCOMPARE(mapJetType(0x05, 0, 0).sqliteType, QStringLiteral("TEXT"));
}

// No application object is created, so a test added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestConvertValues)
#include "tst_convert_values.moc"
