#include "data/datasource.h"
#include "data/names.h"
#include "tests/fixture.h"
#include "tests/immutable.h"
#include "tests/session.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>

using namespace vesk;
using namespace vesk::test;

namespace {

const QByteArray allCodes = "SELECT group_concat(CLICOD) FROM (SELECT CLICOD FROM CLIENTES ORDER BY rowid)";

// Another program on the same file: the sqlite3 shell (a stand-in on Windows), fed through its standard input.
class OtherProgram {
public:
    explicit OtherProgram(const QString& path) {
        shell_.setProcessChannelMode(QProcess::MergedChannels);
        shell_.start(VESK_SQL_SHELL, {"-batch", path});
    }
    ~OtherProgram() {
        shell_.closeWriteChannel();
        if (!shell_.waitForFinished(5000))
            shell_.kill();
    }
    bool started() { return shell_.waitForStarted(5000); }

    // Runs statements and waits until the shell has done them.
    QString run(const QByteArray& sql) {
        shell_.write(sql + "\nSELECT 'done';\n");
        QByteArray output;
        while (!output.contains("done\n") && shell_.waitForReadyRead(5000))
            output += shell_.readAll();
        return QString::fromUtf8(output);
    }

private:
    QProcess shell_;
};

} // namespace

class TestFaults : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void damagedFileAtStart_data();
    void damagedFileAtStart();
    void otherProgramWritesWhileShown();
    void lockedByOtherProgram_data();
    void lockedByOtherProgram();
    void staleRow_data();
    void staleRow();
    void unwritable_data();
    void unwritable();
    void vanishedFile();
    void unusualData();

private:
    QString path() const { return dir->filePath(QStringLiteral("clientes.mdb")); }
    std::unique_ptr<Session> open(const QByteArray& sql = QByteArray(storeSchema) + duplicatedClients);
    void runCommand(Session& s, const QString& command, const QString& reply = QStringLiteral("500"));

    std::unique_ptr<QTemporaryDir> dir;
};

void TestFaults::init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestFaults::cleanup() {
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
    QCOMPARE(openHandles(path()), 0);
}

std::unique_ptr<Session> TestFaults::open(const QByteArray& sql) {
    return openSession(path(), sql);
}

void TestFaults::runCommand(Session& s, const QString& command, const QString& reply) {
    if (command == QLatin1String("Borrar")) {
        s.prompts.confirmAnswers.enqueue(true);
        QVERIFY(s.press(s.window.Command1));
    } else {
        s.prompts.textAnswers.enqueue(reply);
        QVERIFY(s.press(s.window.Command3));
    }
}

void TestFaults::damagedFileAtStart_data() {
    QTest::addColumn<int>("keep");           // bytes of a good store kept; -1 for all
    QTest::addColumn<QByteArray>("garbage"); // bytes written after them
    QTest::addColumn<QString>("says");
    QTest::newRow("zero bytes") << 0 << QByteArray() << "vacío";
    QTest::newRow("garbage") << 0 << QByteArray(5000, '\x5a') << "no es una base de datos SQLite";
    QTest::newRow("header only") << 100 << QByteArray() << "dañado";
    QTest::newRow("truncated to one page") << 4096 << QByteArray() << "dañado";
    QTest::newRow("garbage after the first page") << 4096 << QByteArray(12288, '\x5a') << "dañado";
}

void TestFaults::damagedFileAtStart() {
    QFETCH(int, keep);
    QFETCH(QByteArray, garbage);
    QFETCH(QString, says);

    // A good store of several pages, then cut and spoilt.
    const QString good = dir->filePath("good.db");
    QByteArray many;
    for (int i = 0; i < 300; ++i)
        many += "INSERT INTO CLIENTES VALUES (" + QByteArray::number(i % 150) + ", 'Cliente con un nombre largo " +
                QByteArray::number(i) + "', 'A', NULL);";
    writeDatabase(good, QByteArray(storeSchema) + many);
    QFile file(path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(fileBytes(good).left(keep) + garbage);
    file.close();
    const QByteArray before = fileBytes(path());

    // Damage found at open or by the first reading of the list: said the same way, and nothing shown.
    Session s(path());
    if (s.window.load())
        QVERIFY(s.waitForList());
    QCOMPARE(s.prompts.alerts().size(), 1);
    QVERIFY2(s.prompts.alerts()[0].contains(says), qPrintable(s.prompts.alerts()[0]));
    QVERIFY(s.prompts.alerts()[0].contains(QDir::toNativeSeparators(path())));
    QCOMPARE(s.rows(), 0);
    QCOMPARE(fileBytes(path()), before);
}

void TestFaults::otherProgramWritesWhileShown() {
    auto s = open();
    QVERIFY(s);
    s->clickRow(2);
    OtherProgram other(path());
    QVERIFY(other.started());
    const QString output = other.run(".timeout 0\nBEGIN IMMEDIATE; DELETE FROM CLIENTES WHERE CLICOD = 30;"
                                     "UPDATE CLIENTES SET CLINOM = 'Eva María' WHERE CLINOM = 'Eva Ruiz'; COMMIT;");
    QVERIFY2(!output.contains("Error") && output.contains("done"), qPrintable(output));
    QCOMPARE(scalar(path(), allCodes), "10,10,20,20,20");
}

void TestFaults::lockedByOtherProgram_data() {
    QTest::addColumn<QString>("command");
    QTest::newRow("Borrar") << "Borrar";
    QTest::newRow("Cambiar") << "Cambiar";
}

void TestFaults::lockedByOtherProgram() {
    QFETCH(QString, command);
    auto s = open();
    QVERIFY(s);
    {
        OtherProgram other(path());
        QVERIFY(other.started());
        QVERIFY(other.run("BEGIN IMMEDIATE; UPDATE CLIENTES SET CLITEL = 'x' WHERE CLICOD = 30;").contains("done"));
        // While the command waits, the window's event loop turns (it paints), under a busy cursor, and another
        // command clicked meanwhile does not start.
        int turns = 0;
        bool busyCursor = false;
        QTimer watch;
        connect(&watch, &QTimer::timeout, &watch, [&] {
            ++turns;
            busyCursor = busyCursor ||
                         (QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor);
            if (turns == 3)
                s->window.Command3->click();
        });
        watch.start(50);
        runCommand(*s, command); // waits for the lock a few seconds, then gives up
        watch.stop();
        QVERIFY2(turns >= 10, qPrintable(QString::number(turns)));
        QVERIFY(busyCursor);
        QVERIFY(!QApplication::overrideCursor());
        QCOMPARE(
            std::count_if(s->prompts.shown.begin(), s->prompts.shown.end(),
                          [](const FakePrompts::Shown& shown) { return shown.kind == FakePrompts::Shown::AskText; }),
            command == "Cambiar" ? 1 : 0);
        QCOMPARE(s->prompts.alerts().size(), 1);
        QVERIFY2(s->prompts.alerts()[0].contains("ocupada"), qPrintable(s->prompts.alerts()[0]));
    } // the other program ends without committing
    QCOMPARE(scalar(path(), allCodes), "10,10,20,20,20,30");
    QCOMPARE(s->rows(), 5);

    // Once the lock is gone, the same command goes through.
    runCommand(*s, command);
    QCOMPARE(s->prompts.alerts().size(), 1);
    QCOMPARE(scalar(path(), allCodes), command == "Borrar" ? "10,20,20,20,30" : "500,10,20,20,20,30");
}

void TestFaults::staleRow_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("meanwhile");
    QTest::addColumn<QString>("codesAfter");
    QTest::addColumn<int>("rowsAfter");
    const QByteArray deleted = "DELETE FROM CLIENTES WHERE CLINOM = 'Luis Gil'";
    const QByteArray recoded = "UPDATE CLIENTES SET CLICOD = 40 WHERE CLINOM = 'Luis Gil'";
    QTest::newRow("Borrar, deleted") << "Borrar" << deleted << "10,10,20,20,30" << 4;
    QTest::newRow("Borrar, re-coded") << "Borrar" << recoded << "10,10,40,20,20,30" << 4;
    QTest::newRow("Cambiar, deleted") << "Cambiar" << deleted << "10,10,20,20,30" << 4;
    QTest::newRow("Cambiar, re-coded") << "Cambiar" << recoded << "10,10,40,20,20,30" << 4;
}

void TestFaults::staleRow() {
    QFETCH(QString, command);
    QFETCH(QByteArray, meanwhile);
    QFETCH(QString, codesAfter);
    QFETCH(int, rowsAfter);
    auto s = open();
    QVERIFY(s);
    s->clickRow(2); // Luis Gil
    QVERIFY(execOn(path(), meanwhile));
    runCommand(*s, command);
    QCOMPARE(s->prompts.alerts().size(), 1);
    QVERIFY(s->prompts.alerts()[0].contains("Otro programa"));
    QCOMPARE(scalar(path(), allCodes), codesAfter);
    QCOMPARE(s->rows(), rowsAfter); // read again: the list tells the truth
}

void TestFaults::unwritable_data() {
    QTest::addColumn<bool>("folder"); // the folder rather than the file
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("says");
    QTest::newRow("read-only file, Borrar") << false << "Borrar"
                                            << "solo lectura";
    QTest::newRow("read-only file, Cambiar") << false << "Cambiar"
                                             << "solo lectura";
#ifndef _WIN32 // a Windows folder's read-only attribute does not keep files from being made in it
    QTest::newRow("no journal in the folder, Borrar") << true << "Borrar"
                                                      << "diario";
    QTest::newRow("no journal in the folder, Cambiar") << true << "Cambiar"
                                                       << "diario";
#endif
}

void TestFaults::unwritable() {
    QFETCH(bool, folder);
    QFETCH(QString, command);
    QFETCH(QString, says);
    writeDatabase(path(), QByteArray(storeSchema) + duplicatedClients);
    const QByteArray before = fileBytes(path());
    const Immutable guard(folder ? dir->path() : path());
    if (!guard.applied())
        QSKIP(
            "cannot make a file unwritable for this user here (chattr +i, a read-only mode; on Windows, the read-only "
            "attribute)");

    Session s(path());
    QVERIFY(s.window.load()); // reading still works
    s.window.show();
    QVERIFY(s.waitForList());
    runCommand(s, command);
    QCOMPARE(s.prompts.alerts().size(), 1);
    QVERIFY2(s.prompts.alerts()[0].contains(says), qPrintable(s.prompts.alerts()[0]));
    // The message is Spanish only; the engine's own words are kept for the details.
    const FakePrompts::Shown& alert = s.prompts.shown.last();
    QVERIFY2(!alert.text.contains("readonly") && !alert.text.contains("unable") && !alert.text.contains("("),
             qPrintable(alert.text));
    // The engine's or, for a journal the folder cannot take, the system's.
    QVERIFY2(alert.details.contains("readonly") || alert.details.contains("not permitted") ||
                 alert.details.contains("Permission denied"),
             qPrintable(alert.details));
    QCOMPARE(fileBytes(path()), before);
    QCOMPARE(s.rows(), 5);

    // The window goes on: it still moves and asks.
    s.clickRow(3);
    QCOMPARE(s.window.Text1->text(), "20");
    s.prompts.confirmAnswers.enqueue(false);
    QVERIFY(s.press(s.window.Command1));
    QCOMPARE(s.prompts.shown.last().kind, FakePrompts::Shown::Confirm);
}

void TestFaults::vanishedFile() {
    auto s = open();
    QVERIFY(s);
#ifdef _WIN32
    // Windows refuses to delete or move a file that the program holds open: it cannot vanish under the window.
    QVERIFY(!QFile::remove(path()));
    QVERIFY(!QFile::rename(path(), path() + ".moved"));
    QCOMPARE(s->rows(), 5);
    return;
#endif
    QVERIFY(QFile::remove(path()));
    for (const QString& command : {QStringLiteral("Borrar"), QStringLiteral("Cambiar")}) {
        s->prompts.shown.clear();
        runCommand(*s, command);
        QCOMPARE(s->prompts.alerts().size(), 1);
        QVERIFY2(s->prompts.alerts()[0].contains("borrado o movido") || s->prompts.alerts()[0].contains("No existe"),
                 qPrintable(s->prompts.alerts()[0]));
    }
    QVERIFY(!QFile::exists(path())); // nothing was created in its place
    QCOMPARE(s->rows(), 5);
}

void TestFaults::unusualData() {
    // A view with extra columns, in another order, over codes of every storage class.
    const QString longName(10000, u'ñ');
    auto s = open(R"sql(
        CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES, OTRO);
        CREATE VIEW VESK AS SELECT CLIES, 'x' AS EXTRA, CLINOM, rowid AS rowid, CLICOD, OTRO FROM CLIENTES ORDER BY rowid;
        INSERT INTO CLIENTES VALUES ('A-12', 'texto', 'A', 1), (NULL, 'nulo', 'A', 2),
            (9007199254740993, 'enorme', 'A', 3), (9007199254740992, 'enorme', 'A', 4),
            (7, ')sql" +
                  longName.toUtf8() + R"sql(', 'A', 5), (X'00FF', 'blob', 'A', 6);
    )sql");
    QVERIFY(s);
    QCOMPARE(s->rows(), 6);
    QCOMPARE(s->cell(0, 0), "A-12");
    QCOMPARE(s->cell(1, 0), "");
    QCOMPARE(s->cell(2, 0), "9007199254740993");
    QCOMPARE(s->cell(3, 0), "9007199254740992");
    QCOMPARE(s->cell(4, 1), longName);
    QCOMPARE(s->cell(0, 2), "A");

    // Each command acts on its own record only, even where codes differ by less than a double can tell.
    s->clickRow(2);
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    QVERIFY(s->prompts.alerts().isEmpty());
    QCOMPARE(scalar(path(), "SELECT group_concat(OTRO) FROM (SELECT OTRO FROM CLIENTES ORDER BY rowid)"), "1,2,4,5,6");

    s->clickRow(0); // the text code
    s->prompts.textAnswers.enqueue("12");
    QVERIFY(s->press(s->window.Command3));
    QCOMPARE(s->prompts.shown.last().title, "Cambiar codigo A-12 por codigo...");
    QCOMPARE(scalar(path(), "SELECT OTRO FROM CLIENTES WHERE CLICOD = 12"), "1");

    s->clickRow(4); // the blob code
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    QVERIFY(s->prompts.alerts().isEmpty());
    QCOMPARE(scalar(path(), "SELECT group_concat(OTRO) FROM (SELECT OTRO FROM CLIENTES ORDER BY rowid)"), "1,2,4,5");
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
