// The undo journal of a store reached through a driver. A store that is a file (an Access file, or the file a
// connection string names) has it in a file of the program's own beside it (clientes.mdb-diario, see
// filejournal.h). The driver's transaction and the journal's cannot be one, so:
// - a change is entered as pending, with the record as it is, while the store's transaction holds the record; the
//   change is then made and committed, and the entry marked done (or not done, when the change failed);
// - an undo marks its entry undoing first, then brings the record back (or its code) and marks it undone.
// An entry left pending or undoing by a run that ended between the two is settled by looking at the store: whether
// the record is gone or holds the new code (a change that reached it), or is back or holds its old code again (an
// undo that did).
//
// Any other source has it in a table VESK_DIARIO that its administrator creates (the README gives it in plain SQL
// types), written in the change's own transaction: a change and its entry, or neither. Its record is JSON text, each
// column with its name, its type and its value, so that an undo brings it back of the type it had.

#include "data/journal.h"
#include "data/names.h"
#include "data/odbc/odbcstore.h"
#include "data/outcome.h"
#include "data/system.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <array>
#include <limits>

namespace vesk::data {

namespace {

using Column = odbc::FileJournal::Column;

// How many records on each side of a changed one its entry keeps as anchors: the store the entry is offered on must
// still hold one of them as it was, which a journal copied beside another file does not find.
constexpr std::uint32_t anchorsPerSide = 4;

// A value that an equality test compares as written in every dialect: not bytes, nor a long text.
bool comparable(const QVariant& value) {
    return value.typeId() != QMetaType::QByteArray &&
           (value.typeId() != QMetaType::QString || value.toString().size() <= 255);
}

// A record as the driver gave it: its columns' names, and a row of values.
std::vector<Column> recordOf(const std::vector<odbc::wire::Column>& columns, const odbc::Values& values) {
    std::vector<Column> record;
    for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i)
        record.push_back({odbc::toQString(columns[i].name), odbc::variantOf(values[i])});
    return record;
}

const Column* columnNamed(const std::vector<Column>& record, const QString& name) {
    for (const Column& column : record)
        if (column.name.compare(name, Qt::CaseInsensitive) == 0)
            return &column;
    return nullptr;
}

// The columns of the table journal, as its README creates them.
constexpr std::array<const char*, 13> tableJournalColumns{"ID",        "AT_UTC",      "HOST",       "OS_USER", "ACTION",
                                                          "ROW_KEY",   "OLD_CODE",    "NEW_CODE",   "RECORD",  "STATE",
                                                          "UNDONE_AT", "UNDONE_HOST", "UNDONE_USER"};

QString recordJson(const std::vector<Column>& record) {
    QJsonArray columns;
    for (const Column& column : record) {
        QJsonObject object{{QStringLiteral("name"), column.name}};
        const QVariant& value = column.value;
        switch (value.typeId()) {
        case QMetaType::LongLong:
            object.insert(QStringLiteral("integer"), QString::number(value.toLongLong()));
            break;
        case QMetaType::Double:
            object.insert(QStringLiteral("real"), QString::number(value.toDouble(), 'g', 17));
            break;
        case QMetaType::QByteArray:
            object.insert(QStringLiteral("bytes"), QString::fromLatin1(value.toByteArray().toBase64()));
            break;
        default:
            if (!value.isNull())
                object.insert(QStringLiteral("text"), value.toString());
        }
        columns.append(object);
    }
    return QString::fromUtf8(QJsonDocument(columns).toJson(QJsonDocument::Compact));
}

// The record of a table entry; complete is false for text that is not such a record.
std::vector<Column> recordOfJson(const QString& text, bool& complete) {
    std::vector<Column> record;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    complete = error.error == QJsonParseError::NoError && document.isArray();
    for (const QJsonValue& item : document.array()) {
        const QJsonObject object = item.toObject();
        Column column{object.value(QStringLiteral("name")).toString(), {}};
        bool ok = true;
        if (object.contains(QStringLiteral("integer")))
            column.value = object.value(QStringLiteral("integer")).toString().toLongLong(&ok);
        else if (object.contains(QStringLiteral("real")))
            column.value = object.value(QStringLiteral("real")).toString().toDouble(&ok);
        else if (object.contains(QStringLiteral("bytes")))
            column.value = QByteArray::fromBase64(object.value(QStringLiteral("bytes")).toString().toLatin1());
        else if (object.contains(QStringLiteral("text")))
            column.value = object.value(QStringLiteral("text")).toString();
        complete = complete && ok && !column.name.isEmpty();
        record.push_back(std::move(column));
    }
    for (QLatin1StringView field : {CLICOD, CLINOM, CLIES})
        complete = complete && columnNamed(record, QString(field));
    return record;
}

} // namespace

Status OdbcStore::checkTableJournal() {
    tableJournal_ = TableJournal::Missing;
    std::vector<odbc::wire::Column> columns;
    if (Status status = describe(VESK_DIARIO, columns); status.code() == Status::Code::ConnectionLost)
        return status;
    else if (!status.ok())
        return {};
    for (const char* name : tableJournalColumns)
        if (odbc::columnIndex(columns, QLatin1StringView(name)) < 0) {
            tableJournal_ = TableJournal::OtherShape;
            return {};
        }
    tableJournal_ = TableJournal::Usable;
    return {};
}

QString OdbcStore::tableJournalSql(const char* sql) const {
    QString text = QString::fromLatin1(sql);
    text.replace(QLatin1String("@J"), connection_->quoted(VESK_DIARIO));
    for (const char* name : tableJournalColumns)
        text.replace(QLatin1Char('@') + QLatin1String(name) + QLatin1Char('@'),
                     connection_->quoted(QLatin1String(name)));
    return text;
}

Status OdbcStore::entryRecord(const Change& change, std::vector<Column>& record, bool& complete) {
    if (journal_ && journal_->isOpen())
        return journal_->record(change.id, record, complete);
    odbc::Values found;
    if (Status status =
            selectRows(tableJournalSql("SELECT @RECORD@ FROM @J WHERE @ID@ = ?"), {std::int64_t(change.id)}, 1, found);
        !status.ok())
        return status;
    record = recordOfJson(found.empty() ? QString() : odbc::variantOf(found.front()).toString(), complete);
    return {};
}

Status OdbcStore::enterInTable(QLatin1StringView action, const QVariant& key, const std::vector<Column>& record,
                               const QVariant& oldCode, const QVariant& newCode) {
    // Numbered in the change's transaction; two PCs taking the same number at once meet the table's key, and the
    // second change is rolled back whole.
    odbc::Values last;
    if (Status status = selectRows(tableJournalSql("SELECT MAX(@ID@) FROM @J"), {}, 1, last); !status.ok())
        return status;
    const qint64 id = last.empty() ? 1 : odbc::variantOf(last.front()).toLongLong() + 1;
    qint64 inserted = 0;
    if (Status status = connection_->execute(
            tableJournalSql("INSERT INTO @J (@ID@, @AT_UTC@, @HOST@, @OS_USER@, @ACTION@, @ROW_KEY@, @OLD_CODE@, "
                            "@NEW_CODE@, @RECORD@, @STATE@) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'done')"),
            {std::int64_t(id), odbc::toUtf8(journal::nowUtc()), odbc::toUtf8(system::hostName()),
             odbc::toUtf8(system::userName()), odbc::toUtf8(QString(action)),
             key.isNull() ? odbc::wire::Value(odbc::wire::Null{}) : odbc::wire::Value(odbc::toUtf8(key.toString())),
             odbc::wireValue(oldCode.isNull() ? QVariant() : QVariant(oldCode.toDouble())),
             odbc::wireValue(newCode.isNull() ? QVariant() : QVariant(newCode.toDouble())),
             odbc::toUtf8(recordJson(record))},
            inserted);
        !status.ok())
        return status;
    return inserted == 1 ? Status() : journal::journalMoved();
}

Status OdbcStore::newestInTable(qint64 before, std::optional<Change>& change) {
    change.reset();
    const std::uint32_t statement = connection_->newStatement();
    odbc::Result result;
    odbc::Values values;
    bool done = false;
    Status status = connection_->execute(
        statement,
        tableJournalSql("SELECT @ID@, @AT_UTC@, @HOST@, @OS_USER@, @ACTION@, @ROW_KEY@, @OLD_CODE@, @NEW_CODE@, "
                        "@RECORD@ FROM @J WHERE @STATE@ = 'done' AND @ID@ < ? ORDER BY @ID@ DESC"),
        {std::int64_t(std::min<qint64>(before, std::numeric_limits<qint64>::max()))}, result);
    if (status.ok())
        status = connection_->fetch(statement, 1, values, done);
    connection_->close(statement);
    if (!status.ok() || values.size() < 9)
        return status;
    Change found;
    found.id = odbc::variantOf(values[0]).toLongLong();
    found.at = journal::parseUtc(odbc::variantOf(values[1]).toString());
    found.host = odbc::variantOf(values[2]).toString();
    found.user = odbc::variantOf(values[3]).toString();
    found.kind = journal::kindOf(odbc::variantOf(values[4]).toString());
    found.oldCode = odbc::variantOf(values[6]);
    found.newCode = odbc::variantOf(values[7]);
    bool complete = false;
    const std::vector<Column> record = recordOfJson(odbc::variantOf(values[8]).toString(), complete);
    const Column* name = columnNamed(record, QString(CLINOM));
    found.name = name ? name->value : QVariant();
    // The key of the type CLIENTES has it, from the record; the text column is for reading.
    const Column* key = columnNamed(record, QString(shape_.key).remove(connection_->info().quote));
    found.key = key ? key->value : odbc::variantOf(values[5]);
    change = std::move(found);
    return {};
}

Status OdbcStore::journal(bool create, odbc::FileJournal*& journal) {
    journal = nullptr;
    if (file_.isEmpty())
        return {};
    if (!journal_)
        journal_ = std::make_unique<odbc::FileJournal>(file_);
    if (Status status = journal_->open(create); !status.ok())
        return status;
    if (journal_->isOpen())
        journal = journal_.get();
    return {};
}

Status OdbcStore::journaledWrite(const Row& row, const std::optional<double>& newCode) {
    if (Status status = writable(); !status.ok())
        return status;
    odbc::FileJournal* entries = nullptr;
    if (Status status = journal(true, entries); !status.ok())
        return status;
    const bool inTable = !entries && tableJournal_ == TableJournal::Usable;
    if (Status status = connection_->begin(); !status.ok())
        return status;
    qint64 id = 0;
    bool made = false; // the change's statement was sent
    const Status work = [&]() -> Status {
        QVariant key;
        if (Status status = locate(row, key); !status.ok())
            return status;
        odbc::Values where;
        const QString condition = recordCondition(row, key, where);
        if (!newCode && shape_.key.isEmpty()) {
            // Without any key, twins are told apart only by a cursor that deletes a row where it stands.
            odbc::Values count;
            if (Status status = selectRows(
                    QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(shape_.clients, condition), where, 1, count);
                !status.ok())
                return status;
            if (!count.empty() && odbc::variantOf(count.front()).toLongLong() > 1) {
                made = true;
                return deleteOneTwin(condition, where, entries, row, id);
            }
        }
        if (entries || inTable) {
            // The record as it is, whole, for the entry.
            std::vector<odbc::wire::Column> columns;
            odbc::Values values;
            if (Status status = selectRows(QStringLiteral("SELECT * FROM %1 WHERE %2").arg(shape_.clients, condition),
                                           where, 2, values, &columns);
                !status.ok())
                return status;
            if (values.empty())
                return outcome::rowChanged();
            if (values.size() > columns.size())
                return twinsWithoutKey();
            if (Status status =
                    enter(entries, newCode ? journal::CODE_CHANGED : journal::DELETED, key, recordOf(columns, values),
                          row.code, newCode ? QVariant(*newCode) : QVariant(), id);
                !status.ok())
                return status;
        }
        made = true;
        if (!newCode)
            return changeOne(QStringLiteral("DELETE FROM %1 WHERE %2").arg(shape_.clients, condition), where);
        odbc::Values parameters{*newCode};
        parameters.insert(parameters.end(), where.begin(), where.end());
        if (Status status =
                changeOne(QStringLiteral("UPDATE %1 SET %2 = ? WHERE %3").arg(shape_.clients, shape_.code, condition),
                          parameters);
            !status.ok())
            return status;
        // Checked again in the same transaction: no other client holds the code now.
        qint64 holders = 0;
        if (Status status = countCode(*newCode, holders); !status.ok())
            return status;
        return holders == 1 ? Status() : outcome::codeTaken();
    }();
    bool committed = false;
    const Status status = finished(work, committed);
    if (id == 0)
        return status;
    if (committed) {
        (void)entries->setState(id, journal::DONE); // else left pending, which the store settles
        return status;
    }
    // The helper gone after the change was sent: the driver may or may not have committed it.
    if (made && status.code() == Status::Code::ConnectionLost)
        return outcome::uncertain(status);
    (void)entries->setState(id, journal::NOT_DONE);
    return status;
}

Status OdbcStore::deleteOneTwin(const QString& condition, const odbc::Values& where, odbc::FileJournal* entries,
                                const Row& row, qint64& id) {
    bool deleted = false;
    std::vector<odbc::wire::Column> columns;
    odbc::Values values;
    const Status status = connection_->deleteFirst(
        QStringLiteral("SELECT * FROM %1 WHERE %2").arg(shape_.clients, condition), where, deleted, columns, values);
    if (status.code() == Status::Code::Unsupported)
        return twinsWithoutKey();
    if (!status.ok())
        return status;
    if (!deleted)
        return outcome::rowChanged();
    // The record the cursor deleted, entered before the driver commits.
    return enter(entries, journal::DELETED, {}, recordOf(columns, values), row.code, {}, id);
}

Status OdbcStore::enter(odbc::FileJournal* entries, QLatin1StringView action, const QVariant& key,
                        const std::vector<Column>& record, const QVariant& oldCode, const QVariant& newCode,
                        qint64& id) {
    if (!entries)
        return tableJournal_ == TableJournal::Usable ? enterInTable(action, key, record, oldCode, newCode) : Status();
    std::vector<odbc::FileJournal::Anchor> anchors;
    if (Status near = anchorsNear(key, anchors); !near.ok())
        return near;
    return entries->enter(action, key, record, anchors, oldCode, newCode, id);
}

Status OdbcStore::holdsCode(const Change& change, const QVariant& code, bool& yes) {
    odbc::Values parameters{odbc::wireValue(code)};
    QString condition = shape_.code + QLatin1String(" = ?");
    if (!change.key.isNull() && !shape_.key.isEmpty()) {
        condition += QLatin1String(" AND ") + shape_.key + QLatin1String(" = ?");
        parameters.push_back(odbc::wireValue(change.key));
    } else {
        std::vector<Column> record;
        bool complete = false;
        if (Status status = entryRecord(change, record, complete); !status.ok())
            return status;
        for (QLatin1StringView field : {CLINOM, CLIES}) {
            const Column* column = columnNamed(record, QString(field));
            const QString& quoted = field == CLINOM ? shape_.name : shape_.state;
            if (!column || column->value.isNull()) {
                condition += QLatin1String(" AND ") + quoted + QLatin1String(" IS NULL");
                continue;
            }
            condition += QLatin1String(" AND ") + quoted + QLatin1String(" = ?");
            parameters.push_back(odbc::wireValue(column->value));
        }
    }
    odbc::Values found;
    if (Status status =
            selectRows(QStringLiteral("SELECT %1 FROM %2 WHERE %3").arg(shape_.code, shape_.clients, condition),
                       parameters, 1, found);
        !status.ok())
        return status;
    yes = !found.empty();
    return {};
}

Status OdbcStore::countMatching(const std::vector<Column>& values, qint64& count) {
    QStringList parts;
    odbc::Values parameters;
    for (const Column& column : values) {
        if (!comparable(column.value))
            continue;
        const QString name = connection_->quoted(column.name);
        if (column.value.isNull()) {
            parts << name + QLatin1String(" IS NULL");
            continue;
        }
        parts << name + QLatin1String(" = ?");
        parameters.push_back(odbc::wireValue(column.value));
    }
    odbc::Values found;
    if (Status status = selectRows(
            QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(shape_.clients, parts.join(QLatin1String(" AND "))),
            parameters, 1, found);
        !status.ok())
        return status;
    count = found.empty() ? 0 : odbc::variantOf(found.front()).toLongLong();
    return {};
}

Status OdbcStore::reached(const odbc::FileJournal::Entry& entry, bool& yes) {
    const Change& change = entry.change;
    if (change.kind == Change::Kind::CodeChanged)
        return holdsCode(change, change.newCode, yes);
    std::vector<Column> record;
    bool complete = false;
    if (Status status = entryRecord(change, record, complete); !status.ok())
        return status;
    qint64 count = 0;
    if (!change.key.isNull() && !shape_.key.isEmpty()) {
        odbc::Values found;
        if (Status status = selectRows(QStringLiteral("SELECT %1 FROM %2 WHERE %1 = ?").arg(shape_.key, shape_.clients),
                                       {odbc::wireValue(change.key)}, 1, found);
            !status.ok())
            return status;
        count = qint64(found.size());
    } else if (Status status = countMatching(record, count); !status.ok()) {
        return status;
    }
    yes = count == 0;
    return {};
}

Status OdbcStore::undoneAlready(const odbc::FileJournal::Entry& entry, bool& yes) {
    const Change& change = entry.change;
    if (change.kind == Change::Kind::CodeChanged)
        return holdsCode(change, change.oldCode, yes);
    std::vector<Column> record;
    bool complete = false;
    if (Status status = entryRecord(change, record, complete); !status.ok())
        return status;
    qint64 count = 0;
    if (Status status = countMatching(record, count); !status.ok())
        return status;
    yes = count > 0;
    return {};
}

Status OdbcStore::anchorsNear(const QVariant& key, std::vector<odbc::FileJournal::Anchor>& anchors) {
    anchors.clear();
    const QString columns = QStringList{shape_.code, shape_.name, shape_.state}.join(QLatin1String(", "));
    // Beside the record by its key; without one, the first records of the table, which may hold it.
    QStringList selects;
    odbc::Values parameters;
    if (!shape_.key.isEmpty() && !key.isNull()) {
        selects
            << QStringLiteral("SELECT %1 FROM %2 WHERE %3 < ? ORDER BY %3 DESC")
                   .arg(columns, shape_.clients, shape_.key)
            << QStringLiteral("SELECT %1 FROM %2 WHERE %3 > ? ORDER BY %3").arg(columns, shape_.clients, shape_.key);
        parameters.push_back(odbc::wireValue(key));
    } else {
        selects << QStringLiteral("SELECT %1 FROM %2").arg(columns, shape_.clients);
    }
    for (const QString& select : selects) {
        odbc::Values values;
        if (Status status = selectRows(select, parameters, anchorsPerSide * 2 / std::uint32_t(selects.size()), values);
            !status.ok())
            return status;
        for (std::size_t at = 0; at + 3 <= values.size(); at += 3)
            anchors.push_back(
                {odbc::variantOf(values[at]), odbc::variantOf(values[at + 1]), odbc::variantOf(values[at + 2])});
    }
    return {};
}

Status OdbcStore::ofThisStore(qint64 entry, bool& yes) {
    std::vector<odbc::FileJournal::Anchor> anchors;
    if (Status status = journal_->anchors(entry, anchors); !status.ok())
        return status;
    // An entry without anchors (of a store that held no other record) is taken as this one's.
    yes = anchors.empty();
    for (const odbc::FileJournal::Anchor& anchor : anchors) {
        qint64 count = 0;
        if (Status status = countMatching(
                {{QString(CLICOD), anchor.code}, {QString(CLINOM), anchor.name}, {QString(CLIES), anchor.state}},
                count);
            !status.ok())
            return status;
        if (count > 0) {
            yes = true;
            break;
        }
    }
    return {};
}

Status OdbcStore::settleUnfinished(odbc::FileJournal& entries) {
    std::vector<odbc::FileJournal::Entry> unfinished;
    if (Status status = entries.unfinished(unfinished); !status.ok())
        return status;
    for (const odbc::FileJournal::Entry& entry : unfinished) {
        bool yes = false;
        const bool pending = entry.state == journal::PENDING;
        if (Status looked = pending ? reached(entry, yes) : undoneAlready(entry, yes); !looked.ok())
            return looked;
        if (Status marked = entries.setState(entry.change.id, journal::settledState(entry.state, yes)); !marked.ok())
            return marked;
    }
    return {};
}

Status OdbcStore::lastChange(std::optional<Change>& change, qint64 before) {
    change.reset();
    if (Status status = requireOpen(); !status.ok())
        return status;
    odbc::FileJournal* entries = nullptr;
    if (Status status = journal(false, entries); !status.ok())
        return status;
    if (!entries)
        return tableJournal_ == TableJournal::Usable ? newestInTable(before, change) : Status();
    if (!readOnly_)
        if (Status status = settleUnfinished(*entries); !status.ok())
            return status;
    for (qint64 below = before;;) {
        std::optional<odbc::FileJournal::Entry> entry;
        if (Status status = entries->newest(below, entry); !status.ok() || !entry)
            return status;
        below = entry->change.id;
        bool yes = false;
        // A journal copied beside another store holds that store's changes: they are not offered here.
        if (Status looked = ofThisStore(entry->change.id, yes); !looked.ok())
            return looked;
        if (!yes)
            continue;
        if (entry->state == journal::PENDING) {
            if (Status looked = reached(*entry, yes); !looked.ok())
                return looked;
            if (!yes)
                continue;
        } else if (entry->state == journal::UNDOING) {
            if (Status looked = undoneAlready(*entry, yes); !looked.ok())
                return looked;
            if (yes)
                continue;
        }
        change = entry->change;
        return {};
    }
}

Status OdbcStore::restore(const Change& change) {
    if (change.kind == Change::Kind::CodeChanged) {
        bool holds = false;
        if (Status status = holdsCode(change, change.newCode, holds); !status.ok())
            return status;
        if (!holds)
            return journal::recordChanged(change);
        Row row;
        row.code = change.newCode;
        std::vector<Column> record;
        bool complete = false;
        if (Status status = entryRecord(change, record, complete); !status.ok())
            return status;
        const Column* name = columnNamed(record, QString(CLINOM));
        const Column* state = columnNamed(record, QString(CLIES));
        row.name = name ? name->value : QVariant();
        row.state = state ? state->value : QVariant();
        odbc::Values parameters{odbc::wireValue(change.oldCode)};
        const QString condition = recordCondition(row, shape_.key.isEmpty() ? QVariant() : change.key, parameters);
        return changeOne(QStringLiteral("UPDATE %1 SET %2 = ? WHERE %3").arg(shape_.clients, shape_.code, condition),
                         parameters);
    }

    std::vector<Column> record;
    bool complete = false;
    if (Status status = entryRecord(change, record, complete); !status.ok())
        return status;
    if (!complete || record.empty())
        return journal::entryIncomplete(change);
    std::vector<odbc::wire::Column> columns;
    if (Status status = describe(CLIENTES, columns); !status.ok())
        return status;
    QStringList names, marks;
    odbc::Values parameters;
    for (const Column& column : record) {
        const auto now = std::find_if(columns.begin(), columns.end(), [&](const odbc::wire::Column& c) {
            return odbc::toQString(c.name).compare(column.name, Qt::CaseInsensitive) == 0;
        });
        if (now == columns.end())
            return journal::columnsNoLongerFit(change, column.name);
        names << connection_->quoted(odbc::toQString(now->name));
        marks << QStringLiteral("?");
        parameters.push_back(odbc::wireValue(column.value));
    }
    // The record comes back under its own key where the record holds it; a record with that key, or one with the
    // same values, is never doubled.
    qint64 count = 0;
    const QString keyName = QString(shape_.key).remove(connection_->info().quote);
    if (const Column* key = columnNamed(record, keyName); key && !shape_.key.isEmpty() && !key->value.isNull()) {
        odbc::Values found;
        if (Status status = selectRows(QStringLiteral("SELECT %1 FROM %2 WHERE %1 = ?").arg(shape_.key, shape_.clients),
                                       {odbc::wireValue(key->value)}, 1, found);
            !status.ok())
            return status;
        if (!found.empty())
            return journal::keyTaken(change);
    } else {
        if (Status status = countMatching(record, count); !status.ok())
            return status;
        if (count > 0)
            return journal::alreadyThere(change);
    }
    return changeOne(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                         .arg(shape_.clients, names.join(QLatin1String(", ")), marks.join(QLatin1String(", "))),
                     parameters);
}

Status OdbcStore::undo(const Change& change) {
    if (Status status = writable(); !status.ok())
        return status;
    odbc::FileJournal* entries = nullptr;
    if (Status status = journal(false, entries); !status.ok())
        return status;
    if (!entries && tableJournal_ == TableJournal::Usable)
        return undoInTable(change);
    if (!entries)
        return journal::journalMoved();
    // Still the newest change not undone below the one after it, as when it was asked about.
    std::optional<odbc::FileJournal::Entry> entry;
    if (Status status = entries->newest(change.id + 1, entry); !status.ok())
        return status;
    if (!entry || entry->change.id != change.id || entry->state == journal::UNDOING)
        return journal::journalMoved();
    if (Status status = entries->setState(change.id, journal::UNDOING); !status.ok())
        return status;
    if (Status status = connection_->begin(); !status.ok()) {
        (void)entries->setState(change.id, journal::DONE);
        return status;
    }
    bool committed = false;
    const Status status = finished(restore(entry->change), committed);
    if (committed) {
        (void)entries->setState(change.id, journal::UNDONE); // else left undoing, which the store settles
        return status;
    }
    if (status.code() == Status::Code::ConnectionLost)
        return outcome::uncertain(status);
    (void)entries->setState(change.id, journal::DONE);
    return status;
}

Status OdbcStore::undoInTable(const Change& change) {
    if (Status status = connection_->begin(); !status.ok())
        return status;
    const Status work = [&]() -> Status {
        // Marked first, in the same transaction: another PC's undo of the same entry finds it undone, or waits.
        qint64 marked = 0;
        if (Status status = connection_->execute(
                tableJournalSql("UPDATE @J SET @STATE@ = 'undone', @UNDONE_AT@ = ?, @UNDONE_HOST@ = ?, "
                                "@UNDONE_USER@ = ? WHERE @ID@ = ? AND @STATE@ = 'done'"),
                {odbc::toUtf8(journal::nowUtc()), odbc::toUtf8(system::hostName()), odbc::toUtf8(system::userName()),
                 std::int64_t(change.id)},
                marked);
            !status.ok())
            return status;
        if (marked != 1)
            return journal::journalMoved();
        return restore(change);
    }();
    bool committed = false;
    const Status status = finished(work, committed);
    if (!committed && status.code() == Status::Code::ConnectionLost)
        return outcome::uncertain(status);
    return status;
}

QString OdbcStore::journalNotice() const {
    if (source_ != Source::Duplicates || !file_.isEmpty() || tableJournal_ == TableJournal::Usable)
        return {};
    if (tableJournal_ == TableJournal::OtherShape)
        return QStringLiteral("Los cambios que haga este programa en este origen de datos ODBC no se podrán deshacer: "
                              "la tabla %1 que tiene no es la del diario de cambios que este programa escribe por "
                              "ODBC (le faltan columnas). El administrador debe crearla como explica el apartado «Any "
                              "ODBC data source» del archivo README.")
            .arg(VESK_DIARIO);
    return QStringLiteral(
               "Los cambios que haga este programa en este origen de datos ODBC no se podrán deshacer: falta "
               "la tabla %1, el diario de cambios. Para poder deshacerlos, el administrador del origen de "
               "datos debe crearla, como explica el apartado «Any ODBC data source» del archivo README.")
        .arg(VESK_DIARIO);
}

} // namespace vesk::data
