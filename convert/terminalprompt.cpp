#include "convert/terminalprompt.h"

#include "convert/interrupt.h"
#include "data/store.h"

#include <QByteArray>
#include <QString>

#ifdef _WIN32
#include <string>
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace vesk::convert {

namespace {

QString promptText(const QString& storeName, bool wrong) {
    return (wrong ? QStringLiteral("Contraseña incorrecta. ") : QString()) +
           QStringLiteral("Contraseña para %1: ").arg(storeName);
}

#ifdef _WIN32

// The console's input and output, where this program has a console.
struct Console {
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    DWORD mode = 0;

    Console() {
        in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
        out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    }
    ~Console() {
        if (in != INVALID_HANDLE_VALUE)
            CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE)
            CloseHandle(out);
    }
    bool usable() { return in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode); }
    bool write(const QString& text) {
        DWORD written = 0;
        return WriteConsoleW(out, text.utf16(), DWORD(text.size()), &written, nullptr) && written == DWORD(text.size());
    }
};

// Asks for the server's password on the console, without echo; false where there is no console or no answer.
bool askOnTerminal(const QString& storeName, bool wrong, QString& password) {
    Console console;
    if (!console.usable())
        return false;
    // Echo goes off before the prompt shows, and what was typed before it is dropped.
    InterruptGuard::setSilencedTerminal(console.in, console.mode);
    SetConsoleMode(console.in, (console.mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD(ENABLE_ECHO_INPUT));
    FlushConsoleInputBuffer(console.in);
    bool answered = console.write(promptText(storeName, wrong));
    std::wstring line;
    wchar_t chunk[256];
    DWORD got = 0;
    bool ended = false;
    while (answered && !ended && ReadConsoleW(console.in, chunk, DWORD(std::size(chunk)), &got, nullptr) && got > 0) {
        line.append(chunk, got);
        ended = line.find(L'\n') != std::wstring::npos;
    }
    SecureZeroMemory(chunk, sizeof chunk);
    SetConsoleMode(console.in, console.mode);
    InterruptGuard::clearTerminal();
    console.write(QStringLiteral("\r\n")); // the line the hidden answer did not end on screen
    answered = answered && (ended || !line.empty());
    const size_t end = line.find_first_of(L"\r\n");
    password = QString::fromWCharArray(line.data(), qsizetype(end == std::wstring::npos ? line.size() : end));
    SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
    return answered;
}

} // namespace

void askPasswordsOnTerminal() {
    Console console;
    data::setPasswordPrompt(console.usable() ? data::PasswordPrompt(&askOnTerminal) : data::PasswordPrompt());
}

#else

// Asks for the server's password on the terminal, without echo; false where there is no terminal or no answer.
bool askOnTerminal(const QString& storeName, bool wrong, QString& password) {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return false;
    const QByteArray prompt = promptText(storeName, wrong).toLocal8Bit();
    // Echo goes off before the prompt shows, so that nothing typed as soon as it shows is echoed.
    termios settings{};
    const bool terminal = tcgetattr(tty, &settings) == 0;
    if (terminal) {
        InterruptGuard::setSilencedTerminal(tty, settings);
        termios silent = settings;
        silent.c_lflag &= ~tcflag_t(ECHO);
        silent.c_lflag |= ECHONL;
        tcsetattr(tty, TCSAFLUSH, &silent);
    }
    bool answered = ::write(tty, prompt.constData(), size_t(prompt.size())) == prompt.size();
    QByteArray line;
    char c = 0;
    ssize_t got = 0;
    while (answered && (got = ::read(tty, &c, 1)) == 1 && c != '\n')
        line.append(c);
    answered = answered && (got == 1 || !line.isEmpty());
    if (terminal) {
        tcsetattr(tty, TCSAFLUSH, &settings);
        InterruptGuard::clearTerminal();
    }
    ::close(tty);
    if (line.endsWith('\r'))
        line.chop(1);
    password = QString::fromLocal8Bit(line);
    line.fill('\0');
    return answered;
}

} // namespace

void askPasswordsOnTerminal() {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    data::setPasswordPrompt(tty >= 0 ? data::PasswordPrompt(&askOnTerminal) : data::PasswordPrompt());
    if (tty >= 0)
        ::close(tty);
}

#endif

} // namespace vesk::convert
