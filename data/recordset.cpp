#include "recordset.h"

#include "code.h"
#include "names.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace vesk::data {

namespace {

QString quoted(const QString& identifier) {
    return QLatin1Char('"') + QString(identifier).replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

QString selectList() {
    return QStringLiteral("rowid, %1, %2, %3").arg(CLICOD, CLINOM, CLIES);
}

Row rowOf(const QSqlQuery& query) {
    return {query.value(0).toLongLong(), query.value(1), query.value(2), query.value(3)};
}

// Matches the client record a row was read from: same rowid and same shown values (NULL-safe).
QString sameRecord() {
    return QStringLiteral("rowid = ? AND %1 IS ? AND %2 IS ? AND %3 IS ?").arg(CLICOD, CLINOM, CLIES);
}

void bindRecord(QSqlQuery& query, const Row& row) {
    query.addBindValue(row.rowid);
    query.addBindValue(row.code);
    query.addBindValue(row.name);
    query.addBindValue(row.state);
}

Status rowChanged() {
    return {Status::Code::RowChanged,
            QStringLiteral("Otro programa ha cambiado o borrado este cliente desde que se leyó la lista. No se ha "
                           "hecho ningún cambio.")};
}

Status noCurrentRow() {
    return {Status::Code::NoCurrentRow, QStringLiteral("No hay ningún cliente seleccionado.")};
}

// A write transaction that rolls back unless committed. IMMEDIATE takes the write lock up front, so that a
// check made inside it still holds when the write commits.
class WriteTransaction {
public:
    explicit WriteTransaction(QSqlDatabase db)
        : db_(std::move(db)) {}
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction() {
        if (open_)
            QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
    }

    Status begin() {
        QSqlQuery query(db_);
        if (!query.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return Status::fromSqlError(query.lastError());
        open_ = true;
        return {};
    }

    Status commit() {
        QSqlQuery query(db_);
        if (!query.exec(QStringLiteral("COMMIT")))
            return Status::fromSqlError(query.lastError());
        open_ = false;
        return {};
    }

private:
    QSqlDatabase db_;
    bool open_ = false;
};

} // namespace

QLatin1StringView fieldName(Field field) {
    switch (field) {
    case Field::Code:
        return CLICOD;
    case Field::Name:
        return CLINOM;
    case Field::State:
        return CLIES;
    }
    Q_UNREACHABLE();
}

const QVariant& Row::value(Field field) const {
    switch (field) {
    case Field::Code:
        return code;
    case Field::Name:
        return name;
    case Field::State:
        return state;
    }
    Q_UNREACHABLE();
}

Recordset::Recordset(QString connectionName, QString recordSource, Mode mode, QObject* parent)
    : QObject(parent)
    , connectionName_(std::move(connectionName))
    , recordSource_(std::move(recordSource))
    , mode_(mode) {}

Status Recordset::load() {
    pending_.reset();
    noMatch_ = false;
    if (mode_ == Mode::Probe)
        return MoveFirst();
    return loadAll();
}

Status Recordset::loadAll() {
    QList<Row> rows;
    {
        QSqlQuery query(QSqlDatabase::database(connectionName_, false));
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT %1 FROM %2").arg(selectList(), quoted(recordSource_))))
            return Status::fromSqlError(query.lastError());
        while (query.next())
            rows.append(rowOf(query));
        // A failed step ends next() like the last row does: only the query's own error tells them apart.
        if (query.lastError().isValid())
            return Status::fromSqlError(query.lastError());
    } // the statement is finalized here, releasing the read lock

    rows_ = std::move(rows);
    position_ = rows_.isEmpty() ? -1 : 0;
    emit rowsReset();
    emit currentChanged();
    return {};
}

Status Recordset::probe(const QString& where, const QVariantList& values) {
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    query.setForwardOnly(true);
    const QString sql =
        QStringLiteral("SELECT %1 FROM %2 %3 ORDER BY rowid LIMIT 1").arg(selectList(), quoted(recordSource_), where);
    if (!query.prepare(sql))
        return Status::fromSqlError(query.lastError());
    for (const QVariant& value : values)
        query.addBindValue(value);
    if (!query.exec())
        return Status::fromSqlError(query.lastError());
    if (query.next()) {
        noMatch_ = false;
        setProbed(rowOf(query));
    } else if (query.lastError().isValid()) {
        return Status::fromSqlError(query.lastError());
    } else {
        noMatch_ = true;
    }
    return {};
}

void Recordset::setProbed(std::optional<Row> row) {
    probed_ = std::move(row);
    emit currentChanged();
}

Status Recordset::MoveFirst() {
    if (mode_ == Mode::Cached) {
        setPosition(rows_.isEmpty() ? -1 : 0);
        return {};
    }
    Status status = probe(QString(), {});
    if (status.ok() && noMatch_) {
        // An empty source: no current row.
        noMatch_ = false;
        setProbed(std::nullopt);
    }
    return status;
}

Status Recordset::FindFirst(QStringView criterion) {
    const std::optional<double> code = parseCodeCriterion(criterion);
    if (!code)
        return {Status::Code::BadCriterion,
                QStringLiteral("Criterio de búsqueda no válido: «%1». Se esperaba «clicod = número».")
                    .arg(criterion.toString())};

    if (mode_ == Mode::Probe)
        return probe(QStringLiteral("WHERE %1 = ?").arg(CLICOD), {codeValue(*code)});

    for (int i = 0; i < rows_.size(); ++i) {
        const QVariant& value = rows_[i].code;
        const bool numeric = value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Double;
        if (numeric && value.toDouble() == *code) {
            noMatch_ = false;
            setPosition(i);
            return {};
        }
    }
    noMatch_ = true;
    return {};
}

const Row* Recordset::current() const {
    if (mode_ == Mode::Probe)
        return probed_ ? &*probed_ : nullptr;
    return position_ >= 0 ? &rows_[position_] : nullptr;
}

QVariant Recordset::value(Field field) const {
    const Row* row = current();
    return row ? row->value(field) : QVariant();
}

void Recordset::setPosition(int position) {
    if (position < -1 || position >= rows_.size() || position == position_)
        return;
    pending_.reset();
    position_ = position;
    emit currentChanged();
}

Status Recordset::Delete() {
    const Row* row = current();
    if (!row)
        return noCurrentRow();

    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    if (!query.prepare(QStringLiteral("DELETE FROM %1 WHERE %2").arg(quoted(CLIENTES), sameRecord())))
        return Status::fromSqlError(query.lastError());
    bindRecord(query, *row);
    if (!query.exec())
        return Status::fromSqlError(query.lastError());
    if (query.numRowsAffected() != 1)
        return rowChanged();

    pending_.reset();
    if (mode_ == Mode::Probe) {
        setProbed(std::nullopt);
    } else {
        rows_.removeAt(position_);
        position_ = qMin(position_, int(rows_.size()) - 1);
        emit rowsReset();
        emit currentChanged();
    }
    return {};
}

Status Recordset::Edit(Field field, const QVariant& value) {
    const Row* row = current();
    if (!row)
        return noCurrentRow();
    pending_ = PendingEdit{*row, field, value};
    return {};
}

Status Recordset::Update() {
    if (!pending_)
        return {};
    const PendingEdit edit = *std::exchange(pending_, std::nullopt);

    const Status status = [&]() -> Status {
        QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        WriteTransaction transaction(db);
        if (Status begun = transaction.begin(); !begun.ok())
            return begun;

        if (edit.field == Field::Code) {
            QSqlQuery check(db);
            check.setForwardOnly(true);
            if (!check.prepare(QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ? LIMIT 1").arg(quoted(CLIENTES), CLICOD)))
                return Status::fromSqlError(check.lastError());
            check.addBindValue(edit.value);
            if (!check.exec())
                return Status::fromSqlError(check.lastError());
            if (check.next())
                return {Status::Code::CodeTaken,
                        QStringLiteral("Ese Cliente ya existe, debe debe elegir otro número de cliente")};
            if (check.lastError().isValid())
                return Status::fromSqlError(check.lastError());
            check.finish();
        }

        QSqlQuery update(db);
        const QString sql =
            QStringLiteral("UPDATE %1 SET %2 = ? WHERE %3").arg(quoted(CLIENTES), fieldName(edit.field), sameRecord());
        if (!update.prepare(sql))
            return Status::fromSqlError(update.lastError());
        update.addBindValue(edit.value);
        bindRecord(update, edit.original);
        if (!update.exec())
            return Status::fromSqlError(update.lastError());
        if (update.numRowsAffected() != 1)
            return rowChanged();
        return transaction.commit();
    }();

    if (!status.ok())
        emit currentChanged(); // bound fields show the stored value again
    return status;
}

} // namespace vesk::data
