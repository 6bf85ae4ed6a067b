// Carrying a stored Access query VESK over to SQLite: the tokens of its text and of an SQLite query, the
// translation, and the view it becomes on a real clients store.

#include "convert/accessquery.h"
#include "convert/converter.h"
#include "convert/jetsource.h"
#include "convert/sqltokens.h"
#include "convert/storeview.h"
#include "convert/value.h"
#include "data/names.h"
#include "data/sqlite/kit.h"
#include "tests/convert/convertsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using namespace vesk::convert;

namespace {

// This text and the rebuilt one below must both translate to wizardSelect, so a change to the
// columns or the condition has to be made in all three. viewOnStore also runs it on a real store,
// where it picks the clients whose code repeats.
const char* const wizardQuery =
    "SELECT CLIENTES.CLICOD, CLIENTES.CLINOM, CLIENTES.CLIES FROM CLIENTES WHERE (((CLIENTES.CLICOD) In (SELECT "
    "[CLICOD] FROM [CLIENTES] As Tmp GROUP BY [CLICOD] HAVING Count(*)>1 ))) ORDER BY CLIENTES.CLICOD;";

// The same query as mdb-queries rebuilds it from the catalog: brackets on the table, no semicolon.
const char* const rebuiltWizardQuery =
    "SELECT CLIENTES.CLICOD, CLIENTES.CLINOM, CLIENTES.CLIES FROM [CLIENTES] WHERE (((CLIENTES.CLICOD) In (SELECT "
    "[CLICOD] FROM [CLIENTES] As Tmp GROUP BY [CLICOD] HAVING Count(*)>1 ))) ORDER BY CLIENTES.CLICOD";

// Compared character by character, so spacing and quoting count: Count(*)>1 has to come out as
// count(*) > 1. The rowid at the end of ORDER BY settles the order among clients with the same
// CLICOD, which are just the ones this query lists.
const char* const wizardSelect =
    "SELECT rowid AS rowid, \"CLICOD\", \"CLINOM\", \"CLIES\" FROM CLIENTES WHERE (((\"CLIENTES\".\"CLICOD\") IN "
    "(SELECT \"CLICOD\" FROM \"CLIENTES\" AS \"Tmp\" GROUP BY \"CLICOD\" HAVING count(*) > 1))) ORDER BY "
    "\"CLIENTES\".\"CLICOD\", rowid";

// Rows of `sql` as text, one string per row.
QStringList rows(const vesk::sqlite::Connection& db, const QString& sql) {
    vesk::sqlite::Statement query;
    QStringList result;
    // A statement that does not prepare becomes a row holding SQLite's message, so a failed
    // comparison shows the cause and not merely an empty list.
    if (query.prepare(db, sql.toUtf8()) != SQLITE_OK)
        return {QStringLiteral("error: ") + db.errorMessage()};
    while (query.step() == SQLITE_ROW) {
        QStringList cells;
        for (int c = 0; c < query.columnCount(); ++c) {
            const Value v = columnValue(query, c);
            // NULL is spelled out to tell it from empty text. An integer 7, a null and the text A
            // give 7|NULL|A; kinds other than Null and Integer are shown from their bytes.
            cells.append(v.kind == Value::Kind::Null      ? QStringLiteral("NULL")
                         : v.kind == Value::Kind::Integer ? QString::number(v.integer)
                                                          : QString::fromUtf8(v.bytes));
        }
        result.append(cells.join(QLatin1Char('|')));
    }
    return result;
}

} // namespace

// Qt Test runs the private slots as tests and feeds each one the rows built by the slot of the
// same name ending in _data, so the two names of a pair must change together.
class TestConvertQuery : public QObject {
    Q_OBJECT

private slots:
    void translates_data();
    void translates();
    void refuses_data();
    void refuses();
    void viewOnStore_data();
    void viewOnStore();
    void reservedTableNames_data();
    void reservedTableNames();
    void tokenizes_data();
    void tokenizes();
    void rebuiltAsMdbQueriesDoes_data();
    void rebuiltAsMdbQueriesDoes();

private:
    // Shared by viewOnStore and reservedTableNames. Each of their rows creates a database named
    // after its data tag, so a tag used twice, even across the two tests, would meet the earlier
    // file.
    QTemporaryDir dir_;
};

void TestConvertQuery::translates_data() {
    QTest::addColumn<QString>("access");
    QTest::addColumn<QString>("sqlite");

    QTest::newRow("find-duplicates wizard") << wizardQuery << wizardSelect;
    QTest::newRow("as mdb-queries rebuilds it") << rebuiltWizardQuery << wizardSelect;
    // In Access double quotes enclose text, in SQLite names, so the text moves to single quotes:
    // the apostrophe of O'Brien is doubled and the doubled quotes around Jr become single ones.
    // CLINOM and CLIES, which the query leaves out, are appended unquoted, and the missing ORDER
    // BY becomes CLICOD, rowid.
    QTest::newRow("text in double quotes, columns missing")
        << "SELECT CLICOD FROM CLIENTES WHERE CLIES = \"A\" Or CLINOM = \"O'Brien \"\"Jr\"\"\""
        << "SELECT rowid AS rowid, \"CLICOD\", CLINOM, CLIES FROM CLIENTES WHERE \"CLIES\" = 'A' OR \"CLINOM\" = "
           "'O''Brien \"Jr\"' ORDER BY CLICOD, rowid";
    // The star already brings in the columns, so none is appended. The wildcard in Bar* becomes
    // Bar%, and DESC stays with CLINOM alone: the rowid after it still sorts upwards.
    QTest::newRow("Like with Access wildcards, star, descending")
        << "SELECT CLIENTES.* FROM CLIENTES WHERE [CLINOM] Like \"Bar*\" And CLIES Is Not Null ORDER BY CLINOM DESC;"
        << "SELECT rowid AS rowid, * FROM CLIENTES WHERE \"CLINOM\" LIKE 'Bar%' AND \"CLIES\" IS NOT NULL ORDER BY "
           "\"CLINOM\" DESC, rowid";
    // CLICOD goes out under the name Codigo, so no result column is called CLICOD any more and a
    // plain one is appended. The bang becomes a dot, & becomes || and True becomes 1.
    QTest::newRow("alias, concatenation, bang, True")
        << "SELECT [CLICOD] AS Codigo, CLINOM, CLIES FROM CLIENTES WHERE CLIENTES!CLIES & \"x\" = \"Ax\" And True"
        << "SELECT rowid AS rowid, \"CLICOD\" AS \"Codigo\", \"CLINOM\", \"CLIES\", CLICOD FROM CLIENTES WHERE "
           "\"CLIENTES\".\"CLIES\" || 'x' = 'Ax' AND 1 ORDER BY CLICOD, rowid";
    // The inner query compares its own CLINOM with that of the outer row. The qualifier CLIENTES
    // must survive there: without it the name would resolve to Tmp and the column would be
    // compared with itself.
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
    QString error;
    // The expected texts reach the row id by the name passed here: first in the select list, under
    // the alias rowid, and last in ORDER BY.
    const std::optional<QString> select = translateVeskQuery(access, QStringLiteral("rowid"), &error);
    QVERIFY2(select, qPrintable(error));
    QCOMPARE(*select, sqlite);
}

// Each row steps outside a single plain SELECT on CLIENTES or uses an expression with no accepted
// translation. An empty text counts as a refusal too, not as the absence of a query.
void TestConvertQuery::refuses_data() {
    QTest::addColumn<QString>("access");
    QTest::newRow("update") << "UPDATE CLIENTES SET CLIES = \"A\";";
    QTest::newRow("another table") << "SELECT CLICOD, CLINOM, CLIES FROM PROVEEDORES;";
    QTest::newRow("join") << "SELECT CLIENTES.CLICOD FROM CLIENTES INNER JOIN ZONAS ON CLIENTES.CLIES = ZONAS.ZONA;";
    QTest::newRow("two tables") << "SELECT CLICOD FROM CLIENTES, ZONAS;";
    // A result row of a DISTINCT, grouped or union query need not stand for one row of CLIENTES,
    // so it has no single row id that the view could hand over.
    QTest::newRow("distinct") << "SELECT DISTINCT CLICOD FROM CLIENTES;";
    QTest::newRow("top") << "SELECT TOP 10 CLICOD FROM CLIENTES;";
    QTest::newRow("grouped") << "SELECT CLICOD FROM CLIENTES GROUP BY CLICOD HAVING Count(*)>1;";
    QTest::newRow("union") << "SELECT CLICOD FROM CLIENTES UNION SELECT CLICOD FROM CLIENTES;";
    QTest::newRow("computed column") << "SELECT CLICOD+1 FROM CLIENTES;";
    QTest::newRow("unknown function") << "SELECT CLICOD FROM CLIENTES WHERE IIf(CLIES=\"A\",1,0)=1;";
    QTest::newRow("date literal") << "SELECT CLICOD FROM CLIENTES WHERE CLIFEC > #1/1/2000#;";
    QTest::newRow("parameters") << "PARAMETERS Zona Text; SELECT CLICOD FROM CLIENTES WHERE CLIES = Zona;";
    QTest::newRow("owner access") << "SELECT CLICOD FROM CLIENTES WITH OWNERACCESS OPTION;";
    // SQLite's LIKE knows only % and _, so a class such as [A-C] cannot be carried over by
    // swapping wildcards.
    QTest::newRow("Like with a character class") << "SELECT CLICOD FROM CLIENTES WHERE CLINOM Like \"[A-C]*\";";
    QTest::newRow("open bracket") << "SELECT [CLICOD FROM CLIENTES;";
    QTest::newRow("open string") << "SELECT CLICOD FROM CLIENTES WHERE CLIES = \"A;";
    // A closing semicolon is accepted, as the wizard's text shows, but a second statement behind
    // it makes the whole text refused.
    QTest::newRow("text after the end") << "SELECT CLICOD FROM CLIENTES; DROP TABLE CLIENTES;";
    QTest::newRow("empty") << "";
}

void TestConvertQuery::refuses() {
    QFETCH(QString, access);
    QString error;
    const std::optional<QString> select = translateVeskQuery(access, QStringLiteral("rowid"), &error);
    // Should a translation come back after all, its text becomes the failure message. The error
    // must also be filled in, since a refusal without a reason would leave the caller nothing to
    // report.
    QVERIFY2(!select, qPrintable(select.value_or(QString())));
    QVERIFY(!error.isEmpty());
}

void TestConvertQuery::viewOnStore_data() {
    QTest::addColumn<QString>("access");  // empty: the source has no query VESK
    QTest::addColumn<QString>("columns"); // added to CLIENTES, each filled with a value unlike its row id
    QTest::addColumn<int>("view");
    QTest::addColumn<QString>("noteHas");

    const QString none;
    // The enum is cast to int, which Qt Test can store and print as it is; viewOnStore casts the
    // outcome the same way before comparing.
    QTest::newRow("wizard query carried") << wizardQuery << none << int(ClientsOutcome::View::Carried) << "trasladada";
    QTest::newRow("no query") << QString() << none << int(ClientsOutcome::View::Default)
                              << "no tiene una consulta VESK";
    // This one passes the translation and is turned down only by SQLite, so its note differs from
    // that of a query refused earlier, such as the DISTINCT one. Both end in the default view.
    QTest::newRow("query SQLite rejects") << "SELECT CLICOD, CLINOM, CLIES FROM CLIENTES WHERE CLIFAX = 1" << none
                                          << int(ClientsOutcome::View::Default) << "no funciona en SQLite";
    QTest::newRow("not a plain select") << "SELECT DISTINCT CLICOD FROM CLIENTES" << none
                                        << int(ClientsOutcome::View::Default) << "DISTINCT";
    // A column named rowid hides the row id by that name; the view must still hand over the true one.
    QTest::newRow("column rowid, default view")
        << QString() << "rowid" << int(ClientsOutcome::View::Default) << "por defecto";
    // SQLite compares column names without regard to case, so ROWID hides the row id just as rowid
    // does.
    QTest::newRow("column ROWID, carried query")
        << wizardQuery << "ROWID" << int(ClientsOutcome::View::Carried) << "trasladada";
    QTest::newRow("columns rowid and _rowid_")
        << QString() << "rowid,_rowid_" << int(ClientsOutcome::View::Default) << "por defecto";
    // SQLite offers exactly three names for the row id. With rowid, _rowid_ and oid all taken by
    // columns, no select can reach it, and so no view is made.
    QTest::newRow("all three names taken")
        << QString() << "rowid,_rowid_,oid" << int(ClientsOutcome::View::None) << "ocultan";
}

// The sample store, without its own index and view, stands for a converted CLIENTES table.
void TestConvertQuery::viewOnStore() {
    QFETCH(QString, access);
    QFETCH(QString, columns);
    QFETCH(int, view);
    QFETCH(QString, noteHas);

    // The store is built anew from the script for each row, so columns added for one row do not
    // show up in the next.
    QFile script(QStringLiteral(VESK_SAMPLE_SQL));
    QVERIFY2(script.open(QIODevice::ReadOnly), qPrintable(script.fileName()));
    QVERIFY(dir_.isValid());
    const QString path = dir_.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
    vesk::sqlite::Connection db;
    QCOMPARE(db.create(path), SQLITE_OK);
    QVERIFY2(db.exec(script.readAll().constData()) == SQLITE_OK, qPrintable(db.errorMessage()));
    // The conversion is expected to make both objects itself, so they must be gone first. The
    // statement fails if the script stops defining either of them.
    QVERIFY2(db.exec("DROP VIEW VESK; DROP INDEX CLIENTES_CLICOD") == SQLITE_OK, qPrintable(db.errorMessage()));
    // The row id as the test reaches it, by a name none of the added columns takes.
    QString rowid = QStringLiteral("_rowid_");
    for (const QString& column : columns.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // Both %1 take the column name. A client with code 1001 gets 998999 in the new column, so
        // a view that read this column in place of the row id would fail the comparison at the
        // end.
        const QByteArray add = QStringLiteral("ALTER TABLE CLIENTES ADD COLUMN %1 INTEGER; UPDATE CLIENTES SET %1 = "
                                              "1000000 - CLICOD")
                                   .arg(column)
                                   .toUtf8();
        QVERIFY2(db.exec(add.constData()) == SQLITE_OK, qPrintable(db.errorMessage()));
        // With _rowid_ taken the test falls back on oid. When oid is taken as well, the test
        // returns at the View::None branch before it needs this name.
        if (column == QLatin1String("_rowid_"))
            rowid = QStringLiteral("oid");
    }

    QString error;
    // The test is isNull and not isEmpty: a null string stands for a source without the query,
    // while an empty one would be passed on as a query and refused. A refused query still yields
    // an outcome, with the reason in its note.
    const auto outcome =
        prepareClientsStore(db, access.isNull() ? std::nullopt : std::optional<QString>(access), &error);
    QVERIFY2(outcome, qPrintable(error));
    QVERIFY(outcome->hasClients);
    QCOMPARE(int(outcome->view), view);
    QVERIFY2(outcome->note.contains(noteHas), qPrintable(outcome->note));

    // The whole list is compared, so the dropped index must be back and no other may have been
    // added to CLIENTES.
    QCOMPARE(rows(db, QStringLiteral("SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = "
                                     "'CLIENTES'")),
             QStringList{QStringLiteral("CLIENTES_CLICOD")});
    // Without a view the store cannot be opened by vesk, so the outcome must give the reason in
    // unopened, and no object called VESK may be left behind.
    if (view == int(ClientsOutcome::View::None)) {
        QVERIFY(!outcome->unopened.isEmpty());
        QCOMPARE(rows(db, QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE name = 'VESK'")),
                 QStringList{QStringLiteral("0")});
        return;
    }
    QVERIFY2(outcome->unopened.isEmpty(), qPrintable(outcome->unopened));
    // Whichever form it took, VESK lists the clients whose code repeats, each with its true row id, in order.
    const QStringList expected =
        rows(db, QStringLiteral("SELECT %1, CLICOD, CLINOM, CLIES FROM CLIENTES WHERE CLICOD IN (SELECT CLICOD FROM "
                                "CLIENTES GROUP BY CLICOD HAVING count(*) > 1) ORDER BY CLICOD, %1")
                     .arg(rowid));
    // There is no ORDER BY here on purpose: the order has to come from the view's own definition.
    // The name rowid must give the true row id even where CLIENTES has a column so called.
    const QStringList fromView = rows(db, QStringLiteral("SELECT rowid, CLICOD, CLINOM, CLIES FROM VESK"));
    QCOMPARE(fromView, expected);
    // Two empty lists would compare equal, so this makes sure there were repeated codes to list
    // and an order to check.
    QVERIFY(fromView.size() > 2);
}

void TestConvertQuery::reservedTableNames_data() {
    QTest::addColumn<QStringList>("access");
    QTest::addColumn<QStringList>("sqlite");
    // SQLite reserves the prefix sqlite_ with its underscore, so the bare name sqlite can stay as
    // it is.
    QTest::newRow("ordinary names kept") << QStringList{"CLIENTES", "Table1", "sqlite"}
                                         << QStringList{"CLIENTES", "Table1", "sqlite"};
    QTest::newRow("reserved prefix, any case")
        << QStringList{"sqlite_datos", "SQLite_Stat1"} << QStringList{"access_sqlite_datos", "access_SQLite_Stat1"};
    // sqlite_x would become access_sqlite_x, which differs only in case from the second table and
    // would clash with it, hence the _2. The name that was already valid is kept although it comes
    // later in the list.
    QTest::newRow("new name already taken")
        << QStringList{"sqlite_x", "ACCESS_SQLITE_X"} << QStringList{"access_sqlite_x_2", "ACCESS_SQLITE_X"};
}

// The names must be ones SQLite lets a table have.
void TestConvertQuery::reservedTableNames() {
    QFETCH(QStringList, access);
    QFETCH(QStringList, sqlite);
    const QStringList names = sqliteTableNames(access);
    QCOMPARE(names, sqlite);
    vesk::sqlite::Connection db;
    QVERIFY(dir_.isValid());
    QCOMPARE(db.create(dir_.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'))), SQLITE_OK);
    // The tables of a row all go into one database, so names that clash ignoring case fail here as
    // surely as reserved ones.
    for (const QString& name : names) {
        const QByteArray create = QStringLiteral("CREATE TABLE %1 (a)").arg(vesk::data::quoteIdentifier(name)).toUtf8();
        QVERIFY2(db.exec(create.constData()) == SQLITE_OK, qPrintable(db.errorMessage()));
    }
}

void TestConvertQuery::tokenizes_data() {
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("access");
    QTest::addColumn<QString>("tokens"); // kind:text, with W word, N name, S string, D number, Y symbol
    // The same double quotes give a text here and a name in the SQLite rows below, and <= must
    // stay one symbol.
    QTest::newRow("Access names and texts") << R"(SELECT [a b], "x""y" FROM t WHERE c<=1.5)" << true
                                            << R"(W:SELECT N:a b Y:, S:x"y W:FROM W:t W:WHERE W:c Y:<= D:1.5)";
    QTest::newRow("SQLite names and texts") << R"(SELECT "a""b", `c`, [d e], 'it''s' AS x$1)" << false
                                            << R"(W:SELECT N:a"b Y:, N:c Y:, N:d e Y:, S:it's W:AS W:x$1)";
    QTest::newRow("SQLite numbers and any sign") << "0x1F+1e5 # b" << false << "D:0x1F Y:+ D:1e5 Y:# W:b";
    // In SQLite's dialect an unclosed text or name runs to the end of the input without an error,
    // whereas an Access query left open is refused.
    QTest::newRow("SQLite text left open") << "x = 'open" << false << "W:x Y:= S:open";
    QTest::newRow("SQLite name left open") << "x = \"open" << false << "W:x Y:= N:open";
}

// Each token's text, and its place: the places and the spaces between them give the SQL back.
void TestConvertQuery::tokenizes() {
    QFETCH(QString, sql);
    QFETCH(bool, access);
    QFETCH(QString, tokens);
    QString error;
    const auto split = tokenizeSql(sql, access ? SqlDialect::Access : SqlDialect::Sqlite, &error);
    QVERIFY2(split, qPrintable(error));
    // The list must close with an End token, which gets no letter below but must reach the end of
    // the SQL for the rebuilt text to match.
    QCOMPARE(split->back().kind, SqlToken::Kind::End);
    QStringList got;
    QString rebuilt;
    qsizetype at = 0;
    for (const SqlToken& token : *split) {
        // Tokens come in order, do not overlap and leave only blanks between them. For x = 'open
        // the places are 0 to 1, 2 to 3 and 4 to 9, and each step copies the gap together with its
        // token.
        QVERIFY(token.begin >= at && token.end >= token.begin);
        QVERIFY(QStringView(sql).sliced(at, token.begin - at).trimmed().isEmpty());
        rebuilt += sql.mid(at, token.end - at);
        at = token.end;
        // The letter is picked by the numeric value of the kind, so the order of SqlToken::Kind
        // and that of the letters WNSDY must agree.
        if (token.kind != SqlToken::Kind::End)
            got.append(QString(QLatin1Char("WNSDY"[int(token.kind)])) + QLatin1Char(':') + token.text);
    }
    QCOMPARE(got.join(QLatin1Char(' ')), tokens);
    QCOMPARE(rebuilt, sql);
}

void TestConvertQuery::rebuiltAsMdbQueriesDoes_data() {
    QTest::addColumn<QString>("query");
    for (const char* query :
         {"SelectQuery", "UpdateQuery", "AppendQuery", "DeleteQuery", "MakeTableQuery", "CrosstabQuery"})
        QTest::newRow(query) << QString::fromLatin1(query);
}

// Where there is no mdb-queries (Windows), a stored query's text is rebuilt from the catalog: the same text it
// prints, DISTINCT, expressions, several tables, WHERE and ORDER BY included.
void TestConvertQuery::rebuiltAsMdbQueriesDoes() {
    QFETCH(QString, query);
    const QString sample = QDir(QStringLiteral(VESK_JET_SAMPLES)).filePath(QStringLiteral("queryTestV2000.mdb"));
    // The sample is kept outside the test, so its absence skips the row, while a missing
    // mdb-queries fails it below.
    if (!QFile::exists(sample))
        QSKIP(qPrintable(QStringLiteral("No está la muestra %1.").arg(sample)));
    const vesk::test::Run printed = vesk::test::mdbQuery(sample, query);
    QVERIFY2(printed.exitCode == 0, "mdb-queries (mdbtools) is needed");
    QString error;
    const std::unique_ptr<JetSource> source = JetSource::open(sample, &error);
    QVERIFY2(source, qPrintable(error));
    // The name is looked up in capitals and must come back as the catalog spells it: SELECTQUERY
    // gives SelectQuery.
    QCOMPARE(source->queryName(query.toUpper()), query);
    const std::optional<QString> rebuilt = source->catalogQueryText(query, &error);
    QVERIFY2(rebuilt, qPrintable(error));
    // Only the printed text is trimmed, so the rebuilt one must carry no blanks or line break of
    // its own at either end.
    QCOMPARE(*rebuilt, printed.out.trimmed());
}

// Runs the slots without a QCoreApplication, so nothing here may rely on one. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(TestConvertQuery)
#include "tst_convert_query.moc"
