#pragma once

#include "data/status.h"
#include "data/store.h"

#include <QLatin1StringView>
#include <QString>

// What both engines' journals share: the words an entry is written with, who and when, and the undo's refusals.
namespace vesk::data::journal {

// An entry's action.
inline constexpr QLatin1StringView DELETED{"delete"};
inline constexpr QLatin1StringView CODE_CHANGED{"change"};

// An entry's state. Where one transaction cannot hold the change and its entry (see sqlitejournal.cpp), the entry is
// committed first as pending, and an undo first as undoing; the store itself then tells how far each got.
inline constexpr QLatin1StringView PENDING{"pending"};
inline constexpr QLatin1StringView DONE{"done"};
inline constexpr QLatin1StringView UNDOING{"undoing"};
inline constexpr QLatin1StringView UNDONE{"undone"};
inline constexpr QLatin1StringView NOT_DONE{"not done"}; // a pending change that never reached the store

// What an unfinished entry (pending or undoing) becomes, once the store has told whether it got there.
inline QLatin1StringView settledState(QStringView state, bool gotThere) {
    if (state == PENDING)
        return gotThere ? DONE : NOT_DONE;
    return gotThere ? UNDONE : DONE;
}

// Now, in UTC, as ISO 8601 text ("2026-12-18T21:40:00Z").
QString nowUtc();
QDateTime parseUtc(const QString& text);

Change::Kind kindOf(QStringView action);

// The undo found the record other than the change left it.
Status recordChanged(const Change& change);
// The record to bring back finds its key taken (on a server, where a key is not renumbered).
Status keyTaken(const Change& change);
// Another program undid this change, or made a newer one, since it was asked about.
Status journalMoved();
// The entry lacks part of the record (its columns, or the code it had), as when it was edited by hand.
Status entryIncomplete(const Change& change);
// A column of the record is no longer in CLIENTES, or no longer holds its value as it was.
Status columnsNoLongerFit(const Change& change, const QString& column);
// A record with the same values as the one to bring back is in CLIENTES already.
Status alreadyThere(const Change& change);
// The journal at where cannot be written, for the reason why (a Spanish sentence) and the engine's failure cause:
// nothing is changed.
Status unwritable(const QString& where, const QString& why, const Status& cause);

} // namespace vesk::data::journal
