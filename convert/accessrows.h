#pragma once

#include "convert/rowsource.h"

#include <QString>

#include <memory>
#include <optional>

namespace vesk::convert {

// How an Access column type lands on the server; a type that cannot be read gives std::nullopt with its name in
// *typeName.
std::optional<ServerColumn> serverColumnForJet(const JetColumn& column, QString* typeName);

// An Access file as a source, read in a child process (see SourceReader). Null with *error in Spanish, naming the
// reading's log where it holds anything.
std::unique_ptr<RowSource> openAccessRows(const QString& path, QString* error);

} // namespace vesk::convert
