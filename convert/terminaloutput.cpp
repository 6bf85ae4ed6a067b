/*
 * Sends UTF-8 text to a standard stream, choosing once in the constructor between console
 * characters and plain bytes.
 */
#include "convert/terminaloutput.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vesk::convert {

TerminalOutput::TerminalOutput(std::FILE* stream)
    : stream_(stream) {
#ifdef _WIN32
    const auto handle = HANDLE(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    // GetConsoleMode fails for a pipe or file, so redirected output keeps console_ null and takes
    // the byte path.
    if (handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        console_ = handle;
        terminal_ = true;
    }
#else
    terminal_ = isatty(fileno(stream)) != 0;
#endif
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

qint64 TerminalOutput::writeData(const char* data, qint64 size) {
#ifdef _WIN32
    if (console_) {
        // A character cut between two writes waits in the decoder for its other bytes.
        const QString text = decoder_.decode(QByteArrayView(data, size));
        DWORD written = 0;
        if (!text.isEmpty() && !WriteConsoleW(console_, text.utf16(), DWORD(text.size()), &written, nullptr))
            return -1;
        // The full size counts as written even when the decoder held back a partial character; a
        // smaller count would invite sending those bytes again.
        return size;
    }
#endif
    const qint64 put = qint64(std::fwrite(data, 1, size_t(size), stream_));
    std::fflush(stream_);
    return put;
}

} // namespace vesk::convert
