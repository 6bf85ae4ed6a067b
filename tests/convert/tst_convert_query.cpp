// Carrying a stored Access query VESK over to SQLite: the translation of its text, and the view it becomes on a
// real clients store.

#include "accessquery.h"
#include "names.h"
#include "sqlitedb.h"
#include "storeview.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using namespace vesk::convert;

namespace {

const char* const wizardQuery =
    "SELECT CLIENTES.CLICOD, CLIENTES.CLINOM, CLIENTES.CLIES FROM CLIENTES WHERE (((CLIENTES.CLICOD) In (SELECT "
    "[CLICOD] FROM [CLIENTES] As Tmp GROUP BY [CLICOD] HAVING Count(*)>1 ))) ORDER BY CLIENTES.CLICOD;";

// The same query as mdb-queries rebuilds it from the catalog: brackets on the table, no semicolon.
const char* const rebuiltWizardQuery =
    "SELECT CLIENTES.CLICOD, CLIENTES.CLINOM, CLIENTES.CLIES FROM [CLIENTES] WHERE (((CLIENTES.CLICOD) In (SELECT "
    "[CLICOD] FROM [CLIENTES] As Tmp GROUP BY [CLICOD] HAVING Count(*)>1 ))) ORDER BY CLIENTES.CLICOD";

const char* const wizardSelect =
    "SELECT rowid AS rowid, \"CLICOD\", \"CLINOM\", \"CLIES\" FROM CLIENTES WHERE (((\"CLIENTES\".\"CLICOD\") IN "
    "(SELECT \"CLICOD\" FROM \"CLIENTES\" AS \"Tmp\" GROUP BY \"CLICOD\" HAVING count(*) > 1))) ORDER BY "
    "\"CLIENTES\".\"CLICOD\", rowid";

struct Db {
    sqlite3* handle = nullptr;
    ~Db() { sqlite3_close(handle); }
};

// Rows of `sql` as text, one string per row.
QStringList rows(sqlite3* db, const QString& sql) {
    Statement query(db, sql);
    QStringList result;
    if (!query.prepared())
        return {QStringLiteral("error: ") + lastError(db)};
    while (query.step() == SQLITE_ROW) {
        QStringList cells;
        for (int c = 0; c < query.columnCount(); ++c) {
            const Value v = query.column(c);
            cells.append(v.kind == Value::Kind::Null      ? QStringLiteral("NULL")
                         : v.kind == Value::Kind::Integer ? QString::number(v.integer)
                                                          : QString::fromUtf8(v.bytes));
        }
        result.append(cells.join(QLatin1Char('|')));
    }
    return result;
}

} // namespace

class TestConvertQuery : public QObject {
    Q_OBJECT

private slots:
    void translates_data();
    void translates();
    void refuses_data();
    void refuses();
    void viewOnStore_data();
    void viewOnStore();

private:
    QTemporaryDir dir_;
};

void TestConvertQuery::translates_data() {
    QTest::addColumn<QString>("access");
    QTest::addColumn<QString>("sqlite");

    QTest::newRow("find-duplicates wizard") << wizardQuery << wizardSelect;
    QTest::newRow("as mdb-queries rebuilds it") << rebuiltWizardQuery << wizardSelect;
    QTest::newRow("text in double quotes, columns missing")
        << "SELECT CLICOD FROM CLIENTES WHERE CLIES = \"A\" Or CLINOM = \"O'Brien \"\"Jr\"\"\""
        << "SELECT rowid AS rowid, \"CLICOD\", CLINOM, CLIES FROM CLIENTES WHERE \"CLIES\" = 'A' OR \"CLINOM\" = "
           "'O''Brien \"Jr\"' ORDER BY CLICOD, rowid";
    QTest::newRow("Like with Access wildcards, star, descending")
        << "SELECT CLIENTES.* FROM CLIENTES WHERE [CLINOM] Like \"Bar*\" And CLIES Is Not Null ORDER BY CLINOM DESC;"
        << "SELECT rowid AS rowid, * FROM CLIENTES WHERE \"CLINOM\" LIKE 'Bar%' AND \"CLIES\" IS NOT NULL ORDER BY "
           "\"CLINOM\" DESC, rowid";
    QTest::newRow("alias, concatenation, bang, True")
        << "SELECT [CLICOD] AS Codigo, CLINOM, CLIES FROM CLIENTES WHERE CLIENTES!CLIES & \"x\" = \"Ax\" And True"
        << "SELECT rowid AS rowid, \"CLICOD\" AS \"Codigo\", \"CLINOM\", \"CLIES\", CLICOD FROM CLIENTES WHERE "
           "\"CLIENTES\".\"CLIES\" || 'x' = 'Ax' AND 1 ORDER BY CLICOD, rowid";
    QTest::newRow("condition on several fields, as the wizard writes it")
        << "SELECT CLIENTES.CLICOD, CLIENTES.CLINOM, CLIENTES.CLIES FROM CLIENTES WHERE (((CLIENTES.CLICOD) In "
           "(SELECT [CLICOD] FROM [CLIENTES] As Tmp GROUP BY [CLICOD],[CLINOM] HAVING Count(*)>1  And [CLINOM] = "
           "[CLIENTES].[CLINOM]))) ORDER BY CLIENTES.CLICOD, CLIENTES.CLINOM;"
        << "SELECT rowid AS rowid, \"CLICOD\", \"CLINOM\", \"CLIES\" FROM CLIENTES WHERE (((\"CLIENTES\".\"CLICOD\") "
           "IN (SELECT \"CLICOD\" FROM \"CLIENTES\" AS \"Tmp\" GROUP BY \"CLICOD\", \"CLINOM\" HAVING count(*) > 1 "
           "AND \"CLINOM\" = \"CLIENTES\".\"CLINOM\"))) ORDER BY \"CLIENTES\".\"CLICOD\", \"CLIENTES\".\"CLINOM\", "
           "rowid";
}

void TestConvertQuery::translates() {
    QFETCH(QString, access);
    QFETCH(QString, sqlite);
    const QueryTranslation t = translateVeskQuery(access);
    QVERIFY2(t.ok, qPrintable(t.problem));
    QCOMPARE(t.select, sqlite);
}

void TestConvertQuery::refuses_data() {
    QTest::addColumn<QString>("access");
    QTest::newRow("update") << "UPDATE CLIENTES SET CLIES = \"A\";";
    QTest::newRow("another table") << "SELECT CLICOD, CLINOM, CLIES FROM PROVEEDORES;";
    QTest::newRow("join") << "SELECT CLIENTES.CLICOD FROM CLIENTES INNER JOIN ZONAS ON CLIENTES.CLIES = ZONAS.ZONA;";
    QTest::newRow("two tables") << "SELECT CLICOD FROM CLIENTES, ZONAS;";
    QTest::newRow("distinct") << "SELECT DISTINCT CLICOD FROM CLIENTES;";
    QTest::newRow("top") << "SELECT TOP 10 CLICOD FROM CLIENTES;";
    QTest::newRow("grouped") << "SELECT CLICOD FROM CLIENTES GROUP BY CLICOD HAVING Count(*)>1;";
    QTest::newRow("union") << "SELECT CLICOD FROM CLIENTES UNION SELECT CLICOD FROM CLIENTES;";
    QTest::newRow("computed column") << "SELECT CLICOD+1 FROM CLIENTES;";
    QTest::newRow("unknown function") << "SELECT CLICOD FROM CLIENTES WHERE IIf(CLIES=\"A\",1,0)=1;";
    QTest::newRow("date literal") << "SELECT CLICOD FROM CLIENTES WHERE CLIFEC > #1/1/2000#;";
    QTest::newRow("parameters") << "PARAMETERS Zona Text; SELECT CLICOD FROM CLIENTES WHERE CLIES = Zona;";
    QTest::newRow("owner access") << "SELECT CLICOD FROM CLIENTES WITH OWNERACCESS OPTION;";
    QTest::newRow("Like with a character class") << "SELECT CLICOD FROM CLIENTES WHERE CLINOM Like \"[A-C]*\";";
    QTest::newRow("open bracket") << "SELECT [CLICOD FROM CLIENTES;";
    QTest::newRow("open string") << "SELECT CLICOD FROM CLIENTES WHERE CLIES = \"A;";
    QTest::newRow("text after the end") << "SELECT CLICOD FROM CLIENTES; DROP TABLE CLIENTES;";
    QTest::newRow("empty") << "";
}

void TestConvertQuery::refuses() {
    QFETCH(QString, access);
    const QueryTranslation t = translateVeskQuery(access);
    QVERIFY2(!t.ok, qPrintable(t.select));
    QVERIFY(!t.problem.isEmpty());
}

void TestConvertQuery::viewOnStore_data() {
    QTest::addColumn<QString>("access"); // empty: the source has no query VESK
    QTest::addColumn<int>("view");
    QTest::addColumn<QString>("noteHas");

    QTest::newRow("wizard query carried") << wizardQuery << int(ClientsOutcome::View::Carried) << "trasladada";
    QTest::newRow("no query") << QString() << int(ClientsOutcome::View::Default) << "no tiene una consulta VESK";
    QTest::newRow("query SQLite rejects") << "SELECT CLICOD, CLINOM, CLIES FROM CLIENTES WHERE CLIFAX = 1"
                                          << int(ClientsOutcome::View::Default) << "no funciona en SQLite";
    QTest::newRow("not a plain select") << "SELECT DISTINCT CLICOD FROM CLIENTES" << int(ClientsOutcome::View::Default)
                                        << "DISTINCT";
}

// The sample store, without its own index and view, stands for a converted CLIENTES table.
void TestConvertQuery::viewOnStore() {
    QFETCH(QString, access);
    QFETCH(int, view);
    QFETCH(QString, noteHas);

    QFile script(QStringLiteral(VESK_SAMPLE_SQL));
    QVERIFY2(script.open(QIODevice::ReadOnly), qPrintable(script.fileName()));
    Db db;
    QVERIFY(dir_.isValid());
    const QString path = dir_.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db.handle), SQLITE_OK);
    QString error;
    QVERIFY2(execute(db.handle, QString::fromUtf8(script.readAll()), &error), qPrintable(error));
    QVERIFY2(execute(db.handle, QStringLiteral("DROP VIEW VESK; DROP INDEX CLIENTES_CLICOD"), &error),
             qPrintable(error));

    const auto outcome =
        prepareClientsStore(db.handle, access.isNull() ? std::nullopt : std::optional<QString>(access), &error);
    QVERIFY2(outcome, qPrintable(error));
    QVERIFY(outcome->hasClients);
    QCOMPARE(int(outcome->view), view);
    QVERIFY2(outcome->note.contains(noteHas), qPrintable(outcome->note));

    QCOMPARE(rows(db.handle, QStringLiteral("SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = "
                                            "'CLIENTES'")),
             QStringList{QStringLiteral("CLIENTES_CLICOD")});
    // Whichever form it took, VESK lists the clients whose code repeats, each with its own rowid.
    const QString expected =
        QString::fromLatin1(vesk::data::DEFAULT_VESK_SQL).mid(int(qstrlen("CREATE VIEW VESK AS ")));
    const QStringList fromView = rows(db.handle, QStringLiteral("SELECT rowid, CLICOD, CLINOM, CLIES FROM VESK"));
    QCOMPARE(fromView, rows(db.handle, expected));
    QVERIFY(fromView.size() > 2);
    const QStringList byRowid =
        rows(db.handle,
             QStringLiteral("SELECT v.rowid FROM VESK v JOIN CLIENTES c ON c.rowid = v.rowid AND c.CLICOD = v.CLICOD"));
    QCOMPARE(byRowid.size(), fromView.size());
}

QTEST_APPLESS_MAIN(TestConvertQuery)
#include "tst_convert_query.moc"
