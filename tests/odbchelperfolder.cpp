#include "data/odbc/channel.h"

// The tests' executables are in folders of their own; the ODBC helper is beside the program, at the build's root.
namespace {
const bool helperFolderSet = (vesk::data::odbc::Channel::setProgramFolder(QStringLiteral(VESK_ODBC_FOLDER)), true);
} // namespace
