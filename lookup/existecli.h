#pragma once

#include "data/datasource.h"
#include "data/status.h"

#include <QString>

#include <memory>

namespace vesk::lookup {

// Existecli, its Form_Load and its Data1 keep the original program's names, against the house style.
// Answers whether a client code is taken, through its own data source over the whole clients table, opened on
// the first lookup and kept. Every lookup asks the table afresh, so it sees the codes the clients hold right now.
class Existecli {
public:
    explicit Existecli(QString databasePath);

    // Sets the database path of Data1 and opens it.
    data::Status Form_Load();
    bool isLoaded() const { return Data1.isOpen(); }

    struct Answer {
        data::Status status;
        bool taken = false;
    };
    Answer isCodeTaken(double code);

    data::ClientsSource Data1;

private:
    QString databasePath_;
};

// The program-wide reference to the one Existecli: empty at start, filled on first use, kept until the end.
class ExistecliHolder {
public:
    explicit ExistecliHolder(QString databasePath)
        : databasePath_(std::move(databasePath)) {}

    // The holder, created if it is not yet; it loads on its first lookup (a failed load is tried again).
    Existecli& get();
    bool exists() const { return instance_ != nullptr; }

private:
    QString databasePath_;
    std::unique_ptr<Existecli> instance_;
};

} // namespace vesk::lookup
