/*
 * Delivers a text to the user through the first channel that works and tells whether a path lies
 * on a network drive. On Windows tellUser tries a redirected handle, then the console, then a
 * message box, and for the box it makes a QApplication if none exists yet. The other platforms
 * write to the standard streams and report no network folder.
 */
#include "app/desktop.h"

#include <QDir>

#include <cstdio>

#ifdef _WIN32
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

#include <windows.h>
#endif

namespace vesk::app {

const QString networkFolderTitle = QStringLiteral("Carpeta de red");

QString networkFolderNotice(const QString& path) {
    return QStringLiteral(
               "La base de datos de clientes está en una carpeta de red:\n%1\n\n"
               "SQLite no puede bloquear un archivo de forma fiable en una carpeta compartida: si se "
               "cambia desde dos PC a la vez, el archivo puede dañarse. Ábralo desde un solo PC cada vez.\n\n"
               "Para trabajar desde varios PC, ponga los clientes en un servidor PostgreSQL: véase «Varios "
               "PC: un servidor PostgreSQL» en LEAME.txt.")
        .arg(QDir::toNativeSeparators(path));
}

#ifdef _WIN32

namespace {

// GetConsoleMode succeeds only for a console handle, so its result is the test and the mode itself
// is dropped.
bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

bool writeToConsole(const QString& text) {
    // CONOUT$ names the attached console's screen even when the process has no usable standard
    // handle.
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE)
        return false;
    // The shell has written its prompt already: the text starts on a line of its own.
    QString shown = QStringLiteral("\n") + text;
    shown.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    DWORD written = 0;
    const bool ok = WriteConsoleW(console, shown.utf16(), DWORD(shown.size()), &written, nullptr) != 0;
    CloseHandle(console);
    return ok;
}

} // namespace

void tellUser(const QString& text, bool isError) {
    const HANDLE handle = GetStdHandle(isError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (handle && handle != INVALID_HANDLE_VALUE && !isConsole(handle)) {
        // A pipe or a file, as the caller redirected it.
        const QByteArray bytes = text.toUtf8();
        DWORD written = 0;
        WriteFile(handle, bytes.constData(), DWORD(bytes.size()), &written, nullptr);
        return;
    }
    if ((handle && handle != INVALID_HANDLE_VALUE) || AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (writeToConsole(text))
            return;
    }
    // Started from Explorer or a shortcut: nobody reads a console.
    std::unique_ptr<QApplication> own;
    if (!QCoreApplication::instance()) {
        // QApplication keeps references to argc and argv for as long as it lives, so they are
        // static.
        static int argc = 1;
        static char name[] = "vesk";
        static char* argv[] = {name, nullptr};
        own = std::make_unique<QApplication>(argc, argv);
    }
    QMessageBox box(isError ? QMessageBox::Critical : QMessageBox::Information, QStringLiteral("vesk"), text,
                    QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("&Aceptar"));
    box.exec();
}

bool isOnNetworkFolder(const QString& path) {
    QString plain = QDir::fromNativeSeparators(path);
    // Tested before the prefix is cut: //?/UNC/servidor/datos less four characters would be
    // UNC/servidor/datos, which no later test takes for a network path.
    if (plain.startsWith(QLatin1String("//?/UNC/"), Qt::CaseInsensitive))
        return true;
    // //?/D:/clientes.mdb becomes D:/clientes.mdb, so the drive test below can read its letter.
    if (plain.startsWith(QLatin1String("//?/")) || plain.startsWith(QLatin1String("//./")))
        plain.remove(0, 4);
    if (plain.startsWith(QLatin1String("//")))
        return true;
    if (plain.size() < 2 || plain[1] != QLatin1Char(':') || !plain[0].isLetter())
        return false;
    const wchar_t root[] = {wchar_t(plain[0].unicode()), L':', L'\\', L'\0'};
    return GetDriveTypeW(root) == DRIVE_REMOTE;
}

#else

void tellUser(const QString& text, bool isError) {
    std::fputs(text.toLocal8Bit().constData(), isError ? stderr : stdout);
}

bool isOnNetworkFolder(const QString&) {
    return false;
}

#endif

} // namespace vesk::app
