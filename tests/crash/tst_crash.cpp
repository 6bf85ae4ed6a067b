#include "data/sqlite/kit.h"
#include "data/sqlite/sqlitestore.h"
#include "tests/fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <algorithm>
#include <limits>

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

// The child's arguments for one command on the store at path: "delete", "change", or "undo delete" and "undo
// change", which undo that command once it has run.
QStringList childArguments(const QString& path, const QString& command) {
    if (command.startsWith(QLatin1String("undo")))
        return {path, QStringLiteral("undo")};
    if (command == QLatin1String("delete"))
        return {path, command, QString::number(deletedRowid)};
    return {path, command, QString::number(recodedRowid), QString::number(newCode)};
}

// The store at path with its journal and any file SQLite keeps beside it.
QStringList storeFiles(const QString& path) {
    const QFileInfo store(path);
    QStringList files;
    for (const QFileInfo& file : store.dir().entryInfoList({store.fileName() + QLatin1Char('*')}, QDir::Files))
        files.append(file.absoluteFilePath());
    return files;
}

// Puts an untouched copy of the store at from, with its journal, at path, with nothing left from an earlier run.
bool freshCopy(const QString& from, const QString& path) {
    for (const QString& file : storeFiles(path))
        QFile::remove(file);
    for (const QString& file : storeFiles(from)) {
        if (!QFile::copy(file, path + file.mid(from.size())))
            return false;
    }
    return true;
}

// What the program makes of the store after a run: the change the command makes (or undoes) is offered for undo
// exactly when the store holds it (changed), and undoing it gives back the store's rows without it (unchanged).
void checkJournal(const QString& path, const QString& command, bool changed, const QStringList& unchanged) {
    using namespace vesk::data;
    SqliteStore store(path);
    QVERIFY(store.open(Store::Source::Duplicates).ok());
    std::optional<Change> last;
    QVERIFY(store.lastChange(last, std::numeric_limits<qint64>::max()).ok());
    // The change is there unless it ran, or its undo did.
    QCOMPARE(bool(last), changed);
    if (!last)
        return;
    const bool deleted = command.endsWith(QLatin1String("delete"));
    QCOMPARE(last->kind, deleted ? Change::Kind::Deleted : Change::Kind::CodeChanged);
    QCOMPARE(last->key.toLongLong(), deleted ? deletedRowid : recodedRowid);
    QVERIFY(store.undo(*last).ok());
    store.close();
    QString integrity;
    QCOMPARE(contents(path, &integrity), unchanged);
    QCOMPARE(integrity, QStringLiteral("ok"));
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
    // The store a command starts from, in a journal mode: the template, or for an undo the template after the
    // command undone.
    QString start(const QString& mode, const QString& command);
    // The rows of the start store and of the same after the command, as the engine alone makes them.
    void expected(const QString& mode, const QString& command, QStringList& before, QStringList& after);

    QTemporaryDir dir_;
};

void CrashTest::initTestCase() {
    QVERIFY(dir_.isValid());
    const QString store = dir_.filePath(QStringLiteral("delete.mdb"));
    writeDatabase(store, QByteArray("PRAGMA page_size = 1024;") + storeSchema + clientRows);
    QCOMPARE(scalar(store, "SELECT count(*) FROM VESK WHERE rowid IN (" + QByteArray::number(deletedRowid) + ", " +
                               QByteArray::number(recodedRowid) + ")"),
             QStringLiteral("2"));
    QVERIFY(scalar(store, "PRAGMA page_count").toInt() > 20);
    QCOMPARE(scalar(store, "PRAGMA journal_mode"), QStringLiteral("delete"));
    const QString wal = dir_.filePath(QStringLiteral("wal.mdb"));
    QVERIFY(QFile::copy(store, wal));
    QCOMPARE(scalar(wal, "PRAGMA journal_mode = WAL"), QStringLiteral("wal"));
    QVERIFY(!QFile::exists(wal + QStringLiteral("-wal")));
    // The same two with a journal in WAL mode: an empty file in that mode, which the program gives its tables.
    for (const char* mode : {"delete", "wal"}) {
        const QString path = dir_.filePath(QStringLiteral("%1-walj.mdb").arg(QLatin1String(mode)));
        QVERIFY(QFile::copy(dir_.filePath(QStringLiteral("%1.mdb").arg(QLatin1String(mode))), path));
        writeDatabase(vesk::data::SqliteStore::journalPath(path), "PRAGMA journal_mode = WAL;");
        QCOMPARE(scalar(vesk::data::SqliteStore::journalPath(path), "PRAGMA journal_mode"), QStringLiteral("wal"));
    }
}

QString CrashTest::start(const QString& mode, const QString& command) {
    const QString plain = dir_.filePath(mode + QStringLiteral(".mdb"));
    if (!command.startsWith(QLatin1String("undo")))
        return plain;
    const QString done = command.mid(5);
    const QString path = dir_.filePath(mode + QLatin1Char('-') + done + QStringLiteral(".mdb"));
    if (!QFile::exists(path)) {
        if (!freshCopy(plain, path))
            return {};
        QProcess child;
        child.start(QStringLiteral(VESK_CRASHCHILD), childArguments(path, done));
        if (!child.waitForFinished(30000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            return {};
    }
    return path;
}

void CrashTest::expected(const QString& mode, const QString& command, QStringList& before, QStringList& after) {
    QString integrity;
    const QString plain = dir_.filePath(mode + QStringLiteral(".mdb"));
    const QStringList original = contents(plain, &integrity);
    QCOMPARE(integrity, QStringLiteral("ok"));
    const QString changed = dir_.filePath(QStringLiteral("expected.mdb"));
    QVERIFY(freshCopy(plain, changed));
    QVERIFY(execOn(changed, command.endsWith(QLatin1String("delete"))
                                ? "DELETE FROM CLIENTES WHERE rowid = " + QByteArray::number(deletedRowid)
                                : "UPDATE CLIENTES SET CLICOD = " + QByteArray::number(newCode) +
                                      " WHERE rowid = " + QByteArray::number(recodedRowid)));
    const QStringList withChange = contents(changed, &integrity);
    QVERIFY(withChange != original);
    const bool undoing = command.startsWith(QLatin1String("undo"));
    before = undoing ? withChange : original;
    after = undoing ? original : withChange;
}

void CrashTest::killedCommand_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("point");
    // Whether a killed run can keep the change. In WAL mode the store commits before the journal's last write; with
    // a rollback journal both files commit when the super-journal goes, before their own journals are removed; and
    // a kill at a statement comes at the latest as the list is read again.
    QTest::addColumn<bool>("killKeepsChange");

    for (const char* mode : {"delete", "wal", "delete-walj", "wal-walj"}) {
        // Only with both files in a rollback journal is there one commit for both.
        const bool wal = QByteArrayView(mode) != "delete";
        for (const char* command : {"delete", "change", "undo delete", "undo change"}) {
            QTest::addRow("%s mode, %s, before each file write, sync, truncation, deletion", mode, command)
                << QString::fromLatin1(mode) << QString::fromLatin1(command) << QStringLiteral("io") << true;
            QTest::addRow("%s mode, %s, halfway through each write", mode, command)
                << QString::fromLatin1(mode) << QString::fromLatin1(command) << QStringLiteral("torn") << wal;
            QTest::addRow("%s mode, %s, before each statement", mode, command)
                << QString::fromLatin1(mode) << QString::fromLatin1(command) << QStringLiteral("stmt") << true;
        }
    }
}

// Kills the child at point 1, 2, ... of the command until a run gets through; after each run the store must be sound
// and hold either the whole change or none of it, once a run kept the change every later one must, and the journal
// must offer the change for undo exactly when the store holds it.
void CrashTest::killedCommand() {
    QFETCH(QString, mode);
    QFETCH(QString, command);
    QFETCH(QString, point);
    QFETCH(bool, killKeepsChange);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString path = work.filePath(QStringLiteral("clientes.mdb"));
    const QString from = start(mode, command);
    QVERIFY2(!from.isEmpty(), "cannot make the store the command starts from");
    QStringList before, after, original;
    expected(mode, command, before, after);
    if (QTest::currentTestFailed())
        return;
    const bool undoing = command.startsWith(QLatin1String("undo"));
    original = undoing ? after : before;

    const QStringList arguments = childArguments(path, command);
    QStringList killPoints;
    bool changeKept = false;
    bool killKept = false;
    int kills = 0;
    QString integrity;
    for (int n = 1;; ++n) {
        QVERIFY2(n < 300, "the command never completed");
        QVERIFY(freshCopy(from, path));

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
        checkJournal(path, command, whole != undoing, original);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QStringLiteral("after ") + where));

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

    // The kills stopped the command inside its commits, in every file each writes.
    QStringList wanted;
    if (mode == QLatin1String("delete-walj")) {
        wanted = {QStringLiteral("write journal"), QStringLiteral("write db"), QStringLiteral("write diario-wal")};
        if (point == QLatin1String("io"))
            wanted += {QStringLiteral("sync journal"), QStringLiteral("sync db"), QStringLiteral("delete journal"),
                       QStringLiteral("sync diario-wal")};
    } else if (mode == QLatin1String("wal-walj")) {
        wanted = {QStringLiteral("write wal"), QStringLiteral("write diario-wal")};
        if (point == QLatin1String("io"))
            wanted += {QStringLiteral("sync wal"), QStringLiteral("sync diario-wal")};
    } else if (mode == QLatin1String("wal")) {
        wanted = {QStringLiteral("write wal"), QStringLiteral("write diario-journal"), QStringLiteral("write diario")};
        if (point == QLatin1String("io"))
            wanted +=
                {QStringLiteral("sync wal"), QStringLiteral("sync diario"), QStringLiteral("delete diario-journal")};
    } else {
        wanted = {QStringLiteral("write journal"), QStringLiteral("write diario-journal"), QStringLiteral("write db"),
                  QStringLiteral("write diario")};
        if (point == QLatin1String("io"))
            wanted += {QStringLiteral("write super-journal"),
                       QStringLiteral("sync journal"),
                       QStringLiteral("sync db"),
                       QStringLiteral("sync diario"),
                       QStringLiteral("delete super-journal"),
                       QStringLiteral("delete journal"),
                       QStringLiteral("delete diario-journal")};
    }
    for (const QString& what : wanted) {
        const QRegularExpression pattern(QRegularExpression::escape(what) + QStringLiteral(" .* during \"COMMIT\""));
        QVERIFY2(std::any_of(killPoints.begin(), killPoints.end(),
                             [&](const QString& killPoint) { return pattern.match(killPoint).hasMatch(); }),
                 qPrintable(what + QStringLiteral(" not among:\n") + killPoints.join(QLatin1Char('\n'))));
    }
}

void CrashTest::fullDisk_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("point"); // full: one write fails; fullfrom: every write from it on
    for (const char* point : {"full", "fullfrom"}) {
        for (const char* mode : {"delete", "wal", "delete-walj", "wal-walj"}) {
            for (const char* command : {"delete", "change", "undo delete", "undo change"})
                QTest::addRow("%s, %s mode, %s", point, mode, command)
                    << QString::fromLatin1(mode) << QString::fromLatin1(command) << QString::fromLatin1(point);
        }
    }
}

// Each write of the command in turn fails as on a full disk (that one, or every one from it on): the command reports
// it and the store keeps its rows, or, where the store had committed before the journal's write failed, the change
// stands, is told as made, and the journal offers it.
void CrashTest::fullDisk() {
    QFETCH(QString, mode);
    QFETCH(QString, command);
    QFETCH(QString, point);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString path = work.filePath(QStringLiteral("clientes.mdb"));
    const QString from = start(mode, command);
    QVERIFY2(!from.isEmpty(), "cannot make the store the command starts from");
    QStringList before, after;
    expected(mode, command, before, after);
    if (QTest::currentTestFailed())
        return;
    const bool undoing = command.startsWith(QLatin1String("undo"));
    const QStringList arguments = childArguments(path, command);

    QString integrity;
    int failures = 0;
    for (int n = 1;; ++n) {
        QVERIFY2(n < 300, "the command never completed");
        QVERIFY(freshCopy(from, path));

        QProcess child;
        child.start(QStringLiteral(VESK_CRASHCHILD),
                    arguments + QStringList{QStringLiteral("%1:%2").arg(point).arg(n)});
        QVERIFY2(child.waitForFinished(30000), "the child did not end");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        const QString err = QString::fromUtf8(child.readAllStandardError());
        const QStringList now = contents(path, &integrity);
        QVERIFY2(integrity == QLatin1String("ok"), qPrintable(integrity));
        const QString where = QStringLiteral("%1:%2: %3%4").arg(point).arg(n).arg(out, err);
        if (child.exitCode() == 0) {
            QVERIFY2(now == after, qPrintable(where));
        } else {
            ++failures;
            QCOMPARE(child.exitCode(), 2);
            QVERIFY2(err.contains(QStringLiteral("El disco está lleno")), qPrintable(where));
            QVERIFY2(now == before, qPrintable(where + QStringLiteral(" left a partial change")));
        }
        checkJournal(path, command, (now == after) != undoing, undoing ? after : before);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QStringLiteral("after ") + where));
        // Done once a run makes fewer writes than the one to fail.
        const QRegularExpressionMatch writes = QRegularExpression(QStringLiteral("\\btorn=(\\d+)")).match(out);
        if (child.exitCode() == 0 && writes.hasMatch() && writes.captured(1).toInt() < n)
            break;
    }
    QVERIFY(failures > 1);
}

QTEST_GUILESS_MAIN(CrashTest)
#include "tst_crash.moc"
