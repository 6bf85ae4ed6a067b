#include "convert/terminalprompt.h"

#include "convert/interrupt.h"
#include "data/store.h"

#include <QByteArray>
#include <QString>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace vesk::convert {

namespace {

// Asks for the server's password on the terminal, without echo; false where there is no terminal or no answer.
bool askOnTerminal(const QString& storeName, bool wrong, QString& password) {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return false;
    const QByteArray prompt = ((wrong ? QStringLiteral("Contraseña incorrecta. ") : QString()) +
                               QStringLiteral("Contraseña para %1: ").arg(storeName))
                                  .toLocal8Bit();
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

} // namespace vesk::convert
