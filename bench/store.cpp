/*
 * Writes a SQLite store of made-up clients for the benchmark, and swaps its VESK view. makeStore
 * draws every row in memory from one seeded generator, then creates the file and writes table,
 * rows, index and view over one connection. Codes come from a shuffled pool: each group of sharing
 * clients takes one, each other client one of its own. Both writers get the view's text from
 * viewSql and return the connection's message on failure.
 */
#include "bench/store.h"

#include "data/names.h"
#include "data/sqlite/kit.h"

#include <QFile>

#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vesk::bench {

namespace {

const char* const schema = R"sql(
PRAGMA user_version = 1;
CREATE TABLE CLIENTES (CLICOD INTEGER, CLINOM TEXT, CLIES TEXT, CLIDIR TEXT, CLITEL TEXT);
)sql";

const char* const firstNames[] = {"María", "José", "Ana", "Luis", "Carmen", "Juan", "Lucía", "Pedro", "Elena", "Ángel"};
const char* const lastNames[] = {"García", "Fernández", "López", "Martínez", "Sánchez", "Pérez",
                                 "Gómez",  "Núñez",     "Díaz",  "Muñoz",    "Álvarez", "Romero"};
const char* const trades[] = {"Ferretería", "Panadería",   "Talleres",       "Librería",
                              "Farmacia",   "Transportes", "Construcciones", "Óptica"};
// The repeats are weights: three draws in six give A, two give B, one gives C.
const char* const states[] = {"A", "A", "A", "B", "B", "C"};

struct Client {
    qint64 code;
    std::string name;
    const char* state; // nullptr for NULL
};

// The other form measured: the codes held more than once from one GROUP BY pass, which the engine computes whole
// before the first row.
const char* const inView =
    "CREATE VIEW VESK AS SELECT rowid AS rowid, CLICOD, CLINOM, CLIES FROM CLIENTES "
    "WHERE CLICOD IN (SELECT CLICOD FROM CLIENTES GROUP BY CLICOD HAVING COUNT(*) > 1) ORDER BY CLICOD, rowid";

// makeStore passes the code as serial, so names under different codes differ even when the drawn
// words match.
std::string nameOf(std::mt19937& random, qint64 serial) {
    const auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
    if (random() % 3 == 0)
        return pick(trades) + " " + pick(lastNames) + " " + std::to_string(serial);
    return pick(firstNames) + " " + pick(lastNames) + " " + pick(lastNames) + " " + std::to_string(serial);
}

} // namespace

QByteArray viewSql(ViewForm form) {
    return form == ViewForm::In ? QByteArray(inView) : vesk::data::defaultVeskSql().toUtf8();
}

QString makeStore(const QString& path, int clients, Sharing sharing, ViewForm form) {
    QFile::remove(path);
    // The view form has no part in the seed, so both forms are measured over the same rows. One
    // draw more or fewer would change the rows drawn after it.
    std::mt19937 random(20240501u + clients + (sharing == Sharing::Twinned ? 7u : 0u));

    // Codes in random order, so that table order and code order differ as they do in real files.
    const int shared = sharing == Sharing::Twinned ? clients : clients / 20;
    std::vector<Client> rows;
    rows.reserve(clients);
    qint64 code = 1000;
    std::vector<qint64> codes(clients);
    for (qint64& c : codes)
        c = code++;
    std::shuffle(codes.begin(), codes.end(), random);
    // Each code taken serves at least one client, so next cannot pass the end of codes.
    int next = 0;
    for (int i = 0; i < shared;) {
        // Mostly pairs, now and then three (twinned: pairs only); twins mostly keep the same name.
        const int wanted = sharing == Sharing::Twinned || random() % 8 != 0 ? 2 : 3;
        // The last group is cut to what remains: with 1000 clients, Some shares 50, and a group
        // that starts at 49 gets one client.
        const int group = std::min(wanted, shared - i);
        const qint64 c = codes[next++];
        const std::string name = nameOf(random, c);
        for (int k = 0; k < group; ++k)
            rows.push_back({c, random() % 4 == 0 ? nameOf(random, c) : name, states[random() % std::size(states)]});
        i += group;
    }
    while (int(rows.size()) < clients) {
        const qint64 c = codes[next++];
        // Only clients drawn here can have a NULL state, about one in fifty.
        rows.push_back({c, nameOf(random, c), random() % 50 == 0 ? nullptr : states[random() % std::size(states)]});
    }
    // Parts the clients of one code, which were pushed side by side.
    std::shuffle(rows.begin(), rows.end(), random);

    sqlite::Connection store;
    if (store.create(path) != SQLITE_OK)
        return store.errorMessage();
    // Only this writer's own speed: the settings live with the connection, not the file.
    if (store.exec("PRAGMA synchronous = OFF") != SQLITE_OK || store.exec("PRAGMA cache_size = -262144") != SQLITE_OK ||
        store.exec(schema) != SQLITE_OK)
        return store.errorMessage();
    sqlite::Transaction transaction(store);
    sqlite::Statement insert;
    if (transaction.begin() != SQLITE_OK ||
        insert.prepare(store, "INSERT INTO CLIENTES VALUES (?, ?, ?, ?, ?)") != SQLITE_OK)
        return store.errorMessage();
    for (const Client& row : rows) {
        const std::string address = "C/ Mayor " + std::to_string(row.code % 200) + ", Valladolid";
        // Six digits for every code drawn: 1234 gives 101234.
        const std::string phone = "983 " + std::to_string(100000 + row.code % 900000);
        insert.bindInt64(1, row.code);
        insert.bindUtf8(2, QByteArrayView(row.name.data(), qsizetype(row.name.size())));
        if (row.state)
            insert.bindUtf8(3, row.state);
        else
            insert.bindNull(3);
        insert.bindUtf8(4, QByteArrayView(address.data(), qsizetype(address.size())));
        insert.bindUtf8(5, QByteArrayView(phone.data(), qsizetype(phone.size())));
        if (insert.step() != SQLITE_DONE)
            return store.errorMessage();
        insert.reset();
    }
    insert = {};
    // The index comes after the rows, to be built in one pass instead of being updated at each
    // insert.
    if (store.exec(vesk::data::CLICOD_INDEX_SQL) != SQLITE_OK || store.exec(viewSql(form).constData()) != SQLITE_OK ||
        transaction.commit() != SQLITE_OK)
        return store.errorMessage();
    return {};
}

QString replaceView(const QString& path, ViewForm form) {
    sqlite::Connection store;
    if (store.open(path) != SQLITE_OK)
        return store.errorMessage();
    sqlite::Transaction transaction(store);
    // SQLite's DDL is transactional, so the drop and the new view take effect together at the
    // commit. A store without VESK fails at the drop.
    if (transaction.begin() != SQLITE_OK || store.exec("DROP VIEW VESK") != SQLITE_OK ||
        store.exec(viewSql(form).constData()) != SQLITE_OK || transaction.commit() != SQLITE_OK)
        return store.errorMessage();
    return {};
}

} // namespace vesk::bench
