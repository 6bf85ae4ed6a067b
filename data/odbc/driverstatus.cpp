/*
 * Turns a driver's list of diagnostics into one Status with a message for the user. The first
 * diagnostic decides: its SQLSTATE is matched by prefix, and if no rule takes it, its native
 * number is looked up for the SQLite and Access drivers, which are recognised from Info. The order
 * of the tests matters, since the first match returns. Whatever is left becomes Code::Engine, and
 * every diagnostic goes into the detail.
 */
#include "data/odbc/driverstatus.h"

#include "data/odbc/connection.h"
#include "data/outcome.h"

#include <QStringList>

namespace vesk::data::odbc {

namespace {

QString details(const std::vector<wire::Diagnostic>& diagnostics) {
    QStringList lines;
    // The message is filled in last, so a %1 within the driver's own words is not taken for a
    // placeholder. A line begins like [42S02] (1).
    for (const wire::Diagnostic& diagnostic : diagnostics)
        lines << QStringLiteral("[%1] (%2) %3")
                     .arg(toQString(diagnostic.state))
                     .arg(diagnostic.native)
                     .arg(toQString(diagnostic.message));
    return lines.join(QLatin1Char('\n'));
}

bool isSqliteDriver(const Info& info) {
    return info.driver.contains(QLatin1String("sqlite"), Qt::CaseInsensitive);
}

bool isAccessDriver(const Info& info) {
    // The driver's file name is matched by its beginning, whatever version or extension follows;
    // the product name catches a driver file called something else.
    return info.driver.startsWith(QLatin1String("odbcjt"), Qt::CaseInsensitive) ||
           info.driver.startsWith(QLatin1String("aceodbc"), Qt::CaseInsensitive) ||
           info.dbms.compare(QLatin1String("ACCESS"), Qt::CaseInsensitive) == 0;
}

} // namespace

Status driverStatus(const std::vector<wire::Diagnostic>& diagnostics, const Info& info) {
    using Code = Status::Code;
    const QString detail = details(diagnostics);
    // Without diagnostics the general state HY000 and the number 0 match no rule below, so the
    // result is Code::Engine with an empty detail.
    const std::string state = diagnostics.empty() ? std::string("HY000") : diagnostics.front().state;
    const int native = diagnostics.empty() ? 0 : diagnostics.front().native;
    const auto is = [&](const char* prefix) { return state.rfind(prefix, 0) == 0; };

    if (is("IM002") || is("IM003"))
        return {Code::NotDatabase,
                QStringLiteral("No se encuentra el controlador ODBC o el origen de datos indicado. Compruebe que el "
                               "controlador está instalado, del mismo número de bits (32 o 64) que este programa."),
                detail};
    // 08S01 is a link that broke while in use, the other 08 states a connection that was not made:
    // the code is the same, the message differs.
    if (is("08") && !is("08S01"))
        return {Code::ConnectionLost, QStringLiteral("No se puede conectar con el origen de datos ODBC."), detail};
    if (is("08S01"))
        return {Code::ConnectionLost, QStringLiteral("Se ha perdido la conexión con el origen de datos ODBC."), detail};
    // Timeouts, serialization failures and deadlocks may pass on another try, so they count as
    // busy. The S1 and S0 states here and below are the ODBC 2 names of the newer ones.
    if (is("HYT") || is("S1T") || is("40001") || is("40P01"))
        return outcome::busy(detail);
    if (is("42S02") || is("S0002"))
        return {Code::MissingSource, QStringLiteral("La base de datos no tiene una tabla o consulta que se necesita."),
                detail};
    if (is("42S22") || is("S0022"))
        return {Code::MissingField, QStringLiteral("Falta un campo que se necesita en la base de datos."), detail};
    if (is("42501") || is("28"))
        return {Code::Denied, QStringLiteral("El origen de datos no permite esta operación a este usuario."), detail};
    // With a native number the state is not taken at its word: 25000 with 5 from SQLite goes on to
    // the table below and comes out as busy.
    if (is("25") && native == 0)
        return {Code::ReadOnly, QStringLiteral("El origen de datos no permite cambios."), detail};

    // The drivers' own numbers: SQLite's result codes, and Jet's (negative) error numbers.
    if (isSqliteDriver(info)) {
        // SQLite's extended codes keep the primary code in the low byte: 261 & 0xff is 5, so a
        // busy database is recognised in either form.
        switch (native & 0xff) {
        case 5:
        case 6:
            return outcome::busy(detail);
        case 8:
            return {Code::ReadOnly,
                    QStringLiteral("El archivo de la base de datos o su carpeta es de solo lectura: no se puede "
                                   "cambiar."),
                    detail};
        case 14:
            return {Code::NoFile, QStringLiteral("No se puede abrir el archivo de la base de datos."), detail};
        case 26:
            return {Code::NotDatabase, QStringLiteral("El archivo no es una base de datos o está dañado."), detail};
        default:
            break;
        }
    }
    if (isAccessDriver(info)) {
        // These numbers are compared whole, sign included; one that is not listed falls through to
        // Code::Engine.
        switch (native) {
        case -1811: // could not find file
        case -1023:
            return {Code::NoFile, QStringLiteral("No se encuentra el archivo de la base de datos."), detail};
        case -1032: // opened exclusively by another user, or in use
        case -1102:
            return {Code::Busy,
                    QStringLiteral("Otro programa tiene abierta la base de datos en exclusiva. Ciérrelo e inténtelo de "
                                   "nuevo."),
                    detail};
        case -1809: // read-only database or object
        case -1810:
            return {Code::ReadOnly,
                    QStringLiteral("El archivo de la base de datos o su carpeta es de solo lectura: no se puede "
                                   "cambiar."),
                    detail};
        case -1302: // record or page locked
        case -1303:
        case -3218:
        case -3260:
            return outcome::busy(detail);
        default:
            break;
        }
    }
    return {Code::Engine, QStringLiteral("El controlador ODBC ha rechazado la operación."), detail};
}

} // namespace vesk::data::odbc
