// vesk-odbc: the program's ODBC helper, a child process that answers the requests of data/odbc/wire.h over its
// standard input and output. Whatever a driver prints goes to the standard error, never into the frames.

#include "data/odbc/helper/session.h"
#include "data/odbc/wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using namespace vesk::odbc;

// Bytes read into into until size or the end of the input; -1 on a read error.
std::ptrdiff_t readFully(int fd, char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
#ifdef _WIN32
        const int n = _read(fd, into + got, unsigned(std::min<std::size_t>(size - got, 1u << 30)));
#else
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    return std::ptrdiff_t(got);
}

bool writeFully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
        const int n = _write(fd, bytes.data(), unsigned(std::min<std::size_t>(bytes.size(), 1u << 30)));
#else
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n <= 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// The next frame's payload; false at the end of the input, *clean when it came between two frames.
bool readFrame(int fd, std::string& payload, bool* clean) {
    char header[4];
    const std::ptrdiff_t got = readFully(fd, header, sizeof header);
    *clean = got == 0;
    if (got != sizeof header)
        return false;
    const std::uint32_t length = wire::payloadLength(header);
    if (length > wire::maxPayload)
        return false;
    payload.resize(length);
    return readFully(fd, payload.data(), length) == std::ptrdiff_t(length);
}

bool writeFrame(int fd, const std::string& payload) {
    const std::uint32_t length = std::uint32_t(payload.size());
    const char header[4] = {char(length & 0xff), char(length >> 8 & 0xff), char(length >> 16 & 0xff),
                            char(length >> 24 & 0xff)};
    return writeFully(fd, std::string_view(header, sizeof header)) && writeFully(fd, payload);
}

// Test hook: VESK_ODBC_FAULT=crash:TEXT (or hang:TEXT) aborts (or hangs) before an Execute whose SQL holds TEXT.
helper::Fault faultFromEnvironment() {
    const char* setting = std::getenv("VESK_ODBC_FAULT");
    const std::string_view value = setting ? setting : "";
    helper::Fault fault;
    for (const auto& [prefix, kind] : {std::pair{std::string_view("crash:"), helper::Fault::Kind::Crash},
                                       std::pair{std::string_view("hang:"), helper::Fault::Kind::Hang}}) {
        if (value.substr(0, prefix.size()) == prefix && value.size() > prefix.size()) {
            fault.kind = kind;
            fault.text = value.substr(prefix.size());
        }
    }
    return fault;
}

// Descriptor 1, and on Windows the standard output handle, become the standard error, or the null device when there
// is none.
bool divertStandardOutput() {
#ifdef _WIN32
    if (_dup2(2, 1) != 0) {
        const int null = _open("NUL", _O_WRONLY);
        if (null < 0 || _dup2(null, 1) != 0)
            return false;
    }
    SetStdHandle(STD_OUTPUT_HANDLE, HANDLE(_get_osfhandle(1)));
#else
    if (dup2(2, 1) < 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0)
            return false;
    }
#endif
    return true;
}

} // namespace

int main() {
    // The frames go over private copies of the standard input and output.
#ifdef _WIN32
    const int in = _dup(0);
    const int out = _dup(1);
    if (in < 0 || out < 0)
        return 1;
    _setmode(in, _O_BINARY);
    _setmode(out, _O_BINARY);
#else
    const int in = dup(0);
    const int out = dup(1);
    if (in < 0 || out < 0)
        return 1;
#endif
    if (!divertStandardOutput())
        return 1;
    helper::Session session(faultFromEnvironment());
    std::string request;
    for (;;) {
        bool clean = false;
        if (!readFrame(in, request, &clean))
            return clean ? 0 : 1;
        bool quit = false;
        if (!writeFrame(out, session.handle(request, &quit)))
            return 1;
        if (quit)
            return 0;
    }
}
