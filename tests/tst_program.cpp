#include "app/desktop.h"
#include "app/program.h"
#include "data/datasource.h"
#include "data/names.h"
#include "data/paths.h"
#include "tests/fakeprompts.h"
#include "tests/fixture.h"
#include "tests/session.h"
#include "ui/icon.h"
#include "ui/vesk.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstdlib>

using namespace vesk;

class TestProgram : public QObject {
    Q_OBJECT

private slots:
    void pathIsBesideTheExecutable();
    void findsItsDatabaseFromAnotherFolder_data();
    void findsItsDatabaseFromAnotherFolder();
    void startupFailureEndsWithAnError_data();
    void startupFailureEndsWithAnError();
    void salirEndsWithSuccess();
    void sampleDatabase();
    void commandLine_data();
    void commandLine();
    void relativePathFromCurrentFolder();
    void serverNamedWithoutPassword();
    void networkFolder_data();
    void networkFolder();
    void networkFolderNoticeAtStart();
    void windowsIconIsTheWindowIcon();
};

void TestProgram::pathIsBesideTheExecutable() {
    QTemporaryDir elsewhere;
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    const QString path = data::databasePath();
    QVERIFY(QDir::setCurrent(before));
    QCOMPARE(path, QCoreApplication::applicationDirPath() + "/clientes.mdb");
}

void TestProgram::findsItsDatabaseFromAnotherFolder_data() {
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("started by path") << false;
#ifndef _WIN32 // a Windows shortcut starts the program by its own path
    QTest::newRow("started through a link") << true;
#endif
}

// The real program, copied into a folder of its own with a database, started from a folder that holds another
// database: the file it keeps open is the one beside it.
void TestProgram::findsItsDatabaseFromAnotherFolder() {
    QFETCH(bool, throughLink);
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkdir("bin") && QDir(root.path()).mkdir("work"));
    const QString bin = root.filePath("bin"), work = root.filePath("work");
    QVERIFY(QFile::copy(VESK_BINARY, bin + "/vesk"));
    QFile(bin + "/vesk").setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    const QByteArray store = QByteArray(test::storeSchema) + "INSERT INTO CLIENTES VALUES (1, 'a', 'A', NULL);";
    test::writeDatabase(bin + "/clientes.mdb", store);
    test::writeDatabase(work + "/clientes.mdb", store);
    if (throughLink)
        QVERIFY(QFile::link(bin + "/vesk", work + "/vesk"));

    QTemporaryDir runtime; // so that Qt has nothing to say on standard error
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess program;
    program.setWorkingDirectory(work);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    program.setProcessEnvironment(environment);
    program.start(throughLink ? work + "/vesk" : bin + "/vesk", {});
    QVERIFY(program.waitForStarted());

    const auto openFiles = [&] { return test::openFiles(program.processId()); };
    QTRY_VERIFY_WITH_TIMEOUT(openFiles().contains(QFileInfo(bin + "/clientes.mdb").canonicalFilePath()), 10000);
    QVERIFY(!openFiles().contains(QFileInfo(work + "/clientes.mdb").canonicalFilePath()));
    QCOMPARE(program.state(), QProcess::Running);
    program.kill();
    program.waitForFinished();
    // Nothing the user did not ask for reaches the terminal.
    QCOMPARE(QString::fromLocal8Bit(program.readAllStandardError()), QString());
}

void TestProgram::startupFailureEndsWithAnError_data() {
    QTest::addColumn<QByteArray>("sql"); // empty for no file; "jet:" for the start of an Access file
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("an Access file, and no Access driver") << QByteArray("jet:");
    QTest::newRow("a view that fails on its first rows")
        << QByteArray("CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES); INSERT INTO CLIENTES VALUES (1, 'a', 'A');"
                      "CREATE VIEW VESK AS SELECT rowid AS rowid, CLICOD, abs(-9223372036854775807 - 1) AS CLINOM,"
                      " CLIES FROM CLIENTES;");
}

void TestProgram::startupFailureEndsWithAnError() {
    QFETCH(QByteArray, sql);
    QTemporaryDir dir;
    const QString path = dir.filePath("clientes.mdb");
    if (sql == "jet:") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("\x00\x01\x00\x00Standard Jet DB\x00\x01", 21));
    } else if (!sql.isEmpty()) {
        test::writeDatabase(path, sql);
    }
    const QByteArray before = test::fileBytes(path);
    test::FakePrompts prompts;
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    QCOMPARE(app::run(path, prompts), 1);
    QCOMPARE(prompts.alerts().size(), 1);
    QVERIFY(prompts.alerts()[0].contains("No se puede abrir la base de datos de clientes"));
    if (sql == "jet:")
        QVERIFY2(prompts.alerts()[0].contains("controlador ODBC de Access") &&
                     prompts.alerts()[0].contains("vesk-importar"),
                 qPrintable(prompts.alerts()[0]));
    QCOMPARE(QFile::exists(path), !sql.isEmpty());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files),
             QFile::exists(path) ? QStringList{"clientes.mdb"} : QStringList());
    QCOMPARE(test::fileBytes(path), before);
}

void TestProgram::salirEndsWithSuccess() {
    QTemporaryDir dir;
    test::writeDatabase(dir.filePath("clientes.mdb"), test::storeSchema);
    test::FakePrompts prompts;
    QTimer::singleShot(0, [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = qobject_cast<ui::Vesk*>(widget))
                window->Command2->click();
        }
    });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    QCOMPARE(app::run(dir.filePath("clientes.mdb"), prompts), 0);
    QVERIFY(prompts.shown.isEmpty());
}

// The sample the build places beside the program: duplicates on two and three clients, twins, a NULL state,
// and a view that finds its rows through the code index.
void TestProgram::sampleDatabase() {
    const QString sample = QFileInfo(VESK_BINARY).dir().filePath("clientes.mdb");
    QVERIFY2(QFile::exists(sample), qPrintable(sample));
    QCOMPARE(test::scalar(sample, "SELECT max(n) FROM (SELECT count(*) AS n FROM VESK GROUP BY CLICOD)"), "3");
    QCOMPARE(test::scalar(sample, "SELECT min(n) FROM (SELECT count(*) AS n FROM VESK GROUP BY CLICOD)"), "2");
    QCOMPARE(test::scalar(sample, "SELECT count(*) > 0 FROM VESK WHERE CLIES IS NULL"), "1");
    QCOMPARE(test::scalar(sample, "SELECT count(*) > 0 FROM (SELECT 1 FROM CLIENTES GROUP BY CLICOD, CLINOM, CLIES "
                                  "HAVING count(*) > 1 AND count(DISTINCT CLITEL) > 1)"),
             "1");
    QVERIFY(test::scalar(sample, "SELECT count(*) FROM CLIENTES").toInt() >= 30);
    const QString plan = test::queryPlan(sample, "SELECT rowid, CLICOD, CLINOM, CLIES FROM VESK");
    QVERIFY2(plan.contains("USING INDEX CLIENTES_CLICOD") && plan.contains("COVERING INDEX"), qPrintable(plan));
    QVERIFY2(!plan.contains("TEMP B-TREE"), qPrintable(plan));

    const QByteArray before = test::fileBytes(sample);
    data::DuplicatesSource vesk;
    vesk.setDatabaseName(sample);
    QVERIFY(vesk.open().ok());
    QVERIFY(test::waitForList(vesk.Recordset()));
    QVERIFY(vesk.Recordset().rowCount() >= 10);
    QCOMPARE(test::fileBytes(sample), before);

    // The sample's index and view are the ones the converter and the tests write.
    QCOMPARE(test::scalar(sample, "SELECT sql FROM sqlite_master WHERE name = 'CLIENTES_CLICOD'").simplified(),
             QString(data::CLICOD_INDEX_SQL));
    QCOMPARE(test::scalar(sample, "SELECT sql FROM sqlite_master WHERE name = 'VESK'").simplified(),
             data::defaultVeskSql());
}

void TestProgram::commandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("onStandardOutput");
    QTest::newRow("--help") << QStringList{"--help"} << 0 << true;
    QTest::newRow("two stores") << QStringList{"a.mdb", "b.mdb"} << 2 << false;
    QTest::newRow("unknown option") << QStringList{"--version"} << 2 << false;
}

void TestProgram::commandLine() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(bool, onStandardOutput);
    QTemporaryDir runtime; // so that Qt has nothing to say on standard error
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    program.setProcessEnvironment(environment);
    program.start(VESK_BINARY, arguments);
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), exitCode);
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    const QString err = QString::fromUtf8(program.readAllStandardError());
    QVERIFY2((onStandardOutput ? out : err).startsWith("Uso:"), qPrintable(out + err));
    QVERIFY((onStandardOutput ? err : out).isEmpty());
}

// A relative path counts from the folder the program is started in, not from the executable's.
void TestProgram::relativePathFromCurrentFolder() {
    QTemporaryDir work;
    QVERIFY(QDir(work.path()).mkdir("datos"));
    test::writeDatabase(work.filePath("datos/mis clientes.db"),
                        QByteArray(test::storeSchema) + "INSERT INTO CLIENTES VALUES (1, 'a', 'A', NULL);");
    QProcess program;
    program.setWorkingDirectory(work.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.start(VESK_BINARY, {"datos/mis clientes.db"});
    QVERIFY(program.waitForStarted());
    const QString target = QFileInfo(work.filePath("datos/mis clientes.db")).canonicalFilePath();
    QTRY_VERIFY_WITH_TIMEOUT(test::openFiles(program.processId()).contains(target), 10000);
    QCOMPARE(program.state(), QProcess::Running);
    program.kill();
    program.waitForFinished();
}

// A server that cannot be reached is named by host, port, database and user; the password in the URI is not shown.
void TestProgram::serverNamedWithoutPassword() {
    test::FakePrompts prompts;
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    QCOMPARE(app::run("postgresql://ana:topsecret@localhost:1/clientes", prompts), 1);
    QCOMPARE(prompts.alerts().size(), 1);
    const QString alert = prompts.alerts()[0];
    QVERIFY2(alert.contains("servidor localhost, puerto 1, base de datos clientes, usuario ana"), qPrintable(alert));
    QVERIFY2(!alert.contains("topsecret"), qPrintable(alert));
}

void TestProgram::networkFolder_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("onWindowsNetwork");
    QTest::newRow("UNC") << "\\\\servidor\\carpeta\\clientes.mdb" << true;
    QTest::newRow("UNC, forward slashes") << "//servidor/carpeta/clientes.mdb" << true;
    QTest::newRow("UNC, long form") << "\\\\?\\UNC\\servidor\\carpeta\\clientes.mdb" << true;
    QTest::newRow("local drive") << QDir(QDir::tempPath()).absoluteFilePath("clientes.mdb") << false;
    QTest::newRow("local drive, long form") << "\\\\?\\" + QDir::toNativeSeparators(QDir::tempPath()) << false;
    QTest::newRow("server connection") << "host=servidor dbname=clientes" << false;
    QTest::newRow("server URI") << "postgresql://ana@servidor/clientes" << false;
}

// Only Windows tells a network folder; elsewhere a path is never taken for one.
void TestProgram::networkFolder() {
    QFETCH(QString, path);
    QFETCH(bool, onWindowsNetwork);
#ifdef _WIN32
    QCOMPARE(app::isOnNetworkFolder(path), onWindowsNetwork);
#else
    Q_UNUSED(onWindowsNetwork);
    QVERIFY(!app::isOnNetworkFolder(path));
#endif
}

// A store on a network folder is named in a notice once, before anything else, and the program goes on to open it
// (here it finds no such server, and says so).
void TestProgram::networkFolderNoticeAtStart() {
#ifdef _WIN32
    const QString store = QStringLiteral("\\\\vesk-servidor\\compartida\\clientes.mdb");
    test::FakePrompts prompts;
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    QCOMPARE(app::run(store, prompts), 1);
    QCOMPARE(prompts.shown.size(), 2);
    QCOMPARE(prompts.shown[0].title, app::networkFolderTitle);
    QCOMPARE(prompts.shown[0].kind, test::FakePrompts::Shown::Notice);
    // Spanish users are sent to the Spanish guide only.
    QVERIFY2(prompts.shown[0].text.contains("LEAME.txt") && !prompts.shown[0].text.contains("README"),
             qPrintable(prompts.shown[0].text));
    QVERIFY2(prompts.shown[0].text.contains(store) && prompts.shown[0].text.contains("servidor PostgreSQL"),
             qPrintable(prompts.shown[0].text));
    QVERIFY2(prompts.shown[1].text.contains("No se puede abrir la base de datos de clientes"),
             qPrintable(prompts.shown[1].text));
#else
    test::FakePrompts prompts;
    QTemporaryDir dir;
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    QCOMPARE(app::run(dir.filePath("clientes.mdb"), prompts), 1);
    QCOMPARE(prompts.shown.size(), 1); // the missing file only
#endif
}

// The Windows resource icon (app/vesk.ico: PNG images in an ICO container) holds the window's own icon, pixel for
// pixel, at each of its sizes. Qt's raster engine takes other SIMD paths on other processors, whose antialiased
// edges round differently: a channel may differ by one or two, no more.
void TestProgram::windowsIconIsTheWindowIcon() {
    QFile file(VESK_ICON);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray ico = file.readAll();
    QVERIFY(ico.size() > 6 && ico.startsWith(QByteArray("\0\0\1\0", 4)));
    const int images = qFromLittleEndian<quint16>(ico.constData() + 4);
    const QIcon drawn = ui::drawWindowIcon();
    QCOMPARE(images, drawn.availableSizes().size());
    for (int i = 0; i < images; ++i) {
        const char* entry = ico.constData() + 6 + 16 * i;
        const int size = uchar(entry[0]);
        const quint32 length = qFromLittleEndian<quint32>(entry + 8), offset = qFromLittleEndian<quint32>(entry + 12);
        const QImage image = QImage::fromData(ico.mid(offset, length), "PNG").convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.size(), QSize(size, size));
        const QImage painted = drawn.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        int worst = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QRgb a = image.pixel(x, y), b = painted.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            }
        QVERIFY2(worst <= 2, qPrintable(QStringLiteral("%1 px: a channel differs by %2").arg(size).arg(worst)));
    }
}

QTEST_MAIN(TestProgram)
#include "tst_program.moc"
