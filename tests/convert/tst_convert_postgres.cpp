// vesk-importar into the tests' PostgreSQL server: the Access samples against what mdb-export prints, an SQLite
// store opened by the program afterwards, the refusal to touch existing objects, nothing left by a run that is
// stopped or loses its server, and values at the limits of their types.

#include "convert/accessrows.h"
#include "convert/jetvalues.h"
#include "convert/pgdestination.h"
#include "data/names.h"
#include "data/sqlite/kit.h"
#include "tests/convert/convertsupport.h"
#include "tests/postgres/pgfixture.h"
#include "tests/session.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#ifndef _WIN32
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

using namespace vesk;
using namespace vesk::convert;
using vesk::test::Cell;
using vesk::test::parseCsv;
using vesk::test::Run;
using vesk::test::run;

// Lets a Value travel inside a QVariant, which the Value column of valuesAtTheirLimits_data and
// its QFETCH need.
Q_DECLARE_METATYPE(vesk::convert::Value)

namespace {

const QString samples = QStringLiteral(VESK_JET_SAMPLES);

// Runs the real program as a child process, so exit code, summary and error text are tested as a
// user meets them. The tests built on MemorySource call convertIntoServer in this process instead.
Run importer(const QStringList& arguments) {
    return run(QStringLiteral(VESK_IMPORTAR), arguments);
}

// The relations of the connection's first schema (or only its tables and views), by name.
QString relations(const QString& store, bool tablesAndViews = false) {
    // Without the filter, pg_class also gives indexes and sequences, so a leftover of those kinds
    // shows as well. coalesce turns "no relations" into an empty string, which the tests compare
    // with "" to prove that nothing stayed.
    return test::pg::scalar(store, QByteArray("SELECT coalesce(string_agg(relname, ',' ORDER BY relname), '') FROM "
                                              "pg_class WHERE relnamespace = current_schema()::regnamespace") +
                                       (tablesAndViews ? " AND relkind IN ('r', 'v')" : ""));
}

// Each table's primary key column, "table:column", by table.
QString primaryKeys(const QString& store) {
    // indkey counts from 0, so indkey[0] is the key's first column; of a key over several columns
    // only that one would be named. With no primary key in the schema the answer is an empty
    // string.
    return test::pg::scalar(store, "SELECT coalesce(string_agg(c.relname || ':' || a.attname, ',' ORDER BY c.relname), "
                                   "'') FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid JOIN pg_attribute a ON "
                                   "a.attrelid = i.indrelid AND a.attnum = i.indkey[0] WHERE i.indisprimary AND "
                                   "c.relnamespace = current_schema()::regnamespace");
}

// Sessions of this program other than the asking one.
QString otherSessions(const QString& store) {
    // pg_stat_activity covers the whole server, not only the store's schema, so a session that
    // another test left behind would be counted too.
    return test::pg::scalar(store, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vesk' AND "
                                   "pid <> pg_backend_pid()");
}

// Whether this runs under wine. Its server (wine 8) keeps a socket open for good when the program is ended inside
// a send, between the send and its result: the program's session then outlives it.
bool underWine() {
#ifdef _WIN32
    // Wine's ntdll exports this function and Windows' own does not.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

QString sampleStore(const QString& folder) {
    // The file is named .mdb though it holds an SQLite database, so the importer cannot go by the
    // extension. An empty path means that the SQL script could not be read.
    const QString path = QDir(folder).filePath(QStringLiteral("clientes.mdb"));
    QFile script(QStringLiteral(VESK_SAMPLE_SQL));
    if (!script.open(QIODevice::ReadOnly))
        return {};
    test::writeDatabase(path, script.readAll());
    return path;
}

// The text mdb-export gives for a column of the server's type.
QString asMdbExport(const QString& column, const QString& type) {
    // The result is an SQL expression, not a value: matchesMdbExport puts one per column into its
    // SELECT, and the server does the formatting.
    const QString name = data::quoteIdentifier(column);
    // The T stands in double quotes so that to_char copies it as it is instead of looking for a
    // pattern in it.
    const QString iso = QStringLiteral("'YYYY-MM-DD\"T\"HH24:MI:SS'");
    if (type == QLatin1String("boolean"))
        return QStringLiteral("CASE WHEN %1 THEN '1' ELSE '0' END").arg(name);
    if (type == QLatin1String("timestamp without time zone"))
        return QStringLiteral("to_char(%1, %2)").arg(name, iso);
    // The cast makes the day a midnight without time zone, so 2001-02-03 prints as
    // 2001-02-03T00:00:00, the time part that mdb-export writes too.
    if (type == QLatin1String("date"))
        return QStringLiteral("to_char(%1::timestamp, %2)").arg(name, iso);
    // Access keeps a bare time on its day zero. Adding the time to that date gives a timestamp, so
    // 23:59:59 prints as 1899-12-30T23:59:59.
    if (type == QLatin1String("time without time zone"))
        return QStringLiteral("to_char(DATE '1899-12-30' + %1, %2)").arg(name, iso);
    if (type == QLatin1String("bytea"))
        return QStringLiteral("upper(encode(%1, 'hex'))").arg(name);
    // The server writes a uuid in lower case and without braces; mdb-export writes it in upper
    // case within them.
    if (type == QLatin1String("uuid"))
        return QStringLiteral("'{' || upper(%1::text) || '}'").arg(name);
    // Numbers end here too. For real and double precision the two texts may differ in their
    // digits, so the caller compares those as numbers.
    return name + QStringLiteral("::text");
}

// A source of one table held in memory, its columns typed as Access types them.
class MemorySource : public RowSource {
public:
    // failAt is the index of the row whose reading fails. Its default is larger than any row
    // count, so the source then runs to its end.
    MemorySource(const QString& table, const std::vector<JetColumn>& columns, std::vector<std::vector<Value>> rows,
                 size_t failAt = size_t(-1))
        : rows_(std::move(rows))
        , failAt_(failAt) {
        catalog_.format = QStringLiteral("memoria");
        // The row count comes from rows_, because the parameter rows has already been moved from
        // at this point.
        ServerTable server{table, {}, {}, rows_.size()};
        for (const JetColumn& column : columns) {
            QString type;
            server.columns.push_back(serverColumnForJet(column, &type).value());
        }
        catalog_.tables.push_back(server);
    }
    const ServerCatalog& catalog() const override { return catalog_; }
    // Hands over one row per call. The failure is checked first: with failAt 4000, rows 0 to 3999
    // go out and the next call fails with the error set. At the end next_ stays where it is, so a
    // further call gives TableEnd again.
    Next next(std::vector<Value>& row, TableNotes*, QString* error) override {
        if (next_ == failAt_) {
            *error = QStringLiteral("El archivo de origen está dañado.");
            return Next::Failed;
        }
        if (next_ == rows_.size())
            return Next::TableEnd;
        row = rows_[next_++];
        return Next::Row;
    }
    bool finish(QString*) override { return true; }

    // Public so that accessQueryCarried can set the primary key and the Access query, for which
    // the constructor has no parameters.
    ServerCatalog catalog_;

private:
    std::vector<std::vector<Value>> rows_;
    size_t failAt_;
    size_t next_ = 0;
};

// libmdb's type codes.
enum Jet {
    // The enum is unscoped, so a name turns by itself into the number that a JetColumn takes.
    Boolean = 1,
    Byte = 2,
    Integer = 3,
    Long = 4,
    Currency = 5,
    Single = 6,
    Double = 7,
    DateTime = 8,
    Binary = 9,
    Text = 10,
    Memo = 12,
    Guid = 15,
    Decimal = 16
};

} // namespace

// Each test works in a schema of its own from freshSchema and compares what the server holds
// afterwards with an independent expectation. Qt runs a test once for each row of the _data method
// that bears its name. One row of nothingLeftWhenStopped halts the server itself and resumes it,
// so nothing else may rely on that server while these tests run.
class TestConvertPostgres : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void matchesMdbExport_data();
    void matchesMdbExport();
    void sqliteStoreOpensInTheProgram();
    void sqliteTypesAndKey();
    void refusesExistingObjects_data();
    void refusesExistingObjects();
    void nothingLeftWhenStopped_data();
    void nothingLeftWhenStopped();
    void accessQueryCarried_data();
    void accessQueryCarried();
    void valuesAtTheirLimits_data();
    void valuesAtTheirLimits();
    void sourceFailingMidway();
    void serverChangingRowsRefused_data();
    void serverChangingRowsRefused();
    void passwordAskedOnTheTerminal();
};

void TestConvertPostgres::initTestCase() {
    // A failure in initTestCase makes Qt skip the test methods, so a missing server shows as one
    // clear failure instead of one for each test.
    QVERIFY2(!test::pg::socketFolder().isEmpty(), "no PostgreSQL server: the ctest fixture did not start one");
}

void TestConvertPostgres::matchesMdbExport_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("keys"); // the primary keys Access holds
    // Written as primaryKeys() gives it, "table:column" sorted by table, so the two strings
    // compare directly.
    const QString tested = QStringLiteral("Table1:A,Table2:column1,Table3:a,Table4:data");
    for (const char* file : {"testV1997.mdb", "testV2000.mdb", "testV2007.accdb", "testV2010.accdb"})
        QTest::newRow(file) << QString::fromLatin1(file) << tested;
    // An empty string demands that the server end up without any primary key: tables that have
    // none in these files must not be given one.
    for (const char* file : {"queryTestV2000.mdb", "delTestV2000.mdb", "fixedNumericTestV2000.mdb"})
        QTest::newRow(file) << QString::fromLatin1(file) << QString();
}

void TestConvertPostgres::matchesMdbExport() {
    QFETCH(QString, file);
    QFETCH(QString, keys);
    // Missing samples skip the test, whereas missing mdbtools further down fail it.
    if (!QDir(samples).exists())
        QSKIP(qPrintable(QStringLiteral("No están las muestras de Access en %1.").arg(samples)));

    const QString source = QDir(samples).filePath(file);
    // SELECT 1 creates nothing, so the importer finds an empty schema.
    const QString store = test::pg::freshSchema("SELECT 1");
    const Run conversion = importer({source, store});
    QVERIFY2(conversion.exitCode == 0, qPrintable(conversion.err));
    QVERIFY2(conversion.out.contains(QStringLiteral("Verificado")), qPrintable(conversion.out));

    // The expected side comes from mdbtools rather than from the importer's own reading, so an
    // error in that reading cannot hide by being on both sides.
    const Run listed = test::mdbTables(source);
    QVERIFY2(listed.exitCode == 0, "mdb-tables (mdbtools) is needed");
    QStringList tables = listed.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // relations() sorts by name while mdb-tables need not, so the list is sorted before it is
    // joined.
    tables.sort();
    // Only tables and views are asked for, as the indexes behind the primary keys would otherwise
    // appear in the list. Equality also rules out any table or view that Access does not have.
    QCOMPARE(relations(store, true), tables.join(QLatin1Char(',')));
    QCOMPARE(primaryKeys(store), keys);

    pq::Connection db;
    QVERIFY(db.open(store));
    for (const QString& table : std::as_const(tables)) {
        const Run exported = vesk::test::mdbExport(source, table);
        QCOMPARE(exported.exitCode, 0);
        const QList<QList<Cell>> csv = parseCsv(exported.out);
        // The first CSV row is the header, which the code below takes with first(); that is not
        // allowed on an empty list.
        QVERIFY(!csv.isEmpty());

        // Each row of this result describes one column of the table: its name, then its type. The
        // quoted name keeps its case through the regclass cast, attnum > 0 leaves out the system
        // columns, and the order by attnum is that of the CSV header.
        const pq::Result columns = db.exec("SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute WHERE "
                                           "attrelid = $1::regclass AND attnum > 0 ORDER BY attnum",
                                           {data::quoteIdentifier(table).toUtf8()});
        QVERIFY2(columns.ok(), qPrintable(columns.errorMessage()));
        QCOMPARE(columns.rows(), csv.first().size());
        QStringList expressions;
        QStringList types;
        for (int c = 0; c < columns.rows(); ++c) {
            QCOMPARE(columns.text(c, 0), csv.first().at(c).text);
            types.append(columns.text(c, 1));
            expressions.append(asMdbExport(columns.text(c, 0), types.last()));
        }
        // These tables need not have a key to sort by. ctid is a row's physical place, which in a
        // table just filled and never updated follows the order of insertion, the order in which
        // mdb-export prints the rows.
        const pq::Result rows = db.exec("SELECT " + expressions.join(QStringLiteral(", ")).toUtf8() + " FROM " +
                                        data::quoteIdentifier(table).toUtf8() + " ORDER BY ctid");
        QVERIFY2(rows.ok(), qPrintable(rows.errorMessage()));
        // One less, for the header; for the same reason row r of the server is compared with row r
        // + 1 of the CSV.
        QCOMPARE(rows.rows(), csv.size() - 1);
        for (int r = 0; r < rows.rows(); ++r) {
            for (int c = 0; c < columns.rows(); ++c) {
                const Cell& want = csv.at(r + 1).at(c);
                const QString where = QStringLiteral("%1.%2, row %3").arg(table, columns.text(c, 0)).arg(r + 1);
                // NULL is compared on its own, because a comparison of texts alone could take a
                // NULL for an empty string.
                QVERIFY2(rows.isNull(r, c) == want.null, qPrintable(where));
                const QString got = rows.text(r, c);
                // The two sides may print different digits for one number. A real is narrowed to
                // float first, so 0.1 and 0.10000000149 count as equal. A double may differ by
                // 1e-14 of its size, or by 1e-14 outright below 1: at 1000000 that allows 1e-8.
                // Any other type must match character by character.
                if (types.at(c) == QLatin1String("real"))
                    QVERIFY2(float(got.toDouble()) == float(want.text.toDouble()),
                             qPrintable(where + QStringLiteral(": ") + got + " vs " + want.text));
                else if (types.at(c) == QLatin1String("double precision"))
                    QVERIFY2(std::fabs(got.toDouble() - want.text.toDouble()) <=
                                 1e-14 * std::max(1.0, std::fabs(want.text.toDouble())),
                             qPrintable(where + QStringLiteral(": ") + got + " vs " + want.text));
                else
                    QVERIFY2(got == want.text, qPrintable(where + QStringLiteral(": ") + got + " vs " + want.text));
            }
        }
    }
}

// The sample store moved onto the server, then the real window over it: the list, Borrar and Cambiar.
void TestConvertPostgres::sqliteStoreOpensInTheProgram() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = sampleStore(dir.path());
    QVERIFY(!source.isEmpty());
    // Kept to prove that the conversion leaves the source file as it was, byte for byte.
    const QByteArray before = test::fileBytes(source);
    const QString store = test::pg::freshSchema("SELECT 1");
    const Run conversion = importer({source, store});
    QVERIFY2(conversion.exitCode == 0, qPrintable(conversion.err));
    QVERIFY2(conversion.out.contains(QStringLiteral("vista trasladada de la vista VESK de SQLite")),
             qPrintable(conversion.out));
    // The key is reported as added, not as the source's own, which is the other half of what
    // sqliteTypesAndKey checks.
    QVERIFY2(conversion.out.contains(QStringLiteral("clave primaria «vesk_id» añadida")), qPrintable(conversion.out));
    QCOMPARE(test::fileBytes(source), before);
    QCOMPARE(test::pg::scalar(store, R"(SELECT count(*) FROM "CLIENTES")"),
             test::scalar(source, "SELECT count(*) FROM CLIENTES"));
    // Keys in the order of the source's rows, so VESK lists what the SQLite store listed.
    QCOMPARE(
        test::pg::scalar(store, R"(SELECT string_agg("CLICOD" || ' ' || "CLINOM", '|' ORDER BY rowid) FROM "VESK")"),
        test::scalar(source, "SELECT group_concat(CLICOD || ' ' || CLINOM, '|') FROM VESK"));
    // More than two, so that Cambiar still finds a row after Borrar. Removing one client of a pair
    // takes both from the list, since the other is no duplicate any more. Four rows in two pairs
    // leave two, and three rows with one code leave two.
    const int listed = test::pg::scalar(store, R"(SELECT count(*) FROM "VESK")").toInt();
    QVERIFY(listed > 2);

    auto session = std::make_unique<test::Session>(store);
    QVERIFY(session->window.load());
    session->window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&session->window));
    // The rows may arrive after load() has returned, so the count is read only once the list is
    // there.
    QVERIFY(session->waitForList());
    QCOMPARE(session->rows(), listed);

    // Borrar removes the selected client, by its key.
    const QString clients = test::pg::scalar(store, R"(SELECT count(*) FROM "CLIENTES")");
    session->clickRow(0);
    // The answer is queued before the button is pressed, because the question comes up during the
    // press.
    session->prompts.confirmAnswers << true;
    QVERIFY(session->press(session->window.Command1));
    // The table loses exactly one client. The list may lose more than one row, so below it is only
    // required to be shorter.
    QCOMPARE(test::pg::scalar(store, R"(SELECT count(*) FROM "CLIENTES")").toInt(), clients.toInt() - 1);
    QVERIFY(session->rows() < listed);

    // Cambiar gives the selected client a free code.
    session->clickRow(0);
    // Read before the press: with a code that nobody shares, the client is no longer a duplicate
    // and can leave the list.
    const QString name = session->cell(0, 1);
    session->prompts.textAnswers << QStringLiteral("987654");
    QVERIFY(session->press(session->window.Command3));
    // No message: without VESK_DIARIO the changes cannot be undone, which only Ctrl+Z says.
    QCOMPARE(session->prompts.alerts(), QStringList());
    // Looking the name up by the new code shows that the selected client got it, and not another
    // one.
    QCOMPARE(test::pg::scalar(store, R"(SELECT "CLINOM" FROM "CLIENTES" WHERE "CLICOD" = 987654)"), name);
}

// An SQLite store's own key is kept, each column typed by its affinity and values, and a mixed one becomes text.
void TestConvertPostgres::sqliteTypesAndKey() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("clientes.mdb"));
    // The values decide as much as the declared types. NOTA holds a text, a number and a blob, so
    // it mixes types; VACIA holds only NULL, so nothing but its declaration can type it. Clients 7
    // and 9 share code 10 and 12 has code 20 to itself, so VESK must list the first two alone.
    test::writeDatabase(source, R"sql(
CREATE TABLE CLIENTES (ID INTEGER PRIMARY KEY, CLICOD INTEGER, CLINOM TEXT, CLIES TEXT, ACTIVO BOOLEAN,
                       PRECIO NUMERIC, NOTA, FOTO BLOB, VACIA REAL);
INSERT INTO CLIENTES VALUES (7, 10, 'Ana', 'A', 1, 2.5, 'texto', x'00ff', NULL),
                            (9, 10, 'Eva', NULL, 0, 3, 42, NULL, NULL),
                            (12, 20, 'Luis', 'B', NULL, NULL, x'41', x'', NULL);
CREATE VIEW VESK AS SELECT ID AS rowid, CLICOD, CLINOM, CLIES FROM CLIENTES
    WHERE CLICOD IN (SELECT CLICOD FROM CLIENTES GROUP BY CLICOD HAVING COUNT(*) > 1) ORDER BY CLICOD, ID;
)sql");
    const QString store = test::pg::freshSchema("SELECT 1");
    const Run conversion = importer({source, store});
    QVERIFY2(conversion.exitCode == 0, qPrintable(conversion.err));
    QVERIFY2(conversion.out.contains(QStringLiteral("CLIENTES.NOTA: la columna de SQLite mezcla tipos")),
             qPrintable(conversion.out));
    QVERIFY2(conversion.out.contains(QStringLiteral("clave primaria «ID», la del origen")), qPrintable(conversion.out));
    // SQLite's integers have up to 64 bits, hence bigint. PRECIO holds 2.5 and 3 and becomes
    // double precision. The name within the regclass literal has its own double quotes, without
    // which the server would look for a table in lower case.
    QCOMPARE(test::pg::scalar(store, "SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' "
                                     "ORDER BY attnum) FROM pg_attribute WHERE attrelid = '\"CLIENTES\"'::regclass "
                                     "AND attnum > 0"),
             "ID bigint, CLICOD bigint, CLINOM text, CLIES text, ACTIVO boolean, PRECIO double precision, NOTA text, "
             "FOTO bytea, VACIA double precision");
    // ANY(indkey) gives every column of the key, so an extra column in it would show here.
    QCOMPARE(test::pg::scalar(store, "SELECT string_agg(a.attname, ',') FROM pg_index i JOIN pg_attribute a ON "
                                     "a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) WHERE i.indrelid = "
                                     "'\"CLIENTES\"'::regclass AND i.indisprimary"),
             "ID");
    // concat_ws leaves NULLs out together with their separator. Client 9 has no FOTO and gives "f
    // 3 42". Client 12 has neither ACTIVO nor PRECIO; its NOTA, the blob x'41', has become the
    // text \x41, and its empty FOTO is not NULL, so it adds a space and nothing after it.
    QCOMPARE(
        test::pg::scalar(
            store,
            R"(SELECT string_agg(concat_ws(' ', "ACTIVO", "PRECIO", "NOTA", encode("FOTO", 'hex')), '|' ORDER BY "ID") FROM "CLIENTES")"),
        "t 2.5 texto 00ff|f 3 42|\\x41 ");
    // The view's rowid is the source's ID, not a new numbering.
    QCOMPARE(test::pg::scalar(store, R"(SELECT string_agg(rowid::text, ',') FROM "VESK")"), "7,9");
}

void TestConvertPostgres::refusesExistingObjects_data() {
    QTest::addColumn<QByteArray>("existing");
    QTest::newRow("the table") << QByteArray(R"(CREATE TABLE "CLIENTES" (x int); INSERT INTO "CLIENTES" VALUES (1))");
    QTest::newRow("the view") << QByteArray(R"(CREATE VIEW "VESK" AS SELECT 1 AS x)");
    // Tables, views and sequences share one set of names within a schema, so even a sequence
    // stands in the way of the table CLIENTES.
    QTest::newRow("a sequence by that name") << QByteArray(R"(CREATE SEQUENCE "CLIENTES")");
}

void TestConvertPostgres::refusesExistingObjects() {
    QFETCH(QByteArray, existing);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = sampleStore(dir.path());
    const QString store = test::pg::freshSchema(existing);
    // Taken before the run over relations of every kind, so the later comparison shows anything
    // added as well as anything removed.
    const QString before = relations(store);
    const Run conversion = importer({source, store});
    QCOMPARE(conversion.exitCode, 1);
    QVERIFY2(conversion.err.contains(QStringLiteral("ya tiene")) &&
                 conversion.err.contains(QStringLiteral("No queda nada de la conversión en el servidor")),
             qPrintable(conversion.err));
    QCOMPARE(relations(store), before);
    // An equal list of names does not prove that the contents survived. Only the first data row
    // puts a row into its table, so only there is it read back.
    if (existing.contains("INSERT"))
        QCOMPARE(test::pg::scalar(store, R"(SELECT string_agg(x::text, ',') FROM "CLIENTES")"), "1");
}

void TestConvertPostgres::nothingLeftWhenStopped_data() {
    QTest::addColumn<QString>("how");
#ifdef _WIN32
    // The server is stopped by pgcluster.sh, a Linux script that a Windows program cannot start; wine cannot make
    // the console send Ctrl+Break (tst_convert_samples calls the handler itself).
    QTest::newRow("killed") << "kill";
#else
    // The value picks the branch in the test: halt and kill are compared by name, and anything
    // else takes the last branch, which sends SIGINT.
    QTest::newRow("Ctrl+C") << "SIGINT";
    QTest::newRow("killed") << "kill";
    QTest::newRow("server stopped") << "halt";
#endif
}

// A run stopped while its rows go over, or whose server goes away then, leaves nothing on the server, not even the
// table copied before.
void TestConvertPostgres::nothingLeftWhenStopped() {
    QFETCH(QString, how);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("grande.mdb"));
    // PRIMERA is small and complete before the large table starts, so it would stay behind if each
    // table were committed by itself. The 600000 rows keep the load going long enough to be
    // interrupted. i / 2 is a whole-number division, so rows 2 and 3 both get code 1, rows 4 and 5
    // code 2.
    test::writeDatabase(source, R"sql(
CREATE TABLE PRIMERA (N INTEGER);
INSERT INTO PRIMERA VALUES (1), (2), (3);
CREATE TABLE CLIENTES (CLICOD INTEGER, CLINOM TEXT, CLIES TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600000)
INSERT INTO CLIENTES SELECT i / 2, 'Cliente número ' || i || ' con un nombre algo largo', 'A' FROM n;
)sql");
    const QString store = test::pg::freshSchema("SELECT 1");
    // A second way into the server, through the public schema, to watch the load from outside the
    // schema being filled.
    const QString admin = test::pg::conninfo(QStringLiteral("public"));

    QProcess process;
    // Started directly, since run() returns only at the program's end and this test has to act
    // before it.
    process.start(QStringLiteral(VESK_IMPORTAR), {source, store});
    QVERIFY(process.waitForStarted());
    // Mid-load: the server is taking rows of the COPY.
    QTRY_VERIFY_WITH_TIMEOUT(test::pg::scalar(admin, "SELECT coalesce(max(tuples_processed), 0) > 1000 FROM "
                                                     "pg_stat_progress_copy") == QLatin1String("t"),
                             30000);
    // PRIMERA's 3 rows cannot bring the count above 1000, so the large table is the one under way.
    // The program must still be running, or stopping it would prove nothing.
    QCOMPARE(process.state(), QProcess::Running);
    if (how == QLatin1String("halt")) {
        QVERIFY(test::pg::server("halt"));
        // The program has to end while the server is still down, so that it meets the loss and not
        // the server's return. The server then has to be back for the checks at the end, which
        // query it.
        QVERIFY(process.waitForFinished(30000));
        QVERIFY(test::pg::server("resume"));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        // Here the program ends by itself with code 1 and an explanation, unlike in the other two
        // branches, where a signal or a kill ends it.
        QCOMPARE(process.exitCode(), 1);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("conexión")) &&
                     err.contains(QStringLiteral("No queda nada de la conversión en el servidor")),
                 qPrintable(err));
    } else if (how == QLatin1String("kill")) {
        // The program gets no chance to clean up. What it had sent disappears because the server
        // rolls back the open transaction of a lost session.
        process.kill();
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        // The wait of up to ten seconds happens only under wine. Elsewhere the && stops at once
        // and a session that stays on fails the check at the end.
        if (underWine() && !QTest::qWaitFor([&] { return otherSessions(store) == QLatin1String("0"); }, 10000)) {
            // The session wine keeps has nothing committed, and ending it leaves nothing either.
            QCOMPARE(relations(store), "");
            QVERIFY(test::pg::exec(store, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                          "application_name = 'vesk' AND pid <> pg_backend_pid()"));
        }
    } else {
#ifndef _WIN32
        ::kill(pid_t(process.processId()), SIGINT);
#endif
        QVERIFY(process.waitForFinished(30000));
        // QProcess reports a program that a signal ended as CrashExit, so this asks that Ctrl+C
        // really end the run by the signal and not by an ordinary exit.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    }
    // The server needs a moment to notice a lost client. The relations are asked for only once no
    // session is left, since one still alive could yet commit what others cannot see so far.
    QTRY_COMPARE_WITH_TIMEOUT(otherSessions(store), "0", 10000);
    QCOMPARE(relations(store), "");
}

void TestConvertPostgres::accessQueryCarried_data() {
    QTest::addColumn<QString>("query"); // Access's VESK
    QTest::addColumn<QString>("primaryKey");
    QTest::addColumn<QString>("view");   // what the summary says of VESK
    QTest::addColumn<QString>("listed"); // rowid and name of VESK's rows
    // The SQL is in Access's own manner, with names in brackets, piled-up parentheses and the
    // inner table renamed Tmp, all of which the translation has to cope with.
    const QString wizard = QStringLiteral(
        "SELECT CLIENTES.CLICOD, CLIENTES.CLINOM, CLIENTES.CLIES FROM CLIENTES WHERE (((CLIENTES.CLICOD) In (SELECT "
        "[CLICOD] FROM [CLIENTES] As Tmp GROUP BY [CLICOD] HAVING Count(*)>1 ))) ORDER BY CLIENTES.CLICOD;");
    // Without a source key the added one numbers the rows in their order: Ana 1, Luis 2, Ana bis
    // 3. Both Anas have code 5, so keys 1 and 3 are listed.
    QTest::newRow("wizard's query, added key") << wizard << ""
                                               << "vista trasladada"
                                               << "1 Ana,3 Ana bis";
    // The same rows as above, now under the source's own IDs, 70 and 90.
    QTest::newRow("wizard's query, source key") << wizard << "ID"
                                                << "vista trasladada"
                                                << "70 Ana,90 Ana bis";
    // The default view lists the duplicates too, so the rows equal those of the first case and
    // only the summary tells the two apart.
    QTest::newRow("not translatable") << "SELECT DISTINCT CLICOD FROM CLIENTES"
                                      << ""
                                      << "vista por defecto"
                                      << "1 Ana,3 Ana bis";
    // Luis is no duplicate, so the default view would not list him; his row proves that the
    // query's own condition was carried over.
    QTest::newRow("state only") << "SELECT CLINOM FROM CLIENTES WHERE CLIES = 'B'"
                                << "ID"
                                << "vista trasladada"
                                << "80 Luis";
}

// Access's VESK on the server: translated where it can be, with the key as rowid, otherwise the default view.
void TestConvertPostgres::accessQueryCarried() {
    QFETCH(QString, query);
    QFETCH(QString, primaryKey);
    QFETCH(QString, view);
    QFETCH(QString, listed);
    const auto text = [](const char* utf8) { return Value::fromText(QByteArray(utf8)); };
    MemorySource source(QStringLiteral("CLIENTES"),
                        {{QStringLiteral("ID"), Long, 0, 0},
                         {QStringLiteral("CLICOD"), Long, 0, 0},
                         {QStringLiteral("CLINOM"), Text, 0, 0},
                         {QStringLiteral("CLIES"), Text, 0, 0}},
                        {{Value::fromInteger(70), Value::fromInteger(5), text("Ana"), text("A")},
                         {Value::fromInteger(80), Value::fromInteger(6), text("Luis"), text("B")},
                         {Value::fromInteger(90), Value::fromInteger(5), text("Ana bis"), Value::null()}});
    // Set after construction and before the conversion reads the catalog. An empty primaryKey
    // stands for a source table without a key.
    source.catalog_.tables[0].primaryKey = primaryKey;
    source.catalog_.hasVeskQuery = true;
    source.catalog_.accessVesk = query;
    const QString store = test::pg::freshSchema("SELECT 1");
    ConversionReport report;
    QString error;
    QVERIFY2(convertIntoServer(source, store, {}, &report, &error), qPrintable(error));
    QVERIFY2(report.vesk.startsWith(view), qPrintable(report.vesk));
    QVERIFY2(report.unopened.isEmpty(), qPrintable(report.unopened));
    // A key of the source is kept; without one the conversion adds the column vesk_id.
    QCOMPARE(primaryKeys(store), QStringLiteral("CLIENTES:%1").arg(primaryKey.isEmpty() ? "vesk_id" : primaryKey));
    QCOMPARE(test::pg::scalar(store, R"(SELECT string_agg(rowid || ' ' || "CLINOM", ',') FROM "VESK")"), listed);
    // Exactly one index on CLICOD alone is expected. The pattern has its wildcard only in front,
    // so the definition must end in ("CLICOD"), and an index over further columns does not count.
    QCOMPARE(
        test::pg::scalar(
            store,
            R"(SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND tablename = 'CLIENTES' AND indexdef LIKE '%("CLICOD")')"),
        "1");
}

void TestConvertPostgres::valuesAtTheirLimits_data() {
    QTest::addColumn<int>("jetType");
    QTest::addColumn<int>("precision");
    QTest::addColumn<int>("scale");
    QTest::addColumn<Value>("value");
    QTest::addColumn<QString>("type");   // on the server; empty where the value is refused
    QTest::addColumn<QString>("stored"); // as the server gives it back as text, in brackets, or NULL

    // Exact decimals are given as text, as a double keeps only about 17 significant digits.
    const auto text = [](const char* utf8) { return Value::fromText(QByteArray(utf8)); };
    // Currency is a 64-bit integer counting ten-thousandths, so its largest value is
    // 9223372036854775807 / 10000. The next row is the other end of that range, one step further
    // from zero.
    QTest::newRow("currency, largest") << int(Currency) << 0 << 0 << text("922337203685477.5807") << "numeric(19,4)"
                                       << "[922337203685477.5807]";
    QTest::newRow("currency, smallest") << int(Currency) << 0 << 0 << text("-922337203685477.5808") << "numeric(19,4)"
                                        << "[-922337203685477.5808]";
    QTest::newRow("currency, four decimals") << int(Currency) << 0 << 0 << text("0.0001") << "numeric(19,4)"
                                             << "[0.0001]";
    QTest::newRow("decimal, 28 digits") << int(Decimal) << 28 << 0 << text("9999999999999999999999999999")
                                        << "numeric(28,0)"
                                        << "[9999999999999999999999999999]";
    // The precision counts all digits: 18 before the point and 10 after it make the 28.
    QTest::newRow("decimal, 28 digits, 10 decimals")
        << int(Decimal) << 28 << 10 << text("-999999999999999999.9999999999") << "numeric(28,10)"
        << "[-999999999999999999.9999999999]";
    QTest::newRow("decimal, as an integer")
        << int(Decimal) << 18 << 0 << Value::fromInteger(-999999999999999999) << "numeric(18,0)"
        << "[-999999999999999999]";
    // In these three rows the server type follows from the values of one and the same Access type.
    // A day with a time needs a timestamp, a midnight alone becomes a date, and a time on Access's
    // day zero, 1899-12-30, becomes a time.
    QTest::newRow("date and time before 1900")
        << int(DateTime) << 0 << 0 << text("1753-01-01T12:30:05") << "timestamp without time zone"
        << "[1753-01-01 12:30:05]";
    QTest::newRow("first day of Access") << int(DateTime) << 0 << 0 << text("0100-01-01T00:00:00") << "date"
                                         << "[0100-01-01]";
    QTest::newRow("time only") << int(DateTime) << 0 << 0 << text("1899-12-30T23:59:59") << "time without time zone"
                               << "[23:59:59]";
    // Empty text and NULL must stay apart. Empty text comes back between its brackets as [], while
    // joining brackets to a NULL gives NULL, which the expectation writes as the bare word.
    QTest::newRow("empty text") << int(Text) << 0 << 0 << text("") << "text"
                                << "[]";
    QTest::newRow("NULL text") << int(Text) << 0 << 0 << Value::null() << "text"
                               << "NULL";
    QTest::newRow("non-ASCII text") << int(Memo) << 0 << 0 << text("Ñandú «ü» 😀 €") << "text"
                                    << "[Ñandú «ü» 😀 €]";
    // In COPY's text format a tab ends a column, a newline ends a row, \N means NULL and a
    // backslash starts an escape. Each has to arrive as plain content, the lone backslash at the
    // end included.
    QTest::newRow("text with COPY's delimiters") << int(Memo) << 0 << 0 << text("a\tb\nc\\N\r\\") << "text"
                                                 << "[a\tb\nc\\N\r\\]";
    // The server's text type cannot hold a NUL character, so this value must be refused. The
    // length is given because the array would otherwise be measured only up to the NUL.
    QTest::newRow("text with a NUL") << int(Text) << 0 << 0 << Value::fromText(QByteArray("a\0b", 3)) << ""
                                     << "";
    // For a real the server prints the shortest digits that read back as the same number, hence
    // 0.1 and not the longer expansion of the float.
    QTest::newRow("single") << int(Single) << 0 << 0 << Value::fromReal(singleToDouble(0.1f)) << "real"
                            << "[0.1]";
    QTest::newRow("single, largest") << int(Single) << 0 << 0 << Value::fromReal(singleToDouble(3.4028235e38f))
                                     << "real"
                                     << "[3.4028235e+38]";
    // -0 equals 0 in a comparison of numbers, so only the text shows that the sign was kept.
    QTest::newRow("double, -0") << int(Double) << 0 << 0 << Value::fromReal(-0.0) << "double precision"
                                << "[-0]";
    // NaN is unequal to itself in C++, so a plain == in the verification would reject a value that
    // arrived intact.
    QTest::newRow("double, NaN") << int(Double) << 0 << 0 << Value::fromReal(std::nan("")) << "double precision"
                                 << "[NaN]";
    // The smallest positive double; its shortest distinct form is 5e-324, so the digits differ
    // from those in the source while the number is the same.
    QTest::newRow("double, smallest") << int(Double) << 0 << 0 << Value::fromReal(4.9406564584124654e-324)
                                      << "double precision"
                                      << "[5e-324]";
    // The server has no one-byte integer, so a byte of 0 to 255 goes into the two-byte smallint.
    QTest::newRow("byte") << int(Byte) << 0 << 0 << Value::fromInteger(255) << "smallint"
                          << "[255]";
    QTest::newRow("integer") << int(Integer) << 0 << 0 << Value::fromInteger(-32768) << "smallint"
                             << "[-32768]";
    QTest::newRow("long integer") << int(Long) << 0 << 0 << Value::fromInteger(2147483647) << "integer"
                                  << "[2147483647]";
    // A cast to text writes the word true, whereas a boolean printed directly gives t, as
    // sqliteTypesAndKey expects.
    QTest::newRow("yes") << int(Boolean) << 0 << 0 << Value::fromInteger(1) << "boolean"
                         << "[true]";
    // Four bytes: a NUL, a backslash, a newline and 0xff, read back in hex as 00 5c 0a ff. The
    // length is explicit because of the leading NUL.
    QTest::newRow("binary") << int(Binary) << 0 << 0 << Value::fromBlob(QByteArray("\0\\\n\xff", 4)) << "bytea"
                            << "[\\x005c0aff]";
    QTest::newRow("replication id") << int(Guid) << 0 << 0 << text("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}") << "uuid"
                                    << "[0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9]";
}

// One value of an Access type through the whole conversion (COPY, verification, commit) and read back.
void TestConvertPostgres::valuesAtTheirLimits() {
    QFETCH(int, jetType);
    QFETCH(int, precision);
    QFETCH(int, scale);
    QFETCH(Value, value);
    QFETCH(QString, type);
    QFETCH(QString, stored);
    // The accent and the capitals in the names also test the quoting of identifiers. The second
    // row is always NULL, so each type is tried with a NULL beside the value.
    MemorySource source(QStringLiteral("Límites"), {{QStringLiteral("Valor"), jetType, precision, scale}},
                        {{value}, {Value::null()}});
    const QString store = test::pg::freshSchema("SELECT 1");
    ConversionReport report;
    QString error;
    const bool converted = convertIntoServer(source, store, {}, &report, &error);
    // A refused value must fail the whole conversion, with an error that names the column, and
    // leave no table behind.
    if (type.isEmpty()) {
        QVERIFY(!converted);
        QVERIFY2(error.contains(QStringLiteral("Valor")) && error.contains(QStringLiteral("No queda nada")),
                 qPrintable(error));
        QCOMPARE(relations(store), "");
        return;
    }
    QVERIFY2(converted, qPrintable(error));
    QCOMPARE(
        test::pg::scalar(
            store,
            R"(SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '"Límites"'::regclass AND attname = 'Valor')"),
        type);
    // The value was the first row in, so it has the lowest ctid; the NULL row comes after it.
    QCOMPARE(test::pg::scalar(store, R"(SELECT '[' || "Valor"::text || ']' FROM "Límites" ORDER BY ctid LIMIT 1)"),
             stored);
    // The row added by the test counts once, and the value counts as well when it is NULL itself.
    QCOMPARE(test::pg::scalar(store, R"(SELECT count(*) FROM "Límites" WHERE "Valor" IS NULL)"),
             value.kind == Value::Kind::Null ? "2" : "1");
}

// A source that fails while its rows go over (a damaged file, the reading child ended) leaves nothing either.
void TestConvertPostgres::sourceFailingMidway() {
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < 5000; ++i)
        rows.push_back({Value::fromInteger(i)});
    // The source breaks off after 4000 of its 5000 rows, when part of the table has been read and
    // the end is still to come.
    MemorySource source(QStringLiteral("CLIENTES"), {{QStringLiteral("CLICOD"), Long, 0, 0}}, rows, 4000);
    const QString store = test::pg::freshSchema("SELECT 1");
    ConversionReport report;
    QString error;
    QVERIFY(!convertIntoServer(source, store, {}, &report, &error));
    // The source's own words come first and the assurance about the server follows them.
    QCOMPARE(error, QStringLiteral("El archivo de origen está dañado. No queda nada de la conversión en el servidor."));
    QCOMPARE(relations(store), "");
    // Compared without waiting: by the time convertIntoServer returns its failure, its session
    // must be gone.
    QCOMPARE(otherSessions(store), "0");
}

void TestConvertPostgres::serverChangingRowsRefused_data() {
    QTest::addColumn<QByteArray>("change"); // the body of a row trigger on every table the conversion makes
    QTest::addColumn<QString>("says");
    // The added space leaves the number of rows as it was, so only a comparison of the values can
    // find it.
    QTest::newRow("a value changed") << QByteArray(R"(NEW."CLINOM" := NEW."CLINOM" || ' '; RETURN NEW;)")
                                     << "los valores del servidor no coinciden";
    // A row trigger that runs before the insert and returns NULL makes the server drop the row
    // silently. The count of rows then gives it away.
    QTest::newRow("a row dropped") << QByteArray(R"(IF NEW."CLICOD" = 1004 THEN RETURN NULL; END IF; RETURN NEW;)")
                                   << "filas y el servidor tiene";
}

// The reading back compares what the server keeps with what was read: a server that changes or drops rows on
// the way in (here a trigger) fails the conversion, and nothing stays.
void TestConvertPostgres::serverChangingRowsRefused() {
    QFETCH(QByteArray, change);
    QFETCH(QString, says);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = sampleStore(dir.path());
    QString schema;
    // The schema's name is needed on its own for the condition in the event trigger below.
    const QString store = test::pg::freshSchema("SELECT 1", &schema);
    const QString admin = test::pg::conninfo(QStringLiteral("public"));
    // The functions live in public because the store's schema must be empty at the end, and
    // relations() looks only there.
    QVERIFY(test::pg::exec(admin, "CREATE FUNCTION public.vesk_change() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " +
                                      change + " END $$"));
    // The event trigger runs at the end of each CREATE TABLE, within the importer's own
    // transaction, and hangs the row trigger on the new table before any row arrives. COPY fires
    // such triggers just as INSERT does. An event trigger acts on the whole database, so the
    // schema is checked to leave other tables alone.
    QVERIFY(test::pg::exec(
        admin, "CREATE FUNCTION public.vesk_attach() RETURNS event_trigger LANGUAGE plpgsql AS $$ DECLARE made record; "
               "BEGIN FOR made IN SELECT * FROM pg_event_trigger_ddl_commands() WHERE object_type = 'table' AND "
               "schema_name = '" +
                   schema.toUtf8() +
                   "' LOOP EXECUTE format('CREATE TRIGGER vesk_change BEFORE INSERT ON %s FOR EACH ROW EXECUTE "
                   "FUNCTION public.vesk_change()', made.object_identity); END LOOP; END $$; "
                   "CREATE EVENT TRIGGER vesk_attach ON ddl_command_end WHEN TAG IN ('CREATE TABLE') "
                   "EXECUTE FUNCTION public.vesk_attach()"));
    const Run conversion = importer({source, store});
    // Removed before the first check, since a failed check leaves the method at once and the
    // trigger would stay for later tests. The event trigger goes first because it depends on its
    // function; vesk_change can go because the tables that used it were rolled back.
    QVERIFY(test::pg::exec(admin, "DROP EVENT TRIGGER vesk_attach; DROP FUNCTION public.vesk_attach(); "
                                  "DROP FUNCTION public.vesk_change()"));
    QCOMPARE(conversion.exitCode, 1);
    QVERIFY2(conversion.err.contains(QStringLiteral("Verificación fallida en «CLIENTES»")) &&
                 conversion.err.contains(says),
             qPrintable(conversion.err));
    QCOMPARE(relations(store), "");
}

// A server that asks for a password the connection does not give: asked on the terminal, not echoed, asked again
// when wrong.
void TestConvertPostgres::passwordAskedOnTheTerminal() {
#ifdef _WIN32
    QSKIP("A console that a test types into is out of wine's reach");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = sampleStore(dir.path());
    QString schema;
    // Only the schema's name is kept. The connection string returned is not used, as the importer
    // is to connect as another user.
    test::pg::freshSchema("SELECT 1", &schema);
    // vesk_pw does not own the schema and could not create the tables in it without this right.
    QVERIFY(test::pg::exec(test::pg::conninfo(QStringLiteral("public")),
                           "GRANT ALL ON SCHEMA " + schema.toUtf8() + " TO vesk_pw"));
    const QString store = test::pg::conninfo(schema, QStringLiteral("vesk_pw"));

    int terminal = -1;
    // The child gets the new pseudo-terminal as its controlling terminal and as its standard
    // streams; the parent holds the other end, through which it reads the screen and types.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    QVERIFY(child >= 0);
    if (child == 0) {
        // libpq would otherwise take a password from these two places and the program might never
        // have to ask. Both are changed in the child only, so the test's own connections are not
        // affected.
        setenv("PGPASSFILE", "/nonexistent", 1);
        unsetenv("PGPASSWORD");
        const QByteArray program = QByteArrayLiteral(VESK_IMPORTAR);
        const QByteArray from = QFile::encodeName(source);
        const QByteArray to = store.toUtf8();
        execl(program.constData(), program.constData(), from.constData(), to.constData(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the copy of the test process without running its
        // exit handlers or writing out its buffered output a second time.
        _exit(127);
    }
    // Collects the whole output across all the calls of readUntil, so the last checks can search
    // everything that was ever shown.
    QByteArray seen;
    // Reads until the text has appeared, the program has ended or 20 seconds have passed. The
    // whole of seen is searched each time, so each awaited text must be one that has not appeared
    // before.
    const auto readUntil = [&](const QByteArray& wanted) {
        QElapsedTimer clock;
        clock.start();
        while (!seen.contains(wanted) && clock.elapsed() < 20000) {
            pollfd fd{terminal, POLLIN, 0};
            // Waiting in steps of 200 ms lets the loop look at the clock even when the program
            // prints nothing.
            if (poll(&fd, 1, 200) > 0) {
                char buffer[4096];
                const ssize_t got = read(terminal, buffer, sizeof buffer);
                // Once the program has closed its side, Linux answers this read with an error
                // rather than with 0, so both count as the end.
                if (got <= 0)
                    return false;
                seen.append(buffer, got);
            }
        }
        return seen.contains(wanted);
    };
    QVERIFY2(readUntil("Contraseña para"), seen.constData());
    // Typed only after the question has been seen: input that arrives while the terminal still
    // echoes would appear in seen and fail the last check. The newline stands for Enter.
    QVERIFY(write(terminal, "malo\n", 5) == 5);
    QVERIFY2(readUntil("Contraseña incorrecta"), seen.constData());
    QVERIFY(write(terminal, "secreto\n", 8) == 8);
    // The result is not checked here. Reading on keeps the terminal's buffer from filling up and
    // blocking the program, and the check for this text comes after the exit status.
    readUntil("Verificado");
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    ::close(terminal);
    // WEXITSTATUS means something only for a program that exited by itself, so WIFEXITED is asked
    // first.
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, seen.constData());
    QVERIFY2(seen.contains("Verificado"), seen.constData());
    QVERIFY2(!seen.contains("malo") && !seen.contains("secreto"), seen.constData());
    // Read back over the fixture's usual connection, to show that the run made under the other
    // user has been committed.
    QCOMPARE(test::pg::scalar(test::pg::conninfo(schema), R"(SELECT count(*) > 0 FROM "CLIENTES")"), "t");
#endif
}

// Supplies main() with the application object that the window test needs. The include after it
// brings in the generated code of the class, needed here because a class with Q_OBJECT is declared
// in this source file itself.
QTEST_MAIN(TestConvertPostgres)
#include "tst_convert_postgres.moc"
