#include "store.h"

#include "names.h"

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
const char* const states[] = {"A", "A", "A", "B", "B", "C"};

struct Client {
    qint64 code;
    std::string name;
    const char* state; // nullptr for NULL
};

class Db {
public:
    ~Db() { sqlite3_close(db); }
    sqlite3* db = nullptr;
    QString error() const { return QString::fromUtf8(sqlite3_errmsg(db)); }
    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
};

std::string nameOf(std::mt19937& random, qint64 serial) {
    const auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
    if (random() % 3 == 0)
        return pick(trades) + " " + pick(lastNames) + " " + std::to_string(serial);
    return pick(firstNames) + " " + pick(lastNames) + " " + pick(lastNames) + " " + std::to_string(serial);
}

} // namespace

QString makeStore(const QString& path, int clients) {
    QFile::remove(path);
    std::mt19937 random(20240501u + clients);

    // Codes in random order, so that table order and code order differ as they do in real files.
    const int shared = clients / 20;
    std::vector<Client> rows;
    rows.reserve(clients);
    qint64 code = 1000;
    std::vector<qint64> codes(clients);
    for (qint64& c : codes)
        c = code++;
    std::shuffle(codes.begin(), codes.end(), random);
    int next = 0;
    for (int i = 0; i < shared;) {
        // Mostly pairs, now and then three; twins mostly keep the same name.
        const int group = std::min(random() % 8 == 0 ? 3 : 2, shared - i);
        const qint64 c = codes[next++];
        const std::string name = nameOf(random, c);
        for (int k = 0; k < group; ++k)
            rows.push_back({c, random() % 4 == 0 ? nameOf(random, c) : name, states[random() % std::size(states)]});
        i += group;
    }
    while (int(rows.size()) < clients) {
        const qint64 c = codes[next++];
        rows.push_back({c, nameOf(random, c), random() % 50 == 0 ? nullptr : states[random() % std::size(states)]});
    }
    std::shuffle(rows.begin(), rows.end(), random);

    Db store;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &store.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
        return store.error();
    // Only this writer's own speed: the settings live with the connection, not the file.
    if (!store.exec("PRAGMA synchronous = OFF") || !store.exec("PRAGMA cache_size = -262144") || !store.exec(schema) ||
        !store.exec("BEGIN"))
        return store.error();
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(store.db, "INSERT INTO CLIENTES VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr) != SQLITE_OK)
        return store.error();
    for (const Client& row : rows) {
        const std::string address = "C/ Mayor " + std::to_string(row.code % 200) + ", Valladolid";
        const std::string phone = "983 " + std::to_string(100000 + row.code % 900000);
        sqlite3_bind_int64(insert, 1, row.code);
        sqlite3_bind_text(insert, 2, row.name.data(), int(row.name.size()), SQLITE_TRANSIENT);
        if (row.state)
            sqlite3_bind_text(insert, 3, row.state, -1, SQLITE_STATIC);
        else
            sqlite3_bind_null(insert, 3);
        sqlite3_bind_text(insert, 4, address.data(), int(address.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, phone.data(), int(phone.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            sqlite3_finalize(insert);
            return store.error();
        }
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (!store.exec(vesk::data::CLICOD_INDEX_SQL) || !store.exec(vesk::data::DEFAULT_VESK_SQL) || !store.exec("COMMIT"))
        return store.error();
    return {};
}

} // namespace vesk::bench
