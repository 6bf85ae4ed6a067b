#pragma once

#include "status.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QVariant>

#include <optional>

class QTimer;
struct sqlite3;
struct sqlite3_stmt;

namespace vesk::data {

// The fields the program names: CLICOD, CLINOM and CLIES.
enum class Field { Code, Name, State };

QLatin1StringView fieldName(Field field);

// One row of a record source, tied to its client record by rowid.
struct Row {
    qint64 rowid = 0;
    QVariant code;
    QVariant name;
    QVariant state;

    const QVariant& value(Field field) const;
};

// The rows of one record source. A cached record set reads the first rows at load and the rest in bounded steps
// of the event loop straight after, so the grid shows rows before the whole source is read; its statement lives
// only as long as that reading, and anything that needs every row, or writes, first finishes it. A probing
// record set keeps only its current row and answers every move with a fresh query (from statements it keeps
// prepared, never left open), so it always reflects what the clients hold now.
// Writes go to the clients table, to the record whose rowid and shown values are those the row was read with.
class Recordset : public QObject {
    Q_OBJECT

public:
    enum class Mode { Cached, Probe };

    Recordset(QString connectionName, QString recordSource, Mode mode, QObject* parent = nullptr);
    ~Recordset() override;

    // Reads the record source again and makes its first row current.
    Status load();

    // Both true only when there is no current row: an empty record set.
    bool atBOF() const { return current() == nullptr; }
    bool atEOF() const { return current() == nullptr; }

    Status MoveFirst();
    // Makes current the first row, in record-source order, that meets a criterion of the form "clicod = N".
    Status FindFirst(QStringView criterion);
    bool NoMatch() const { return noMatch_; }
    // Removes the client behind the current row.
    Status Delete();

    const Row* current() const;
    QVariant value(Field field) const;

    // Rows of a cached record set, and the current one among them (-1 when none).
    const QList<Row>& rows() const { return rows_; }
    // True while the rest of the record source is still being read.
    bool isReading() const { return reading_ != nullptr; }
    // Reads what is left of the record source now. On an error the rows are dropped, not left short.
    Status finishReading();
    // Ends the reading and finalizes every statement kept, so that the connection can close.
    void releaseStatements();
    int position() const { return position_; }
    void setPosition(int position);

    // Marks the current row changed; the value is saved by Update(). A new code is saved only while no client
    // holds it.
    Status Edit(Field field, const QVariant& value);
    bool hasPendingEdit() const { return pending_.has_value(); }
    // Saves the pending change and forgets it, whether the save succeeded or not.
    Status Update();

signals:
    void currentChanged();
    void rowsReset();
    // Rows were added at the end by the reading that goes on after load().
    void rowsAppended();
    // That reading met an error: the rows are dropped and the error is for the user.
    void readFailed(const vesk::data::Status& status);

private:
    struct PendingEdit {
        Row original;
        Field field;
        QVariant value;
    };

    Status loadAll();
    Status readRows(QList<Row>& rows, int maxRows, qint64 budgetNs, bool& done);
    void readMore();
    void endReading();
    void dropRows();
    Status probe(const QString& where, const QVariantList& values);
    void setProbed(std::optional<Row> row);
    sqlite3* handle(Status& status);

    QString connectionName_;
    QString recordSource_;
    Mode mode_;
    QList<Row> rows_;
    int position_ = -1;
    std::optional<Row> probed_;
    bool noMatch_ = false;
    std::optional<PendingEdit> pending_;
    sqlite3* db_ = nullptr;                // the engine's handle of the Qt connection, while it is open
    sqlite3_stmt* reading_ = nullptr;      // the cached source's statement, while its rows are being read
    QTimer* readTimer_;                    // the next step of that reading
    QHash<QString, sqlite3_stmt*> probes_; // prepared probes, by condition
};

} // namespace vesk::data
