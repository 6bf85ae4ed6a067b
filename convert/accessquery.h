#pragma once

#include <QString>

#include <optional>

namespace vesk::convert {

// Translates a plain select over CLIENTES in Access SQL (such as the find-duplicates wizard writes) into the
// body of the VESK view: an SQLite SELECT with the row id first (as rowid; `rowid` names the way to it, see
// rowidAlias), the query's columns, CLICOD, CLINOM and CLIES added where missing, its condition, and its order
// with the view's rowid as the last key. Anything outside the plain-select shape, or any function or syntax this
// does not know, gives std::nullopt with *error saying why, in Spanish. Pure: no database involved.
std::optional<QString> translateVeskQuery(const QString& accessSql, const QString& rowid, QString* error);

} // namespace vesk::convert
