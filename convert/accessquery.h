#pragma once

#include <QString>

namespace vesk::convert {

// The outcome of carrying a stored Access query VESK over to SQLite.
struct QueryTranslation {
    bool ok = false;
    QString select;  // an SQLite SELECT over CLIENTES that leads with the row id as rowid
    QString problem; // where !ok: why the query was not carried over, in Spanish
};

// Translates a plain select over CLIENTES in Access SQL (such as the find-duplicates wizard writes) into the
// body of the VESK view: its columns with `rowid` first and CLICOD, CLINOM, CLIES added where missing, its
// condition, and its order with rowid as the last key. Anything outside the plain-select shape, or any
// function or syntax this does not know, gives !ok. `rowid` is the name that reaches CLIENTES's true row id (see
// rowidAlias); the ORDER BY's last key is the view's rowid column. Pure: no database involved.
QueryTranslation translateVeskQuery(const QString& accessSql, const QString& rowid = QStringLiteral("rowid"));

} // namespace vesk::convert
