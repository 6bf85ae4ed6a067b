/*
 * Checks the PostgreSQL data sources, and the window and program built on them, against a live
 * server. Most tests make a schema of their own with pg::freshSchema, open a source or a window on
 * its connection string, run commands, then compare the tables over separate connections through
 * pg::scalar, so that committed state is what gets compared. Some play another program through
 * pg::exec or pg::OtherSession, or cut connections and stop the server. The list is read after
 * open() has returned, so tests wait for it with openWhole, waitForList or the QTRY macros before
 * relying on its rows.
 */
#include "app/program.h"
#include "data/datasource.h"
#include "data/names.h"
#include "data/postgres/passendhook.h"
#include "tests/postgres/pgfixture.h"
#include "tests/session.h"
#include "ui/prompts.h"

#include <libpq-fe.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>

using namespace vesk;
using namespace vesk::data;
using namespace vesk::test;

namespace {

// A smaller table than the one of pg::storeSchema: no CLITEL column and no VESK view, so that a
// test can leave the view out or write its own.
const QByteArray clientsTable =
    R"sql(CREATE TABLE "CLIENTES" (id serial PRIMARY KEY, "CLICOD" integer, "CLINOM" text, "CLIES" text);)sql";

// open() succeeds before the rows are all in, so its status says nothing of the reading. The &&
// keeps the order: nothing is waited for if the opening failed, and isComplete() then tells a list
// read to its end from one whose reading merely stopped.
bool openWhole(DuplicatesSource& source, const QString& store) {
    source.setDatabaseName(store);
    return source.open().ok() && waitForList(source.Recordset()) && source.Recordset().isComplete();
}

// Both parts of a status in one text, so that a search for a word, or for a password that must not
// appear, covers the detail as well as the message.
QString told(const Status& status) {
    return status.message() + QLatin1Char('\n') + status.detail();
}

} // namespace

// A TCP listener that answers a client's request for TLS as a server without it does: one 'N', then nothing.
class NoTlsListener {
public:
    // The port in the address is left at zero, which makes the system pick a free one; getsockname
    // then reads which. If any of the three calls fails, port_ stays 0 and no thread starts. The
    // thread comes last because it uses the socket already listening.
    NoTlsListener() {
#ifdef _WIN32
        // Winsock refuses socket() until the process has started it.
        WSADATA started;
        WSAStartup(MAKEWORD(2, 2), &started);
#endif
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(socket_, 4) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // One client at a time is enough here. The loop ends when accept() fails, which the
        // destructor brings about by shutting the socket.
        thread_ = std::thread([this] {
            Socket client;
            while ((client = ::accept(socket_, nullptr, nullptr)) != Socket(-1)) {
                char request[8];
                // The PostgreSQL request for TLS is 8 bytes long. MSG_WAITALL waits for the whole
                // of it, so a request that comes in pieces still gets its answer; a client that
                // closes earlier gets none.
                if (::recv(client, request, sizeof request, MSG_WAITALL) == sizeof request)
                    (void)!::send(client, "N", 1, 0);
                closeSocket(client);
            }
        });
    }
    // The thread is normally blocked in accept(), so the socket has to go before the join, or the
    // join would wait for ever. On Linux closing alone does not wake a blocked accept(); the
    // shutdown does.
    ~NoTlsListener() {
#ifdef _WIN32
        ::shutdown(socket_, SD_BOTH);
#else
        ::shutdown(socket_, SHUT_RDWR);
#endif
        closeSocket(socket_);
        // Not joinable when the constructor returned early, and joining such a thread would throw.
        if (thread_.joinable())
            thread_.join();
    }
    int port() const {
        return port_;
    }

private:
#ifdef _WIN32
    using Socket = SOCKET;
    static void closeSocket(Socket socket) {
        ::closesocket(socket);
    }
#else
    using Socket = int;
    static void closeSocket(Socket socket) {
        ::close(socket);
    }
#endif
    Socket socket_ = -1;
    int port_ = 0;
    // Assigned at the end of the constructor, after the port is known, and joined by the
    // destructor because its lambda uses this object's socket.
    std::thread thread_;
};

// Qt Test runs the private slots in the order of their declaration, and a slot named with _data
// before the test it feeds, which then runs once per row. The listener is a member, so its port is
// known before connectionRefusals_data puts it in a connection string. Q_OBJECT in a .cpp file is
// why the .moc file is included at the end.
class TestPostgres : public QObject {
    Q_OBJECT

    NoTlsListener noTlsListener;

private slots:
    void initTestCase();

    void contract_data();
    void contract();
    void connectionRefusals_data();
    void connectionRefusals();
    void windowOverTheServer();
    void longListComesInSteps();
    void commandEndsTheReading();
    void refusals();
    void codeTakenWhileWaiting();
    void codes_data();
    void codes();
    void lookup();
    void busy();
    void serverStopsAndStarts();
    void keptReadingConnectionEnded();
    void cancelAfterTheLastRow();
    void passwordDialog();
    void passwordCancelled();
    void rightsRefused();
    void socketStaysInThisProcess();
};

// When this slot fails Qt Test runs none of the others, so a missing server gives one clear
// message instead of a failure per test.
void TestPostgres::initTestCase() {
    QVERIFY2(!pg::socketFolder().isEmpty(), "no PostgreSQL server: run through ctest, whose fixture starts one");
    QCOMPARE(pg::scalar(pg::conninfo("public"), "SELECT 1"), "1");
}

// Each row is a schema script, the source to open on it, the status code expected and a piece of
// text the status must contain. An empty text is contained in any message, so the rows that open
// well check the code alone.
void TestPostgres::contract_data() {
    QTest::addColumn<QByteArray>("sql");
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");

    const QByteArray rows = pg::duplicatedClients;
    QTest::newRow("quoted upper case") << pg::storeSchema() + rows << "VESK" << int(Status::Code::Ok) << "";
    // Taking the quotes out of the rows as well as the schema makes the server fold all the names
    // to lower case. The source is still asked for as VESK and has to find it.
    QTest::newRow("unquoted lower case") << QByteArray(pg::storeSchema("integer", false) + rows).replace('"', "")
                                         << "VESK" << int(Status::Code::Ok) << "";
    QTest::newRow("no VESK") << clientsTable << "VESK" << int(Status::Code::MissingSource) << "VESK";
    QTest::newRow("no CLIENTES") << QByteArray("CREATE TABLE otra (x integer);") << "CLIENTES"
                                 << int(Status::Code::MissingSource) << "CLIENTES";
    // The schema aparte has a fixed name, unlike the fresh ones, and outlives the test: hence IF
    // NOT EXISTS and the DROP, without which a second run on the same cluster would fail in its
    // script.
    QTest::newRow("only outside the search_path")
        << QByteArray("CREATE SCHEMA IF NOT EXISTS aparte; DROP TABLE IF EXISTS aparte.\"CLIENTES\";"
                      "CREATE TABLE aparte.\"CLIENTES\" (id integer PRIMARY KEY, \"CLICOD\" integer, \"CLINOM\" text,"
                      " \"CLIES\" text);")
        << "CLIENTES" << int(Status::Code::MissingSource) << "CLIENTES";
    QTest::newRow("field missing") << QByteArray("CREATE TABLE clientes (id integer PRIMARY KEY, clicod integer, "
                                                 "clinom text);")
                                   << "CLIENTES" << int(Status::Code::MissingField) << "CLIES";
    QTest::newRow("view without rowid")
        << clientsTable + R"sql(CREATE VIEW "VESK" AS SELECT "CLICOD", "CLINOM", "CLIES" FROM "CLIENTES";)sql"
        << "VESK" << int(Status::Code::MissingField) << "rowid";
    // This row and the next edit the text of pg::storeSchema. QByteArray::replace does nothing
    // when the text is not found, so a change in that script's wording would leave the key as it
    // was, and the row would fail because the source opens.
    QTest::newRow("no primary key") << QByteArray(pg::storeSchema()).replace("id serial PRIMARY KEY", "id serial")
                                    << "VESK" << int(Status::Code::MissingField) << "no tiene clave primaria";
    QTest::newRow("two-column key") << QByteArray(pg::storeSchema())
                                           .replace("id serial PRIMARY KEY,", "id serial,")
                                           .replace("\"CLITEL\" text)",
                                                    "\"CLITEL\" text, PRIMARY KEY (id, \"CLICOD\"))")
                                    << "CLIENTES" << int(Status::Code::MissingField) << "varias columnas";
}

// The relations of the schema are counted before and after: opening a source, whether it succeeds
// or is refused, must not create or drop any.
void TestPostgres::contract() {
    QFETCH(QByteArray, sql);
    QFETCH(QString, source);
    QFETCH(int, code);
    QFETCH(QString, says);
    const QString store = pg::freshSchema(sql);
    const QByteArray objects = "SELECT count(*) FROM pg_class WHERE relnamespace = current_schema()::regnamespace";
    const QString before = pg::scalar(store, objects);

    DuplicatesSource duplicates;
    ClientsSource clients;
    // The reference serves for what the two sources share; open() is called on the concrete
    // object. Only VESK rows expect success, so the list checked below is the one that was opened.
    DataSource& opened = source == QLatin1String("VESK") ? static_cast<DataSource&>(duplicates) : clients;
    opened.setDatabaseName(store);
    const Status status = source == QLatin1String("VESK") ? duplicates.open() : clients.open();
    QCOMPARE(int(status.code()), code);
    QVERIFY2(told(status).contains(says), qPrintable(told(status)));
    QCOMPARE(opened.isOpen(), status.ok());
    if (status.ok()) {
        QVERIFY(waitForList(duplicates.Recordset()));
        // Of the six clients the one alone on 30 is no duplicate, which leaves 5. Row 2, after the
        // twins on 10, is the first client on 20.
        QCOMPARE(duplicates.Recordset().rowCount(), 5);
        QCOMPARE(duplicates.Recordset().index(2, 1).data().toString(), "Luis Gil");
    }
    QCOMPARE(pg::scalar(store, objects), before);
}

void TestPostgres::connectionRefusals_data() {
    QTest::addColumn<QString>("store");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    const QString host = pg::hostOptions();
    // libpq never uses TLS on a Unix socket: this one is asked for over TCP, of a listener that declines it.
    QTest::newRow("TLS required")
        << QStringLiteral("host=127.0.0.1 port=%1 dbname=vesk sslmode=require").arg(noTlsListener.port())
        << int(Status::Code::ConnectionLost) << "sslmode=require";
    // The string gives no port, yet the message must name one: 5432 is libpq's default. The user
    // sees where the program really tried to connect.
    QTest::newRow("no server there") << "host=/nonexistent dbname=vesk user=ana" << int(Status::Code::ConnectionLost)
                                     << "servidor /nonexistent, puerto 5432, base de datos vesk, usuario ana";
    QTest::newRow("no such database") << host + " dbname=nada user=vesk_admin" << int(Status::Code::NotDatabase)
                                      << "base de datos nada";
    // In a URI the options follow the question mark and are joined with &, so the spaces that part
    // them in hostOptions() are replaced.
    QTest::newRow("wrong password in the URI")
        << "postgresql://vesk_pw:topsecret@/vesk?" + QString(host).replace(QLatin1Char(' '), QLatin1Char('&'))
        << int(Status::Code::Denied) << "usuario vesk_pw";
    // libpq quotes the part it cannot read: here the password.
    QTest::newRow("unreadable URI") << "postgresql://vesk_pw:top%zzsecret@/vesk" << int(Status::Code::ConnectionLost)
                                    << "No se puede conectar";
}

void TestPostgres::connectionRefusals() {
    QFETCH(QString, store);
    QFETCH(int, code);
    QFETCH(QString, says);
    ClientsSource clients;
    clients.setDatabaseName(store);
    const Status status = clients.open();
    QCOMPARE(int(status.code()), code);
    QVERIFY2(status.message().contains(says), qPrintable(told(status)));
    // Neither password may reach the user. The unreadable URI's password does not contain
    // "topsecret", so the second search looks for its tail followed by the closing quote that
    // libpq would put after it.
    QVERIFY2(!told(status).contains("topsecret") && !told(status).contains("secret\""), qPrintable(told(status)));
    QVERIFY(!clients.isOpen());
}

// Follows one window through a deletion, a refused change and a saved one, checking the table and
// the list after each. The rows shrink from 5 to 3 to 2, because a client whose code becomes
// unique leaves the list.
void TestPostgres::windowOverTheServer() {
    const QString store = pg::freshSchema(pg::storeSchema() + pg::duplicatedClients);
    auto session = openSession(store);
    QVERIFY(session);
    QCOMPARE(session->rows(), 5);
    QCOMPARE(session->cell(0, 0), "10");
    // The list is read and its reader gone: the window's two connections wait, in no transaction.
    QTRY_COMPARE(pg::scalar(store, "SELECT count(*) || ' ' || count(*) FILTER (WHERE state = 'idle') FROM "
                                   "pg_stat_activity WHERE application_name = 'vesk' AND pid <> pg_backend_pid()"),
                 "2 2");

    // Borrar on the second twin removes that record only, found by its key.
    session->clickRow(1);
    session->prompts.confirmAnswers << true;
    QVERIFY(session->press(session->window.Command1));
    // Telephone 111 belongs to the first twin. It shows that the right one of two records with the
    // same code was kept.
    QCOMPARE(pg::scalar(store, R"(SELECT string_agg("CLITEL", ',') FROM "CLIENTES" WHERE "CLICOD" = 10)"), "111");
    // With one twin gone the other is no longer a duplicate and leaves too: 5 less 2 is 3, the
    // clients on 20.
    QCOMPARE(session->rows(), 3);

    // Cambiar: a taken code is refused, a free one saved.
    session->prompts.textAnswers << "30";
    QVERIFY(session->press(session->window.Command3));
    QCOMPARE(session->prompts.alerts().size(), 1);
    QVERIFY(session->prompts.alerts()[0].contains("ya existe"));
    session->prompts.textAnswers << "600";
    QVERIFY(session->press(session->window.Command3));
    QCOMPARE(pg::scalar(store, R"(SELECT "CLINOM" FROM "CLIENTES" WHERE "CLICOD" = 600)"), "Luis Gil");
    QCOMPARE(session->rows(), 2);
    // Still the one alert of the refused code: the saved change raised none.
    QCOMPARE(session->prompts.alerts().size(), 1);
    // The lookups share the window's second connection: still two, in no transaction.
    QTRY_COMPARE(pg::scalar(store, "SELECT count(*) || ' ' || count(*) FILTER (WHERE state = 'idle') FROM "
                                   "pg_stat_activity WHERE application_name = 'vesk' AND pid <> pg_backend_pid()"),
                 "2 2");
}

// The integer division (i + 1) / 2 gives 1, 1, 2, 2, 3, 3 and so on, so the 20000 clients make
// 10000 pairs and all of them belong in the list.
void TestPostgres::longListComesInSteps() {
    const QString store =
        pg::freshSchema(pg::storeSchema() +
                        R"(INSERT INTO "CLIENTES" ("CLICOD", "CLINOM", "CLIES") SELECT (i + 1) / 2, 'Cliente ' || i, 'A'
                               FROM generate_series(1, 20000) AS i;)");
    DuplicatesSource vesk;
    QSignalSpy inserted(&vesk.Recordset(), &QAbstractItemModel::rowsInserted);
    QVERIFY(openWhole(vesk, store));
    // The first rows come on their own, before the rest is read.
    QVERIFY(inserted.size() >= 2);
    // The third argument of rowsInserted is the index of the last row inserted, so one more than
    // it is the size of the first batch. A list inserted in one go would give 20000 here.
    QVERIFY(inserted[0][2].toInt() + 1 < 20000);
    QCOMPARE(vesk.Recordset().rowCount(), 20000);
    QCOMPARE(vesk.Recordset().row(19999).name.toString(), "Cliente 20000");
}

// A command does not wait for rows it would throw away: it ends the reading, even one the server is slow to go on
// with, and the server ends its query too.
void TestPostgres::commandEndsTheReading() {
    // This VESK is not a view of duplicates: it lists all 1000 clients and makes the server sleep
    // 60 seconds at id 500. The reading is therefore sure to be unfinished when the command comes.
    const QString store =
        pg::freshSchema(QByteArray(clientsTable) + R"(INSERT INTO "CLIENTES" ("CLICOD", "CLINOM", "CLIES")
                                          SELECT i, 'Cliente ' || i, 'A' FROM generate_series(1, 1000) AS i;
        CREATE VIEW "VESK" AS SELECT id AS rowid, "CLICOD", CASE WHEN id = 500 THEN (SELECT 'x' FROM pg_sleep(60))
                              ELSE "CLINOM" END AS "CLINOM", "CLIES" FROM "CLIENTES";)");
    const QByteArray active = "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vesk' AND state = "
                              "'active' AND pid <> pg_backend_pid()";
    DuplicatesSource vesk;
    vesk.setDatabaseName(store);
    QVERIFY(vesk.open().ok());
    DuplicatesModel& list = vesk.Recordset();
    QTRY_VERIFY(list.rowCount() > 0);
    // One active query means that the server is still working on the list, so the deletion below
    // really interrupts something.
    QTRY_COMPARE(pg::scalar(store, active), "1");
    QVERIFY(list.isReading());
    list.setCurrentRow(5);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(vesk.Delete().ok());
    // Far below the 60 seconds of the sleep: a deletion that waited for the reading could not
    // pass.
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!list.isReading());
    // Row 5 counts from zero, so the client deleted is the sixth.
    QCOMPARE(pg::scalar(store, R"(SELECT count(*) FROM "CLIENTES" WHERE "CLINOM" = 'Cliente 6')"), "0");
    // Ending the reading on this side is not enough. The server's query must stop as well, and
    // within 5 seconds rather than when its sleep is over.
    QTRY_COMPARE_WITH_TIMEOUT(pg::scalar(store, active), "0", 5000);
}

// The list on screen is older than the table in each step. A command compares the row it was given
// with the one stored and refuses when it was changed or removed, so nothing is written over
// another session's work.
void TestPostgres::refusals() {
    const QString store = pg::freshSchema(pg::storeSchema() + pg::duplicatedClients);
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk, store));
    DuplicatesModel& list = vesk.Recordset();

    // Another session renames the first client, then removes the second one.
    QVERIFY(pg::exec(store, R"(UPDATE "CLIENTES" SET "CLINOM" = 'Ana María' WHERE id = 1)"));
    QCOMPARE(vesk.Delete().code(), Status::Code::RowChanged);
    QCOMPARE(vesk.changeCode(99).code(), Status::Code::RowChanged);
    list.setCurrentRow(1);
    QVERIFY(pg::exec(store, R"(DELETE FROM "CLIENTES" WHERE id = 2)"));
    QCOMPARE(vesk.Delete().code(), Status::Code::RowChanged);
    QCOMPARE(vesk.changeCode(99).code(), Status::Code::RowChanged);

    // Between the lookup and the save, another session gives the code to the lone client.
    list.setCurrentRow(2);
    QVERIFY(pg::exec(store, R"(UPDATE "CLIENTES" SET "CLICOD" = 500 WHERE id = 6)"));
    QCOMPARE(vesk.changeCode(500).code(), Status::Code::CodeTaken);
    // Id 2 is gone by the other session's hand and id 6 has its 500; the codes of ids 1, 3, 4 and
    // 5 are as they were.
    QCOMPARE(pg::scalar(store, R"(SELECT string_agg("CLICOD"::text, ',' ORDER BY id) FROM "CLIENTES")"),
             "10,20,20,20,500");
}

// Another program gives the code away while this one waits for the table: the check comes after the wait, so the
// code is refused, never given twice.
void TestPostgres::codeTakenWhileWaiting() {
    const QString store = pg::freshSchema(pg::storeSchema() + pg::duplicatedClients);
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk, store));
    std::atomic<bool> holding{false};
    // A thread of its own, because changeCode blocks this one until the other session commits. The
    // flag tells when the lock is held; without it the change might run first and find the code
    // free.
    std::thread other([&] {
        pg::OtherSession session(store);
        holding = session.run(R"(BEGIN; LOCK TABLE "CLIENTES" IN SHARE ROW EXCLUSIVE MODE;
                                 UPDATE "CLIENTES" SET "CLICOD" = 500 WHERE id = 6)");
        // Long enough for changeCode to reach the lock, and well under the 4.5 seconds that busy()
        // shows it waits at the least, so the wait ends with the table obtained and not with Busy.
        QThread::msleep(1000);
        session.run("COMMIT");
    });
    QTRY_VERIFY(holding);
    const Status status = vesk.changeCode(500);
    // Joined before the comparisons: a failed one returns from the test, and destroying a thread
    // not yet joined ends the process.
    other.join();
    QCOMPARE(status.code(), Status::Code::CodeTaken);
    QCOMPARE(pg::scalar(store, R"(SELECT string_agg(id::text, ',') FROM "CLIENTES" WHERE "CLICOD" = 500)"), "6");
}

void TestPostgres::codes_data() {
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<double>("newCode");
    QTest::addColumn<QString>("refusal"); // empty when the code is saved
    QTest::addColumn<QString>("after");   // the column's text once the change is done or refused

    // A code arrives as a double whatever the column's type, so each row fixes what that type does
    // with it: 12.5 cannot be an integer, and 3e9 is above the integer limit of 2147483647 but
    // fits a bigint.
    QTest::newRow("integer, a fraction") << QByteArray("integer") << QByteArray("57") << "57" << 12.5
                                         << "tiene decimales"
                                         << "57";
    QTest::newRow("integer, out of range") << QByteArray("integer") << QByteArray("57") << "57" << 3e9 << "no cabe"
                                           << "57";
    QTest::newRow("bigint") << QByteArray("bigint") << QByteArray("57") << "57" << 3e9 << ""
                            << "3000000000";
    QTest::newRow("numeric") << QByteArray("numeric") << QByteArray("57.00") << "57" << 12.5 << ""
                             << "12.5";
    QTest::newRow("numeric(6,2)") << QByteArray("numeric(6,2)") << QByteArray("57") << "57" << 12.25 << ""
                                  << "12.25";
    // The column would round 12.255 to two decimals without an error, saving a code the user did
    // not type; it has to be refused instead. The text after is 57.00 because the type writes its
    // two decimals, even for a stored 57.
    QTest::newRow("numeric(6,2), too fine")
        << QByteArray("numeric(6,2)") << QByteArray("57") << "57" << 12.255 << "2 decimales"
        << "57.00";
    QTest::newRow("double precision") << QByteArray("double precision") << QByteArray("12.5") << "12.5" << 0.1 << ""
                                      << "0.1";
    // A text code keeps its leading zero in the list, where a number would show 57.
    QTest::newRow("text") << QByteArray("text") << QByteArray("'057'") << "057" << 12.5 << ""
                          << "12.5";
}

void TestPostgres::codes() {
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, stored);
    QFETCH(QString, shown);
    QFETCH(double, newCode);
    QFETCH(QString, refusal);
    QFETCH(QString, after);
    // Two clients get the same code, since one alone would not be in the list and there would be
    // no current row to change.
    const QString store = pg::freshSchema(pg::storeSchema(type) +
                                          "INSERT INTO \"CLIENTES\" (\"CLICOD\", \"CLINOM\") "
                                          "VALUES (" +
                                          stored + ", 'a'), (" + stored + ", 'b');");
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk, store));
    QCOMPARE(vesk.Recordset().index(0, 0).data().toString(), shown);
    const Status status = vesk.changeCode(newCode);
    if (refusal.isEmpty()) {
        QVERIFY2(status.ok(), qPrintable(told(status)));
    } else {
        QCOMPARE(status.code(), Status::Code::BadCode);
        QVERIFY2(status.message().contains(refusal), qPrintable(status.message()));
    }
    QCOMPARE(pg::scalar(store, R"(SELECT "CLICOD"::text FROM "CLIENTES" WHERE id = 1)"), after);
}

void TestPostgres::lookup() {
    const QString store = pg::freshSchema(pg::storeSchema() + pg::duplicatedClients);
    ClientsSource clients;
    clients.setDatabaseName(store);
    QVERIFY(clients.open().ok());
    // The status and NoMatch() answer different questions: a search that finds nothing is still
    // ok, so both are checked each time.
    QVERIFY(clients.FindFirst(u"clicod = 20").ok());
    QVERIFY(!clients.NoMatch());
    QVERIFY(clients.FindFirst(u"clicod = 21").ok());
    QVERIFY(clients.NoMatch());
    QVERIFY(clients.FindFirst(u"clicod = 20.5").ok()); // no whole number equals it: not an error
    QVERIFY(clients.NoMatch());
    // The search that failed above now succeeds on the same open source: each FindFirst sees the
    // table as it is, not as it was at the opening.
    QVERIFY(pg::exec(store, R"(UPDATE "CLIENTES" SET "CLICOD" = 21 WHERE id = 4)"));
    QVERIFY(clients.FindFirst(u"clicod = 21").ok());
    QVERIFY(!clients.NoMatch());
}

void TestPostgres::busy() {
    const QString store = pg::freshSchema(pg::storeSchema() + pg::duplicatedClients);
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk, store));

    // Another session writes the lone client and keeps its transaction open: the table's write lock waits for it.
    pg::OtherSession other(store);
    // An UPDATE in an open transaction keeps a lock on the table that conflicts with the one the
    // change of code asks for, even though it touches a different client.
    QVERIFY(other.run(R"(BEGIN; UPDATE "CLIENTES" SET "CLITEL" = 'x' WHERE id = 6)"));
    QElapsedTimer clock;
    clock.start();
    Status status = vesk.changeCode(99);
    QCOMPARE(status.code(), Status::Code::Busy);
    // The lower bound shows that the command waited for the other program instead of giving up at
    // once, the upper one that it does not wait without end.
    QVERIFY2(clock.elapsed() >= 4500 && clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(status.message().contains("ocupada por otro programa"));
    // It also holds the row of the current client.
    QVERIFY(other.run(R"(SELECT 1 FROM "CLIENTES" WHERE id = 1 FOR UPDATE)"));
    QCOMPARE(vesk.Delete().code(), Status::Code::Busy);
    QVERIFY(other.run("ROLLBACK"));

    // After two Busy answers no client has code 99 and all six remain. The deletion that follows
    // shows that the source is still usable once the locks are gone.
    QCOMPARE(pg::scalar(store, R"(SELECT count(*) FILTER (WHERE "CLICOD" = 99) || '/' || count(*) FROM "CLIENTES")"),
             "0/6");
    QVERIFY(vesk.Delete().ok());
}

void TestPostgres::serverStopsAndStarts() {
#ifdef _WIN32
    QSKIP("the server is stopped and started by a Linux shell script, which a Windows program cannot run");
#endif
    const QString store = pg::freshSchema(pg::storeSchema() + pg::duplicatedClients);
    auto session = openSession(store);
    QVERIFY(session);
    QVERIFY(pg::server("halt"));
    bool resumed = false;
    // A failed check returns from the test at once. The guard starts the server again in that
    // case, or the tests after this one would find none.
    const auto resume = qScopeGuard([&] {
        if (!resumed)
            pg::server("resume");
    });

    session->prompts.confirmAnswers << true;
    session->window.Command1->click();
    QCOMPARE(session->prompts.alerts().size(), 1);
    QVERIFY2(session->prompts.alerts()[0].contains("Se ha perdido la conexión con el servidor"),
             qPrintable(session->prompts.alerts()[0]));
    // A lost connection leaves the list as it was read, so the user can try again from the same
    // row.
    QCOMPARE(session->rows(), 5);

    QVERIFY(resumed = pg::server("resume"));
    // The next commands connect again: the lookup and the change of Cambiar, then Borrar.
    session->prompts.textAnswers << "700";
    QVERIFY(session->press(session->window.Command3));
    session->prompts.confirmAnswers << true;
    QVERIFY(session->press(session->window.Command1));
    QCOMPARE(session->prompts.alerts().size(), 1);
    // Id 1 took 700, which made its twin unique and took both off the list. Borrar then removed id
    // 3, the first on 20, leaving two rows.
    QCOMPARE(pg::scalar(store, R"(SELECT string_agg("CLICOD"::text, ',' ORDER BY id) FROM "CLIENTES")"),
             "700,10,20,20,30");
    QCOMPARE(session->rows(), 2);
}

// The connection back from the last reading, ended by the server since, is replaced: the next reading is whole,
// and so is the next write.
void TestPostgres::keptReadingConnectionEnded() {
    const QString store = pg::freshSchema(pg::storeSchema() + pg::duplicatedClients);
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk, store));
    const QByteArray sessions =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vesk' AND pid <> pg_backend_pid()";
    // A source alone keeps one connection once its list is read. Waiting for exactly 1 makes sure
    // that it is the kept one that gets ended, not one still reading.
    QTRY_COMPARE(pg::scalar(store, sessions), "1");
    QCOMPARE(pg::scalar(store, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                               "application_name = 'vesk' AND pid <> pg_backend_pid()"),
             "1");
    QTRY_COMPARE(pg::scalar(store, sessions), "0");
    QSignalSpy failed(&vesk.Recordset(), &DuplicatesModel::readFailed);
    QVERIFY(vesk.Refresh().ok());
    QVERIFY(waitForList(vesk.Recordset()));
    QVERIFY(vesk.Recordset().isComplete());
    QCOMPARE(failed.size(), 0);
    QCOMPARE(vesk.Recordset().rowCount(), 5);

    QVERIFY(pg::exec(store, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'vesk' "
                            "AND pid <> pg_backend_pid()"));
    QTRY_COMPARE(pg::scalar(store, sessions), "0");
    // The two uses of a dead connection differ: Refresh connects again unnoticed, while a write
    // reports the loss and leaves it to the next command to connect again. The count of 5 shows
    // that the two calls removed one client between them.
    QCOMPARE(vesk.Delete().code(), Status::Code::ConnectionLost);
    QVERIFY(vesk.Delete().ok());
    QCOMPARE(pg::scalar(store, R"(SELECT count(*) FROM "CLIENTES")"), "5");
}

// A cancel that lands after the last row, before the reading hands its connection back: the connection it cut is
// not kept, and the next write connects anew instead of reporting a lost connection.
void TestPostgres::cancelAfterTheLastRow() {
    const QString store = pg::freshSchema(pg::storeSchema() + pg::duplicatedClients);
    int hooked = 0;
    // The hook is set before the opening, so it meets the first reading, and taken away before any
    // check can return: it refers to a local variable, and later readings would be cancelled too.
    setPassEndHook([&hooked](RowReader& reader) {
        ++hooked;
        reader.cancel();
    });
    DuplicatesSource vesk;
    const bool opened = openWhole(vesk, store);
    setPassEndHook({});
    QVERIFY(opened);
    // Proves that the cancel did happen, exactly once; otherwise the test would pass without
    // trying anything.
    QCOMPARE(hooked, 1);
    const Status deleted = vesk.Delete();
    QVERIFY2(deleted.ok(), qPrintable(told(deleted)));
    QCOMPARE(pg::scalar(store, R"(SELECT count(*) FROM "CLIENTES")"), "5");
}

namespace {

// Answers the password dialogs that come up, one answer each (an empty one cancels), and records what each said;
// presses Salir once the window is up, so that the program ends.
struct PasswordAnswers {
    QStringList answers;
    QStringList texts;
    bool allMasked = true;
    QStringList buttons;
    int messageBoxes = 0;

    // Must be called before app::run, which does not return until the program ends. The timer also
    // fires inside the event loops that the dialogs run, and that is how it can answer them.
    void watch() {
        auto* timer = new QTimer(qApp);
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer] {
            QWidget* modal = QApplication::activeModalWidget();
            // A dialog can still be the active modal widget at the next tick after its answer.
            // Comparing it with handled keeps it from being answered, and its text recorded,
            // twice.
            if (auto* dialog = qobject_cast<QInputDialog*>(modal); dialog && dialog != handled && dialog->isVisible()) {
                handled = dialog;
                texts.append(dialog->labelText());
                allMasked = allMasked && dialog->textEchoMode() == QLineEdit::Password;
                // Cleared for each dialog, so the list holds the buttons of the last one; sorted,
                // so the comparison does not depend on the order in which they are found.
                buttons.clear();
                for (const QPushButton* button : dialog->findChildren<QPushButton*>())
                    buttons.append(button->text());
                buttons.sort();
                const QString answer = answers.isEmpty() ? QString() : answers.takeFirst();
                if (answer.isEmpty()) {
                    dialog->reject();
                } else {
                    QTest::keyClicks(dialog->findChild<QLineEdit*>(), answer);
                    dialog->accept();
                }
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                // Closed as well as counted: an unexpected message would otherwise block the
                // program, and the test then compares the count with 0.
                ++messageBoxes;
                box->done(0);
            }
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* window = qobject_cast<ui::Vesk*>(widget); window && window->isVisible()) {
                    // Stopped before the click, so that Salir is pressed once. deleteLater is
                    // needed because this code is running in the timer's own signal.
                    timer->stop();
                    timer->deleteLater();
                    window->Command2->click();
                }
            }
        });
        timer->start(50);
        // A limit for a program that does not end by itself. The 99 differs from 0 and 1, the
        // results that the tests expect of app::run.
        QTimer::singleShot(30000, qApp, [] { QCoreApplication::exit(99); });
    }

private:
    // A QPointer turns null when its dialog is destroyed, so a second dialog that happens to get
    // the same address is not taken for the first.
    QPointer<QInputDialog> handled;
};

// The schema is made by the administrator, who then grants vesk_pw what it needs to list, change
// and delete. The extra options are appended as they are, so they must start with a space. An
// empty result means that the grants failed, and callers check for it.
QString storeForPasswordRole(const QString& extra) {
    QString schema;
    pg::freshSchema(pg::storeSchema() + pg::duplicatedClients, &schema);
    const QByteArray grants = "GRANT USAGE ON SCHEMA " + schema.toUtf8() +
                              " TO vesk_pw; GRANT SELECT ON \"VESK\" TO vesk_pw;"
                              "GRANT SELECT, UPDATE, DELETE ON \"CLIENTES\" TO vesk_pw;";
    if (!pg::exec(pg::conninfo(schema), grants))
        return {};
    return pg::conninfo(schema, QStringLiteral("vesk_pw")) + extra;
}

} // namespace

void TestPostgres::passwordDialog() {
    const QString store = storeForPasswordRole({});
    QVERIFY(!store.isEmpty());
    ui::DialogPrompts prompts;
    PasswordAnswers answers;
    answers.answers = {"mala", "secreto"};
    answers.watch();
    QCOMPARE(app::run(store, prompts), 0);
    // Two dialogs for two answers: the first must not speak of a wrong password, since none had
    // been tried, and the second must, after "mala" was refused.
    QCOMPARE(answers.texts.size(), 2);
    QVERIFY2(answers.texts[0].contains("usuario vesk_pw") && !answers.texts[0].contains("no es correcta"),
             qPrintable(answers.texts[0]));
    QVERIFY2(answers.texts[1].contains("La contraseña no es correcta"), qPrintable(answers.texts[1]));
    QVERIFY(answers.allMasked);
    QCOMPARE(answers.buttons, QStringList({"&Aceptar", "&Cancelar"}));
    QCOMPARE(answers.messageBoxes, 0);
}

void TestPostgres::passwordCancelled() {
    const QString store = storeForPasswordRole(QStringLiteral(" application_name=cancelled"));
    QVERIFY(!store.isEmpty());
    ui::DialogPrompts prompts;
    PasswordAnswers answers;
    // With no answers set the first dialog is cancelled. The program must end with 1, without
    // asking again or showing an error for what the user chose.
    answers.watch();
    QCOMPARE(app::run(store, prompts), 1);
    QCOMPARE(answers.texts.size(), 1);
    QCOMPARE(answers.messageBoxes, 0);
}

void TestPostgres::rightsRefused() {
    QString schema;
    const QString admin = pg::freshSchema(pg::storeSchema() + pg::duplicatedClients, &schema);
    // Roles belong to the whole cluster and not to a schema, so the name is built from the
    // schema's to keep it from meeting another test's role.
    const QByteArray role = "r_" + schema.toUtf8();
    // UPDATE on CLIENTES is the right held back. The journal's rights are granted so that the
    // refusals below concern the clients table, as their messages must say.
    QVERIFY(pg::exec(admin, "CREATE ROLE " + role + " LOGIN; GRANT USAGE ON SCHEMA " + schema.toUtf8() + " TO " + role +
                                "; GRANT SELECT ON \"VESK\" TO " + role + "; GRANT SELECT, DELETE ON " +
                                "\"CLIENTES\" TO " + role + "; GRANT SELECT, INSERT, UPDATE ON \"VESK_DIARIO\" TO " +
                                role));
    const QString store = pg::conninfo(schema, QString::fromUtf8(role));

    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk, store));
    Status status = vesk.changeCode(99);
    QCOMPARE(status.code(), Status::Code::Denied);
    QVERIFY2(status.message().contains("permiso de UPDATE sobre CLIENTES"), qPrintable(status.message()));
    QVERIFY(pg::exec(admin, "REVOKE DELETE ON \"CLIENTES\" FROM " + role));
    status = vesk.Delete();
    QCOMPARE(status.code(), Status::Code::Denied);
    QVERIFY2(status.message().contains("permiso de DELETE sobre CLIENTES"), qPrintable(status.message()));
    // All six codes as they were loaded: a command refused for lack of rights leaves nothing half
    // done.
    QCOMPARE(pg::scalar(admin, R"(SELECT string_agg("CLICOD"::text, ',' ORDER BY id) FROM "CLIENTES")"),
             "10,10,20,20,20,30");

    // Without SELECT the opening itself is refused, as Denied and not as a missing source: the
    // view exists, and the message has to name the right that is lacking.
    QVERIFY(pg::exec(admin, "REVOKE SELECT ON \"VESK\" FROM " + role));
    DuplicatesSource unreadable;
    unreadable.setDatabaseName(store);
    status = unreadable.open();
    QCOMPARE(status.code(), Status::Code::Denied);
    QVERIFY2(status.message().contains("permiso de SELECT sobre VESK"), qPrintable(status.message()));
}

// The macro needs just the class declaration, so a slot can be defined after it, as the next one
// is.
QTEST_MAIN(TestPostgres)
// The connection's socket is never inherited by a program this one starts (the converter's reading child, the ODBC
// helper): a child still holding it would keep the session open after this process ends.
void TestPostgres::socketStaysInThisProcess() {
    pq::Connection connection;
    QVERIFY(connection.open(pg::conninfo(QStringLiteral("public"))));
    // The descriptor still belongs to the connection, which closes it; here it is only looked at.
    const int socket = PQsocket(connection.handle());
    QVERIFY(socket >= 0);
#ifdef _WIN32
    DWORD flags = 0;
    QVERIFY(GetHandleInformation(reinterpret_cast<HANDLE>(SOCKET(socket)), &flags));
    QCOMPARE(flags & HANDLE_FLAG_INHERIT, DWORD(0));
#else
    // The close-on-exec flag makes the system close the descriptor when a child process starts
    // another program.
    QVERIFY(fcntl(socket, F_GETFD) & FD_CLOEXEC);
#endif
}

#include "tst_postgres.moc"
