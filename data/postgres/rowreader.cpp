#include "data/postgres/connect.h"
#include "data/postgres/passendhook.h"
#include "data/postgres/postgresstore.h"
#include "data/postgres/serverstatus.h"
#include "data/postgres/servertypes.h"
#include "data/postgres/socket.h"

#include "data/names.h"
#include "data/outcome.h"
#include "data/rowblock.h"

#include <QElapsedTimer>

#include <libpq-fe.h>

#include <atomic>
#include <mutex>

namespace vesk::data {

namespace {

// Whether an idle connection is still there, without a round trip: a server that ended the session has said so and
// closed its end, which a read that does not wait sees.
bool stillAnswers(pq::Connection& connection) {
    if (!PQconsumeInput(connection.handle()) || !connection.isUp())
        return false;
    return pq::os::peerStillOpen(PQsocket(connection.handle()));
}

// The test hook: set on one thread, called on a pass's, which copies it first.
struct PassEndHook {
    std::mutex mutex;
    std::function<void(RowReader&)> hook;
};
PassEndHook& passEndHook() {
    static PassEndHook hook;
    return hook;
}

std::function<void(RowReader&)> currentPassEndHook() {
    PassEndHook& slot = passEndHook();
    const std::lock_guard lock(slot.mutex);
    return slot.hook;
}

// One pass over VESK, in single-row mode: rows come as the server sends them. The pass takes the store's connection
// (or makes one), so that the store's writes, which end any pass first, never wait on it; a pass that reaches the end
// hands the connection, idle and in no transaction, back to the store, for its writes and the next pass, which so
// skip starting a server process and warming its caches. A pass cut short closes it.
class PostgresRowReader : public RowReader {
public:
    ~PostgresRowReader() override { finish(false); }

    Status start(const QString& conninfo, const QByteArray& select,
                 std::shared_ptr<PostgresStore::IdleConnection> idle) {
        idle_ = std::move(idle);
        {
            const std::lock_guard lock(idle_->mutex);
            connection_ = std::move(idle_->connection);
        }
        // A kept connection that the server has ended since is replaced; what the server said before it closed
        // is read without a round trip.
        if (connection_.isUp() && !stillAnswers(connection_))
            connection_.close();
        if (!connection_.isUp()) {
            if (Status connected = connectServer(conninfo, connection_); !connected.ok())
                return connected;
        }
        socket_ = PQsocket(connection_.handle());
        // A new connection's settings go in the same message, and answer first.
        const QByteArray query = connection_.withSettings(select);
        settingsFirst_ = query.size() != select.size();
        if (!PQsendQuery(connection_.handle(), query.constData()) || !PQsetSingleRowMode(connection_.handle()))
            return connectionLost(connection_.errorMessage());
        return {};
    }

    Status read(RowBlock& block, int maxRows, qint64 budgetNs, bool& done) override {
        QElapsedTimer clock;
        clock.start();
        done = false;
        for (int n = 0; n < maxRows;) {
            if (cancelled_.load(std::memory_order_relaxed))
                return outcome::cancelled();
            pq::Result result(PQgetResult(connection_.handle()));
            if (result.isNull()) {
                done = true;
                if (const std::function<void(RowReader&)> hook = currentPassEndHook())
                    hook(*this);
                finish(true);
                return {};
            }
            const ExecStatusType status = PQresultStatus(result.handle());
            if (settingsFirst_ && (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK)) {
                settingsFirst_ = status != PGRES_TUPLES_OK;
                continue; // the settings' own answer
            }
            if (status == PGRES_TUPLES_OK)
                continue; // the end of the rows; the next call tells the end of the query
            if (status != PGRES_SINGLE_TUPLE)
                return cancelled_ ? outcome::cancelled() : serverStatus(connection_, result, "SELECT", VESK);
            add(block, result);
            ++n;
            if (budgetNs > 0 && n % 256 == 0 && clock.nsecsElapsed() > budgetNs)
                break;
        }
        return {};
    }

    // Cuts the connection under the reading rather than asking the server to cancel it, which would take a
    // connection and a round trip of its own: the reader is done with either way, and the server ends the query.
    void cancel() override {
        cancelled_ = true;
        const std::lock_guard lock(socketMutex_);
        if (socket_ >= 0)
            pq::os::shutdownSocket(socket_);
    }

private:
    void add(RowBlock& block, const pq::Result& result) {
        for (int column = 0; column < RowBlock::columns; ++column) {
            if (result.isNull(0, column)) {
                block.addNull();
                continue;
            }
            const unsigned type = PQftype(result.handle(), column);
            const char* text = PQgetvalue(result.handle(), 0, column);
            if (column <= 1 && isIntegerType(type))
                block.addInteger(std::strtoll(text, nullptr, 10));
            else if (column == 1 && isFloatType(type))
                block.addReal(std::strtod(text, nullptr)); // the server writes the shortest exact form
            else if (column == 1 && type == numericOid)
                block.addText(plainNumeric(result.value(0, column)));
            else
                block.addText(QByteArrayView(text, PQgetlength(result.handle(), 0, column)));
        }
    }

    // A cancel() sets cancelled_ before it takes the lock to cut the socket, so a connection it may have cut is
    // never kept, and one kept here is never cut.
    void finish(bool keep) {
        const std::lock_guard lock(socketMutex_);
        socket_ = -1;
        if (keep && !cancelled_ && idle_ && connection_.isUp() &&
            PQtransactionStatus(connection_.handle()) == PQTRANS_IDLE) {
            const std::lock_guard idleLock(idle_->mutex);
            idle_->connection = std::move(connection_);
        }
        connection_.close();
    }

    std::shared_ptr<PostgresStore::IdleConnection> idle_;
    pq::Connection connection_;
    std::mutex socketMutex_;
    int socket_ = -1; // the connection's, until it closes
    std::atomic<bool> cancelled_{false};
    bool settingsFirst_ = false; // the connection's settings answer before the rows
};

} // namespace

void setPassEndHook(std::function<void(RowReader&)> hook) {
    PassEndHook& slot = passEndHook();
    const std::lock_guard lock(slot.mutex);
    slot.hook = std::move(hook);
}

std::unique_ptr<RowReader> PostgresStore::readDuplicates(Status& status) {
    if (connection_.isOpen()) {
        const std::lock_guard lock(idleConnection_->mutex);
        if (!idleConnection_->connection.isOpen())
            idleConnection_->connection = std::move(connection_);
    }
    auto reader = std::make_unique<PostgresRowReader>();
    status = reader->start(conninfo_, catalogue_.viewSelect, idleConnection_);
    if (!status.ok())
        return nullptr;
    return reader;
}

} // namespace vesk::data
