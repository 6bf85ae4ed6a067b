#pragma once

#include "status.h"

#include <QList>
#include <QObject>
#include <QVariant>

#include <optional>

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

// The rows of one record source. A cached record set reads all rows at load and keeps no statement open
// afterwards, so it never holds a lock; a probing one keeps only its current row and answers every move with
// a fresh query, so it always reflects what the clients hold now.
// Writes go to the clients table, to the record whose rowid and shown values are those the row was read with.
class Recordset : public QObject {
    Q_OBJECT

public:
    enum class Mode { Cached, Probe };

    Recordset(QString connectionName, QString recordSource, Mode mode, QObject* parent = nullptr);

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
    // True while the rows of the record source are still being read.
    bool isReading() const { return false; }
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

private:
    struct PendingEdit {
        Row original;
        Field field;
        QVariant value;
    };

    Status loadAll();
    Status probe(const QString& where, const QVariantList& values);
    void setProbed(std::optional<Row> row);

    QString connectionName_;
    QString recordSource_;
    Mode mode_;
    QList<Row> rows_;
    int position_ = -1;
    std::optional<Row> probed_;
    bool noMatch_ = false;
    std::optional<PendingEdit> pending_;
};

} // namespace vesk::data
