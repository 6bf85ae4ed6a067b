#pragma once

#include "convert/checksum.h"
#include "convert/rowsource.h"
#include "convert/value.h"

#include <QByteArrayView>
#include <QString>

#include <string>

namespace vesk::convert {

// A value on its way to a server column and back. The checksum sees each value in the form the server's reading of
// the column gives (readBackExpression, through binary COPY), so that both sides of the verification agree.

// Appends a value that is not NULL as a field of COPY's text format to *field, and its reading's form to the
// checksum. False where the value does not fit the type.
bool appendCopyField(ServerType type, const Value& value, std::string& field, Checksum& checksum);

// What the verification selects of a column: its text, except for reals and bytes, which come in binary form;
// `narrowed` ("date", "time" or empty) says what a timestamp column became.
QString readBackExpression(const ServerColumn& column, const QString& narrowed);

// A field of that selection, not NULL, into the checksum.
void addReading(ServerType type, QByteArrayView field, Checksum& checksum);

} // namespace vesk::convert
