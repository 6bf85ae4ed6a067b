// vesk-importar: brings an Access/Jet clients database (or an SQLite store) over to a store vesk reads: a new
// SQLite file or a PostgreSQL server.

#include "convert/converter.h"
#include "convert/pgdestination.h"
#include "convert/readingchild.h"
#include "convert/terminaloutput.h"
#include "data/engines.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QTextStream>

using namespace vesk::convert;

namespace {

// The literal holds accented UTF-8 bytes, so it has to go through QString::fromUtf8 before it
// reaches a text stream. Its closing lines promise the exit codes 0, 1 and 2 that main returns; a
// change to either has to be made in both.
const char* const helpText =
    "Uso: vesk-importar [--] ORIGEN DESTINO\n"
    "\n"
    "Convierte una base de datos de Access (Jet 3, Jet 4 o ACE: .mdb o .accdb) en un archivo SQLite nuevo que\n"
    "vesk puede abrir, o la lleva, como un archivo SQLite de vesk, a un servidor PostgreSQL.\n"
    "\n"
    "  ORIGEN   el archivo de Access, o un archivo SQLite de vesk (solo hacia PostgreSQL); solo se lee, no se\n"
    "           modifica.\n"
    "  DESTINO  el archivo SQLite que se crea; no debe existir (nunca se sobrescribe). Para que vesk lo abra,\n"
    "           llámelo clientes.mdb y déjelo junto al programa.\n"
    "           O una conexión a un servidor PostgreSQL, como URI (postgresql://usuario@servidor/clientes) o en la\n"
    "           forma de libpq (\"host=servidor dbname=clientes\", service=clientes). La base de datos debe\n"
    "           existir; las tablas y la vista se crean en el primer esquema del search_path, y si alguna ya existe\n"
    "           allí no se cambia nada. Si el servidor pide una contraseña que la conexión no da, se pregunta en el\n"
    "           terminal sin mostrarla. Todo va en una transacción: si algo falla, o se interrumpe, o se pierde la\n"
    "           conexión, no queda nada en el servidor. Tipos: enteros como smallint, integer o bigint, Sí/No como\n"
    "           boolean, Moneda y Decimal como numeric exacto, Fecha/Hora como timestamp (date o time si la columna\n"
    "           solo tiene fechas u horas), texto como text, binario como bytea, Id. de réplica como uuid. Desde\n"
    "           SQLite, cada columna según su tipo declarado y sus valores; una que mezcla tipos pasa a text. Si\n"
    "           CLIENTES no tiene clave primaria de una columna, se le añade vesk_id (identidad) como clave.\n"
    "\n"
    "Se copian todas las tablas (no las del sistema) con todas sus columnas y filas. Si hay una tabla CLIENTES\n"
    "con CLICOD, se crea un índice sobre CLICOD y la vista VESK: la consulta VESK de Access si es una selección\n"
    "simple sobre CLIENTES, o si no la vista de clientes con CLICOD repetido. Antes de dar nombre al archivo se\n"
    "comprueba que cada tabla tenga las mismas filas y los mismos valores que el origen.\n"
    "\n"
    "Las fechas se escriben como AAAA-MM-DDTHH:MM:SS, redondeadas al segundo como las muestra Access. SQLite\n"
    "guarda -0 como 0 y un valor NaN como NULL: así se guardan, y el resumen dice cuántos hubo. Una tabla cuyo\n"
    "nombre empieza por sqlite_ (SQLite los reserva) se llama en el destino access_ seguido de su nombre.\n"
    "\n"
    "El origen se lee en un proceso aparte, con un límite de memoria y de tiempo sin avanzar: un archivo dañado\n"
    "termina con un mensaje, no bloquea el equipo. Los avisos de libmdb se guardan en un registro que el mensaje\n"
    "nombra.\n"
    "\n"
    "Opciones:\n"
    "  -h, --help  muestra esta ayuda.\n"
    "  --          lo que sigue son ORIGEN y DESTINO, aunque empiecen por un guion (vesk-importar -- -a.mdb b).\n"
    "\n"
    "Estado de salida: 0 si la conversión terminó y se verificó, 1 si falló (no queda destino), 2 si los\n"
    "argumentos no son válidos.\n";

// Ends with its own newline, so the messages that append it add none.
const QString usageLine =
    QStringLiteral("Uso: vesk-importar [--] ORIGEN DESTINO (vesk-importar --help para más información)\n");

// A bar on standard error for tables big enough to wait for, drawn only on a terminal.
class ProgressBar {
public:
    // Keeps a reference, so the terminal has to outlive the bar; main declares standardError first
    // for that.
    explicit ProgressBar(TerminalOutput& terminal)
        : terminal_(terminal) {}

    // Calls for one table are recognised by its name: the first call with a new name closes the
    // previous bar's line, decides whether this table gets a bar at all and starts the clock.
    // Later calls with that name only redraw.
    void update(const QString& table, quint64 done, quint64 total) {
        if (table != table_) {
            finish();
            table_ = table;
            // Decided once per table from the total of its first call: with 4999 rows nothing is
            // drawn, with 5000 a bar appears if the output is a terminal.
            shown_ = terminal_.isTerminal() && total >= minimumRows;
            timer_.start();
        }
        // Redraws are held to one in 100 ms, but the start (done 0) and the end (done at total)
        // get through whatever the clock says. So 6000 of 10000 arriving 40 ms after the last
        // drawing is skipped, while 10000 of 10000 is drawn and the bar does not stop short of
        // full.
        if (!shown_ || (done < total && timer_.elapsed() < 100 && done != 0))
            return;
        timer_.restart();
        const int width = 30;
        // A zero total counts as complete instead of dividing by zero, and a count beyond the
        // total is held at 1, which keeps both runs of the bar between 0 and 30 characters. For
        // 7500 of 10000 the fraction is 0.75: 22.5 is cut to 22 marks, 8 dashes follow, and 75% is
        // shown.
        const double fraction = total == 0 ? 1.0 : std::min(1.0, double(done) / double(total));
        const int filled = int(fraction * width);
        // The carriage return draws each state over the last one. Cutting the name to 24
        // characters and padding it to the same width, with the percentage padded to 3, keeps the
        // bar in place; no part of a longer earlier line is erased, so the line must not shrink
        // within a table.
        const QString line = QStringLiteral("\r%1 [%2%3] %4% (%5/%6)")
                                 .arg(table.left(24), -24)
                                 .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('-')))
                                 .arg(int(fraction * 100), 3)
                                 .arg(done)
                                 .arg(total);
        terminal_.write(line.toUtf8());
        drawn_ = true;
    }

    // Ends the bar's line only if one was drawn, so it may be called at any time and a second call
    // writes nothing.
    void finish() {
        if (drawn_)
            terminal_.write("\n");
        drawn_ = false;
    }

private:
    static constexpr quint64 minimumRows = 5000;
    TerminalOutput& terminal_;
    QString table_;
    bool shown_ = false;
    // Unlike shown_, which holds the decision for the current table, this says that a bar's line
    // still lacks its newline.
    bool drawn_ = false;
    QElapsedTimer timer_;
};

// Only for a conversion that succeeded, since the last line states that the values were verified.
// One pass over the tables prints their lines and gathers the types and changes, which are printed
// after it.
void printSummary(QTextStream& out, const QString& source, const QString& destination, const ConversionReport& report) {
    quint64 rows = 0;
    for (const TableReport& table : report.tables)
        rows += table.rows;
    // The three texts go in through a single arg call, so a path that happens to contain "%2" is
    // not taken for a placeholder.
    out << QStringLiteral("Convertido «%1» (%2) en «%3».\n").arg(source, report.sourceFormat, destination);
    for (const QString& leftover : report.removedLeftovers)
        out << QStringLiteral("Se quitó «%1», el archivo temporal de una conversión interrumpida.\n").arg(leftover);
    out << QStringLiteral("Tablas: %1; filas: %2.\n").arg(report.tables.size()).arg(rows);
    // Each entry keeps one column's report as the sample for its type, replaced by any later
    // column of that type, and the number of columns. QMap sorts by key, so the types come out in
    // the order of their names.
    QMap<QString, std::pair<ColumnReport, int>> types; // by the source's type
    QStringList changes;
    for (const TableReport& table : report.tables) {
        out << QStringLiteral("  %1: %2 filas, %3 columnas\n")
                   .arg(table.name)
                   .arg(table.rows)
                   .arg(table.columns.size());
        // The text gives SQLite's reserved prefix as the reason for any difference in names;
        // another cause of renaming would need a text of its own.
        if (table.name != table.sourceName)
            changes << QStringLiteral("  La tabla «%1» se llama «%2»: SQLite reserva los nombres que empiezan por "
                                      "sqlite_.")
                           .arg(table.sourceName, table.name);
        for (const ColumnReport& column : table.columns) {
            // A type met for the first time gets an entry whose count starts at 0, so the
            // increment below makes it 1.
            auto& entry = types[column.sourceType];
            entry.first = column;
            ++entry.second;
            const QString where = QStringLiteral("%1.%2").arg(table.name, column.name);
            // Adds a line only for a count above zero, and picks the singular for exactly 1. The
            // phrases are plain char literals, hence the decoding from UTF-8.
            const auto count = [&](quint64 n, const char* one, const char* many) {
                if (n != 0)
                    changes
                        << QStringLiteral("  %1: %2 %3.").arg(where).arg(n).arg(QString::fromUtf8(n == 1 ? one : many));
            };
            count(column.negativeZeros, "valor -0 guardado como 0", "valores -0 guardados como 0");
            count(column.notANumbers, "valor NaN guardado como NULL", "valores NaN guardados como NULL");
            count(column.roundedSeconds, "fecha con fracciones de segundo, redondeada al segundo",
                  "fechas con fracciones de segundo, redondeadas al segundo");
        }
    }
    if (!types.isEmpty()) {
        out << QStringLiteral("Tipos:\n");
        for (auto it = types.cbegin(); it != types.cend(); ++it)
            out << QStringLiteral("  %1 (%2 %3) → %4: %5\n")
                       .arg(it.key())
                       .arg(it->second)
                       .arg(it->second == 1 ? QStringLiteral("columna") : QStringLiteral("columnas"),
                            it->first.declaredType, it->first.how);
        out << QStringLiteral("  Los valores vacíos (NULL) se conservan.\n");
    }
    if (!changes.isEmpty())
        out << QStringLiteral("Cambios:\n") << changes.join(QLatin1Char('\n')) << QLatin1Char('\n');
    if (!report.linkedTables.isEmpty())
        out << QStringLiteral("Tablas vinculadas omitidas (sus datos están en otro archivo): %1\n")
                   .arg(report.linkedTables.join(QStringLiteral(", ")));
    if (report.hasClients)
        out << QStringLiteral("CLIENTES: índice sobre CLICOD creado.\nVESK: %1.\n").arg(report.vesk);
    else
        out << QStringLiteral("VESK: no se creó; el origen no tiene una tabla CLIENTES con la columna CLICOD.\n");
    if (!report.key.isEmpty())
        out << QStringLiteral("CLIENTES: %1.\n").arg(report.key);
    for (const QString& note : report.notes)
        out << note << QLatin1Char('\n');
    // A warning and not a failure: the conversion stands and the exit code stays 0.
    if (!report.unopened.isEmpty())
        out << QStringLiteral("Atención: vesk no abrirá este archivo: %1.\n").arg(report.unopened);
    out << QStringLiteral("Verificado: cada tabla tiene en el destino las mismas filas y los mismos valores.\n");
}

} // namespace

// Runs in a fixed order: reading mode, arguments, conversion, then the error or the summary.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // Needs the application object for its arguments. A code given here ends the process before
    // anything is read as an option or a path.
    if (const std::optional<int> code = runReadingMode(app.arguments()))
        return *code;
    // libmdb runs in the reading child, whose output goes to its log: both streams here are ours alone.
    TerminalOutput standardOutput(stdout);
    // Both devices are declared before the text streams over them, because a QTextStream flushes
    // its buffer when destroyed and its device must still exist then.
    TerminalOutput standardError(stderr);
    QTextStream out(&standardOutput);
    QTextStream err(&standardError);

    // Options come first; "--" ends them, so that a file named like one can be given.
    QStringList arguments;
    // Options are recognised at any position until the first "--": "a.mdb b -h" shows the help.
    // After it everything is a path, a second "--" included.
    bool options = true;
    for (const QString& argument : app.arguments().mid(1)) {
        if (options && argument == QStringLiteral("--")) {
            options = false;
        } else if (options && (argument == QStringLiteral("-h") || argument == QStringLiteral("--help"))) {
            // Arguments are judged from left to right and the first decisive one wins: "--help
            // --otra" prints the help and returns 0, "--otra --help" returns 2.
            out << QString::fromUtf8(helpText);
            return 0;
        } else if (options && argument.startsWith(QLatin1Char('-')) && argument.size() > 1) {
            // A lone "-" does not come here; it is kept as a path.
            err << QStringLiteral("vesk-importar: opción desconocida «%1».\n%2").arg(argument, usageLine);
            return 2;
        } else {
            arguments.append(argument);
        }
    }
    if (arguments.size() != 2) {
        err << QStringLiteral("vesk-importar: se esperan dos argumentos, ORIGEN y DESTINO.\n%1").arg(usageLine);
        return 2;
    }
    // The count was checked above, so both indexes exist. A quoted empty argument still counts as
    // one, which is why emptiness has its own test.
    if (arguments.at(0).isEmpty() || arguments.at(1).isEmpty()) {
        err << QStringLiteral("vesk-importar: ORIGEN y DESTINO no pueden estar vacíos.\n%1").arg(usageLine);
        return 2;
    }

    ProgressBar bar(standardError);
    ConversionReport report;
    QString error;
    // Holds the bar by reference, so it must not be called once main has returned.
    const ProgressFn progress = [&bar](const QString& table, quint64 done, quint64 total) {
        bar.update(table, done, total);
    };
    // The destination alone chooses the route, and the same answer later decides how the summary
    // names it.
    const bool server = vesk::data::isServerName(arguments.at(1));
    const bool converted = server ? convertToServer(arguments.at(0), arguments.at(1), progress, &report, &error)
                                  : convertDatabase(arguments.at(0), arguments.at(1), progress, &report, &error);
    // Comes before either outcome is written: a conversion that fails at 40% leaves the cursor at
    // the end of the bar, and the message would continue on that line.
    bar.finish();
    if (!converted) {
        err << QStringLiteral("vesk-importar: %1\n").arg(error);
        return 1;
    }
    // For a server the summary shows storeName's text and the schema the conversion put in the
    // report. A libpq connection string can hold a password, so the raw argument does not belong
    // in this output.
    printSummary(out, arguments.at(0),
                 server ? QStringLiteral("%1, esquema %2").arg(vesk::data::storeName(arguments.at(1)), report.schema)
                        : arguments.at(1),
                 report);
    return 0;
}
