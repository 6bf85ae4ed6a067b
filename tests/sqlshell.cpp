// A stand-in for the sqlite3 shell where there is none (the Windows build): another program on a database file, fed
// SQL on its standard input, as the tests use the shell. "sqlshell -batch FILE" runs each statement once it is
// complete and prints its rows (values joined by "|") or "Error: ..."; an error stops only its own statement.
// ".timeout MS" sets how long a statement waits for another connection's lock.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

void runAll(sqlite3* db, const std::string& sql) {
    const char* next = sql.c_str();
    while (*next) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, next, -1, &statement, &tail) != SQLITE_OK) {
            std::printf("Error: %s\n", sqlite3_errmsg(db));
            return;
        }
        next = tail;
        if (!statement)
            continue; // only a comment or white space
        int stepped;
        while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const unsigned char* text = sqlite3_column_text(statement, column);
                std::printf("%s%s", column > 0 ? "|" : "", text ? reinterpret_cast<const char*>(text) : "");
            }
            std::printf("\n");
        }
        if (stepped != SQLITE_DONE)
            std::printf("Error: %s\n", sqlite3_errmsg(db));
        sqlite3_finalize(statement);
    }
}

} // namespace

int main(int argc, char* argv[]) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY); // "\n" as the shell writes it, not "\r\n"
#endif
    if (argc != 3 || std::strcmp(argv[1], "-batch") != 0) {
        std::fprintf(stderr, "usage: %s -batch FILE\n", argv[0]);
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "Error: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return 1;
    }
    std::string pending;
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
        if (pending.empty() && std::strncmp(line, ".timeout", 8) == 0) {
            sqlite3_busy_timeout(db, std::atoi(line + 8));
            continue;
        }
        pending += line;
        if (sqlite3_complete(pending.c_str())) {
            runAll(db, pending);
            pending.clear();
        }
        std::fflush(stdout);
    }
    sqlite3_close(db); // an open transaction is rolled back
    return 0;
}
