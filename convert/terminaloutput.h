#pragma once

#include <QIODevice>
#include <QStringDecoder>

#include <cstdio>

namespace vesk::convert {

// Standard output or error as the converter writes its text to it, UTF-8 in: a Windows console gets the text as
// characters (WriteConsoleW), whatever its code page; a pipe, a file or a POSIX terminal gets the UTF-8 bytes.
class TerminalOutput : public QIODevice {
public:
    explicit TerminalOutput(std::FILE* stream);

    // Whether the stream is a terminal (a console on Windows), where a progress bar may be drawn.
    bool isTerminal() const { return terminal_; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override;

private:
    std::FILE* stream_;
    bool terminal_ = false;
#ifdef _WIN32
    void* console_ = nullptr; // the console's handle
    QStringDecoder decoder_{QStringDecoder::Utf8};
#endif
};

} // namespace vesk::convert
