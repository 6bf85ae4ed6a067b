#include "data/sqlite/kit.h"
#include "tests/fixture.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <algorithm>

using namespace vesk::test;

namespace {

// 400 clients on small pages, so that a change touches several table and index pages; every twentieth client
// repeats the code of the one before it.
const QByteArray clientRows = R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
INSERT INTO CLIENTES (rowid, CLICOD, CLINOM, CLIES, CLITEL)
SELECT i, (CASE WHEN i % 20 = 0 THEN i - 1 ELSE i END) * 10, printf('Cliente %04d, calle larga numero %d', i, i * 7),
       CASE WHEN i % 3 = 0 THEN NULL ELSE 'Activo' END, printf('600%06d', i)
FROM n;
)sql";

// A duplicated client for "Borrar", and one for "Cambiar" with a free code that files it at the other end of
// the index.
constexpr qint64 deletedRowid = 200;
constexpr qint64 recodedRowid = 20;
constexpr qint64 newCode = 999999;

// Everything a change could touch: the schema, then every client with every column, in rowid order.
// Opening read-write lets the engine roll back a journal left by a killed writer.
QStringList contents(const QString& path, QString* integrity) {
    vesk::sqlite::Connection db;
    QStringList lines;
    if (db.open(path) != SQLITE_OK) {
        *integrity = QStringLiteral("cannot open: %1").arg(db.errorMessage());
        return lines;
    }
    const auto column = [&](const char* sql) {
        QStringList values;
        vesk::sqlite::Statement statement;
        if (statement.prepare(db, sql) != SQLITE_OK) {
            values.append(QStringLiteral("<error: %1>").arg(db.errorMessage()));
            return values;
        }
        int rc;
        while ((rc = statement.step()) == SQLITE_ROW)
            values.append(QString::fromUtf8(statement.columnUtf8(0)));
        if (rc != SQLITE_DONE)
            values.append(QStringLiteral("<error: %1>").arg(db.errorMessage()));
        return values;
    };
    *integrity = column("PRAGMA integrity_check").join(QLatin1Char('\n'));
    lines = column("SELECT type || ' ' || name || ' ' || quote(sql) FROM sqlite_master ORDER BY name");
    lines += column("SELECT rowid || ' ' || quote(CLICOD) || ' ' || quote(CLINOM) || ' ' || quote(CLIES) || ' ' || "
                    "quote(CLITEL) FROM CLIENTES ORDER BY rowid");
    return lines;
}

// The child's arguments for one command on the store at path.
QStringList childArguments(const QString& path, const QString& command) {
    if (command == QLatin1String("delete"))
        return {path, command, QString::number(deletedRowid)};
    return {path, command, QString::number(recodedRowid), QString::number(newCode)};
}

// Puts an untouched copy of the template at path, with no journal left from an earlier run.
bool freshCopy(const QString& from, const QString& path) {
    QFile::remove(path);
    QFile::remove(path + QStringLiteral("-journal"));
    return QFile::copy(from, path);
}

} // namespace

class CrashTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void killedCommand_data();
    void killedCommand();
    void fullDisk_data();
    void fullDisk();

private:
    QTemporaryDir dir_;
    QString store_;
};

void CrashTest::initTestCase() {
    QVERIFY(dir_.isValid());
    store_ = dir_.filePath(QStringLiteral("template.mdb"));
    writeDatabase(store_, QByteArray("PRAGMA page_size = 1024;") + storeSchema + clientRows);
    QCOMPARE(scalar(store_, "SELECT count(*) FROM VESK WHERE rowid IN (" + QByteArray::number(deletedRowid) + ", " +
                                QByteArray::number(recodedRowid) + ")"),
             QStringLiteral("2"));
    QVERIFY(scalar(store_, "PRAGMA page_count").toInt() > 20);
    QCOMPARE(scalar(store_, "PRAGMA journal_mode"), QStringLiteral("delete"));
}

void CrashTest::killedCommand_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("point");
    // Whether a killed run can keep the change: a kill once COMMIT has returned (the list being read again).
    // The file points all come before the journal is removed, which is what commits.
    QTest::addColumn<bool>("killKeepsChange");

    for (const char* command : {"delete", "change"}) {
        QTest::addRow("%s, before each file write, sync, truncation, deletion", command)
            << QString::fromLatin1(command) << QStringLiteral("io") << false;
        QTest::addRow("%s, halfway through each write", command)
            << QString::fromLatin1(command) << QStringLiteral("torn") << false;
        QTest::addRow("%s, before each statement", command)
            << QString::fromLatin1(command) << QStringLiteral("stmt") << true;
    }
}

// Kills the child at point 1, 2, ... of the command until a run gets through; after each run the file must be
// sound and hold either the whole change or none of it, and once a run kept the change every later one must.
void CrashTest::killedCommand() {
    QFETCH(QString, command);
    QFETCH(QString, point);
    QFETCH(bool, killKeepsChange);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString path = work.filePath(QStringLiteral("clientes.mdb"));

    QString integrity;
    const QStringList before = contents(store_, &integrity);
    QCOMPARE(integrity, QStringLiteral("ok"));
    const QString expected = work.filePath(QStringLiteral("expected.mdb"));
    QVERIFY(QFile::copy(store_, expected));
    QVERIFY(execOn(expected, command == QLatin1String("delete")
                                 ? "DELETE FROM CLIENTES WHERE rowid = " + QByteArray::number(deletedRowid)
                                 : "UPDATE CLIENTES SET CLICOD = " + QByteArray::number(newCode) +
                                       " WHERE rowid = " + QByteArray::number(recodedRowid)));
    const QStringList after = contents(expected, &integrity);
    QVERIFY(after != before);

    const QStringList arguments = childArguments(path, command);
    QStringList killPoints;
    bool changeKept = false;
    bool killKept = false;
    int kills = 0;
    for (int n = 1;; ++n) {
        QVERIFY2(n < 200, "the command never completed");
        QVERIFY(freshCopy(store_, path));

        QProcess child;
        child.start(QStringLiteral(VESK_CRASHCHILD),
                    arguments + QStringList{point + QLatin1Char(':') + QString::number(n)});
        QVERIFY2(child.waitForFinished(30000), "the child did not end");
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        const bool killed = child.exitStatus() == QProcess::CrashExit;
        const QString where = QStringLiteral("%1:%2: %3%4").arg(point).arg(n).arg(out, err);
        QVERIFY2(killed ? err.startsWith(QLatin1String("kill ")) : child.exitCode() == 0, qPrintable(where));

        const QStringList now = contents(path, &integrity);
        QVERIFY2(integrity == QLatin1String("ok"), qPrintable(where + integrity));
        const bool whole = now == after;
        QVERIFY2(whole || now == before, qPrintable(where + QStringLiteral("neither the change nor the old rows")));
        QVERIFY2(whole || !changeKept, qPrintable(where + QStringLiteral("a change kept by an earlier kill is gone")));
        changeKept = whole;

        if (!killed) {
            QVERIFY2(whole, qPrintable(where));
            // The run that got through passed every point the killed runs stopped at, and no other.
            const QRegularExpressionMatch counts =
                QRegularExpression(QStringLiteral("\\b%1=(\\d+)").arg(point)).match(out);
            QVERIFY2(counts.hasMatch(), qPrintable(where));
            QCOMPARE(kills, counts.captured(1).toInt());
            break;
        }
        ++kills;
        killKept = killKept || whole;
        killPoints.append(err.trimmed());
    }
    qInfo("%d kill points", kills);
    QVERIFY(kills > 1);
    QCOMPARE(killKept, killKeepsChange);
    if (point == QLatin1String("stmt"))
        return;

    // The kills stopped the command inside its commit: while the journal was written and synced, while the file
    // itself was written and synced, and just before the journal was removed.
    const QString statement =
        command == QLatin1String("delete") ? QStringLiteral("\"DELETE ") : QStringLiteral("\"COMMIT\"");
    QStringList wanted = {QStringLiteral("write journal"), QStringLiteral("write db")};
    if (point == QLatin1String("io"))
        wanted += {QStringLiteral("sync journal"), QStringLiteral("sync db"), QStringLiteral("delete journal")};
    for (const QString& what : wanted) {
        const QRegularExpression pattern(QRegularExpression::escape(what) + QStringLiteral(" .* during ") +
                                         QRegularExpression::escape(statement));
        QVERIFY2(std::any_of(killPoints.begin(), killPoints.end(),
                             [&](const QString& killPoint) { return pattern.match(killPoint).hasMatch(); }),
                 qPrintable(what + QStringLiteral(" not among:\n") + killPoints.join(QLatin1Char('\n'))));
    }
}

void CrashTest::fullDisk_data() {
    QTest::addColumn<QString>("command");
    QTest::newRow("delete") << QStringLiteral("delete");
    QTest::newRow("change") << QStringLiteral("change");
}

// Each write of the command in turn fails as on a full disk: the command reports it and the file keeps its rows.
void CrashTest::fullDisk() {
    QFETCH(QString, command);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString path = work.filePath(QStringLiteral("clientes.mdb"));
    QString integrity;
    const QStringList before = contents(store_, &integrity);
    const QStringList arguments = childArguments(path, command);

    int failures = 0;
    for (int n = 1;; ++n) {
        QVERIFY2(n < 200, "the command never completed");
        QVERIFY(freshCopy(store_, path));

        QProcess child;
        child.start(QStringLiteral(VESK_CRASHCHILD), arguments + QStringList{QStringLiteral("full:%1").arg(n)});
        QVERIFY2(child.waitForFinished(30000), "the child did not end");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        const QString err = QString::fromUtf8(child.readAllStandardError());
        const QStringList now = contents(path, &integrity);
        QVERIFY2(integrity == QLatin1String("ok"), qPrintable(integrity));
        if (child.exitCode() == 0) {
            QVERIFY(now != before); // every write went through: the change is whole
            break;
        }
        ++failures;
        QCOMPARE(child.exitCode(), 2);
        QVERIFY2(err.contains(QStringLiteral("El disco está lleno")), qPrintable(err));
        QVERIFY2(now == before, qPrintable(QStringLiteral("full:%1 left a partial change").arg(n)));
    }
    QVERIFY(failures > 1);
}

QTEST_GUILESS_MAIN(CrashTest)
#include "tst_crash.moc"
