#pragma once

#include <QString>

#include <windows.h>

namespace vesk::convert {

// Creates a file that did not exist, its name `pattern` with "XXXXXX" replaced by six random letters and digits,
// shared for reading, writing and deletion; its path in *path. INVALID_HANDLE_VALUE with GetLastError() set where
// it cannot (ERROR_FILE_EXISTS once every name tried was taken).
HANDLE createNewFile(const QString& pattern, DWORD access, SECURITY_ATTRIBUTES* security, QString* path);

} // namespace vesk::convert
