#pragma once

#include "recordset.h"
#include "status.h"

#include <QObject>
#include <QString>

namespace vesk::data {

// A connection to the clients database over one record source, with the record set read from it.
// Opening never creates the file, and nothing is written to it but the record set's own deletes and saves.
class DataSource : public QObject {
    Q_OBJECT

public:
    DataSource(QString recordSource, Recordset::Mode mode, QObject* parent = nullptr);
    ~DataSource() override;

    void setDatabaseName(const QString& path) { databaseName_ = path; }
    const QString& DatabaseName() const { return databaseName_; }
    QLatin1StringView Connect() const;
    const QString& RecordSource() const { return recordSource_; }

    // Opens the file, checks that the record source has the fields the program needs, and loads the record set.
    Status open();
    bool isOpen() const { return open_; }

    // Saves a pending change of the current row, then reads the record source again.
    Status Refresh();

    Recordset& recordset() { return *recordset_; }
    const Recordset& recordset() const { return *recordset_; }

    const QString& connectionName() const { return connectionName_; }

private:
    Status openConnection();
    Status checkRecordSource();
    void closeConnection();

    QString recordSource_;
    QString databaseName_;
    QString connectionName_;
    Recordset* recordset_;
    bool open_ = false;
};

// What the start of the file says about it, before the engine sees it.
Status inspectDatabaseFile(const QString& path);

} // namespace vesk::data
