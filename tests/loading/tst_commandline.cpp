/*
 * Runs the built bench as a child process and judges it from outside: by its exit status, its two
 * output streams, whether it is still running, and the files it makes or leaves alone. Each test
 * slot has a _data function that fills a table, and Qt Test runs the slot once for each row, in a
 * new process with an environment copied from the test's own and then changed. Command lines that
 * print text or are refused are waited for until they end. Window starts do not end by themselves,
 * so they are read until the line naming the driver appears, and then killed.
 */
#include "SSCardDriver.h"
#include "simulator/simulatorenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// The bench's command line: --help and --version answer without a display and
// without a window, anything else of the bench's own is refused, Qt's options
// are left to Qt whatever the platform; a start names the driver without
// calling it; no start warns about the user's runtime folder.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void answersOrRefuses_data();
    void answersOrRefuses();
    void startNamesTheDriverWithoutCallingIt_data();
    void startNamesTheDriverWithoutCallingIt();
    void runtimeFolderWithoutWarning_data();
    void runtimeFolderWithoutWarning();

private:
    // The path is compared byte for byte with what the bench prints, so links and ".." are
    // resolved first. canonicalFilePath gives an empty string for a file that does not exist.
    static QString simulatorFile()
    {
        return QFileInfo(QStringLiteral(SSCARD_TEST_DRIVER)).canonicalFilePath();
    }
};

void TestCommandLine::answersOrRefuses_data()
{
    // The driver is asked here, in the test's own process, and the bench must print the same
    // information. A failure here returns before a row is added.
    char libraryInfo[SSCARD_INFO_SIZE] = {};
    QCOMPARE(ICC_Reader_Libinfo(libraryInfo), 0);
    // The two-argument form of arg() fills both places in one pass, so a "%2" inside the path
    // would not be replaced in its turn.
    const QString version = QStringLiteral("sscard-bench " SSCARD_TEST_VERSION "\n"
                                           "driver: %1\n"
                                           "driver information (status 0): %2\n")
                                .arg(simulatorFile(), QString::fromUtf8(libraryInfo));

    // Each row below gives its values in the order of these columns, and the types must match
    // those in QFETCH.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // the whole standard output, if not empty
    QTest::addColumn<QStringList>("outputParts");
    QTest::addColumn<QStringList>("errorParts");

    // Looked for on standard output when help was asked for, and on standard error when a command
    // line is refused.
    const QStringList helpParts{
        QStringLiteral("Usage: "), QStringLiteral("-h, --help"), QStringLiteral("-v, --version"),
        QStringLiteral("Test bench for the social-security card reader driver")};
    QTest::newRow("--version") << QStringList{"--version"} << 0 << version << QStringList()
                               << QStringList();
    QTest::newRow("-v") << QStringList{"-v"} << 0 << version << QStringList() << QStringList();
    // "-style" takes the next word as its value. Were that not known, "Fusion" would be left over
    // as an argument and refused with status 2.
    QTest::newRow("Qt's options and --version")
        << QStringList{"-reverse", "-style", "Fusion", "--version"} << 0 << version << QStringList()
        << QStringList();
    QTest::newRow("--help") << QStringList{"--help"} << 0 << QString() << helpParts
                            << QStringList();
    QTest::newRow("-h") << QStringList{"-h"} << 0 << QString() << helpParts << QStringList();
    // Whatever the platform, none of Qt's options is refused, and text needs
    // no display even where the arguments choose one.
    QTest::newRow("X11 platform chosen, --version")
        << QStringList{"-platform", "xcb", "--version"} << 0 << version << QStringList()
        << QStringList();
    QTest::newRow("X11 platform chosen, --help") << QStringList{"--platform", "xcb", "--help"} << 0
                                                 << QString() << helpParts << QStringList();
    // Options with a value stand beside ones without: "-title" takes "bench", while "-nograb" and
    // "-dograb" take nothing and must not swallow the word after them.
    QTest::newRow("Qt's X11 options and --version")
        << QStringList{"-display", ":7",    "-geometry", "300x200", "-title",
                       "bench",    "-name", "b",         "-visual", "0x21",
                       "-icon",    "i.png", "-nograb",   "-dograb", "--version"}
        << 0 << version << QStringList() << QStringList();
    QTest::newRow("--help-all") << QStringList{"--help-all"} << 0 << QString()
                                << QStringList{"--version", "--reverse"} << QStringList();
    // Here "--version" is the window's title and not a request, so the version must not be
    // printed: the row wants status 2 and the usage on standard error.
    QTest::newRow("--version as the value of Qt's option")
        << QStringList{"-qwindowtitle", "--version"} << 2 << QString() << QStringList()
        << helpParts;
    QTest::newRow("unknown option") << QStringList{"--card"} << 2 << QString() << QStringList()
                                    << QStringList{"Unknown option 'card'."} + helpParts;
    // The unknown option decides even though "--version" comes first, and no version text may
    // reach standard output.
    QTest::newRow("unknown option with --version")
        << QStringList{"--version", "--card"} << 2 << QString() << QStringList()
        << QStringList{"Unknown option 'card'."} + helpParts;
    // "-vh" is read as one option named "vh", not as "-v" followed by "-h".
    QTest::newRow("letters of -v and -h together")
        << QStringList{"-vh"} << 2 << QString() << QStringList()
        << QStringList{"Unknown option 'vh'."};
    // Two things are wrong here; the row asks only for the message about the option.
    QTest::newRow("unknown option and argument")
        << QStringList{"--card", "card.json"} << 2 << QString() << QStringList()
        << QStringList{"Unknown option 'card'."} + helpParts;
    QTest::newRow("argument") << QStringList{"card.json"} << 2 << QString() << QStringList()
                              << QStringList{"Unexpected argument 'card.json'."} + helpParts;
}

void TestCommandLine::answersOrRefuses()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QStringList, outputParts);
    QFETCH(QStringList, errorParts);

    // Without these two variables a bench that tries for a window cannot reach the desktop the
    // test is run from.
    QProcess bench;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (exitCode == 0) {
        // What only prints text needs no display.
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    }
    bench.setProcessEnvironment(environment);
    bench.start(QStringLiteral(SSCARD_TEST_BENCH), arguments);
    // False if the bench never started or still runs after 30 seconds, so a window opened by
    // mistake fails the row instead of hanging the test.
    QVERIFY(bench.waitForFinished(30000));
    const QString out = QString::fromLocal8Bit(bench.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(bench.readAllStandardError());

    // Checked first, because the exit code means nothing after a crash.
    QCOMPARE(bench.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bench.exitCode(), exitCode);
    // An empty output column means "not compared as a whole", not "must be empty"; the last check
    // asks that of refusals.
    if (!output.isEmpty())
        QCOMPARE(out, output);
    for (const QString &part : outputParts)
        QVERIFY2(out.contains(part), qPrintable(part + " not in:\n" + out));
    for (const QString &part : errorParts)
        QVERIFY2(err.contains(part), qPrintable(part + " not in:\n" + err));
    if (exitCode != 0)
        QCOMPARE(out, QString());
}

void TestCommandLine::startNamesTheDriverWithoutCallingIt_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no arguments") << QStringList();
    // The slot sets the offscreen platform, so these X11 options reach a platform that is not X11.
    QTest::newRow("Qt's X11 options on another platform") << QStringList{
        "-display", ":7", "-geometry", "300x200", "-title", "bench", "-name", "b", "-nograb"};
    QTest::newRow("Qt's options of every platform") << QStringList{
        "-platform", "offscreen", "-reverse", "-style", "Fusion", "-qwindowtitle", "bench"};
}

void TestCommandLine::startNamesTheDriverWithoutCallingIt()
{
    QFETCH(QStringList, arguments);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // Only the name is made here. The file must not exist later, which shows that no call was
    // traced.
    const QString trace = folder.filePath(QStringLiteral("trace"));

    // Declared after the folder and so destroyed before it: when a check fails and returns early,
    // the process is ended before its trace folder is removed.
    QProcess bench;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QString(sim::kTraceVariable), trace);
    bench.setProcessEnvironment(environment);
    // waitForReadyRead waits on the current read channel, which is standard output unless changed.
    // Without this the loop below would wait for the wrong stream.
    bench.setReadChannel(QProcess::StandardError);
    bench.start(QStringLiteral(SSCARD_TEST_BENCH), arguments);
    QVERIFY(bench.waitForStarted());

    // The newline at the end makes sure the path is printed whole and nothing follows it.
    const QByteArray expected = "sscard-bench: driver " + simulatorFile().toLocal8Bit() + '\n';
    QByteArray err;
    // The line may come in pieces, so they are gathered until it is complete. The wait gives false
    // on a timeout or when the bench ends, and the check below then shows what had come.
    while (!err.contains(expected) && bench.waitForReadyRead(30000))
        err += bench.readAllStandardError();
    QVERIFY2(err.contains(expected), err.constData());
    // A driver call before the line would have been traced by now.
    QVERIFY2(!QFileInfo::exists(trace), "the driver was called at start");
    QCOMPARE(bench.state(), QProcess::Running);

    bench.kill();
    QVERIFY(bench.waitForFinished());
}

// A start without a login session has no runtime folder of its own, or one
// that is not the user's alone: Qt warns about it on every start, falls back
// to a path anyone could make first, or makes the folder given. The bench
// then starts in a folder of its own, which Qt tests to be the user's alone,
// removed once Qt has started.
void TestCommandLine::runtimeFolderWithoutWarning_data()
{
    QTest::addColumn<QStringList>("arguments"); // empty for a window start
    QTest::addColumn<QString>("given");         // what XDG_RUNTIME_DIR holds

    const QStringList version{"--version"};
    const QStringList help{"--help"};
    // The words in the second column are turned into a folder and a variable by the slot.
    // "missing" has no branch there for making a folder: the variable names a path where nothing
    // is.
    QTest::newRow("--version, no folder") << version << "unset";
    QTest::newRow("--help, no folder") << help << "unset";
    QTest::newRow("--version, empty") << version << "empty";
    QTest::newRow("--help, a missing folder") << help << "missing";
    QTest::newRow("--version, open to others") << version << "open";
    QTest::newRow("--help, someone else's folder") << help << "foreign";
    QTest::newRow("--version, the user's own folder") << version << "own";
    QTest::newRow("window, no folder") << QStringList() << "unset";
    QTest::newRow("window, someone else's folder") << QStringList() << "foreign";
    QTest::newRow("window, the user's own folder") << QStringList() << "own";
}

void TestCommandLine::runtimeFolderWithoutWarning()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, given);

    QTemporaryDir temporary; // the bench's TMPDIR, where its own folder goes
    QTemporaryDir folders;   // the folders given
    QVERIFY(temporary.isValid() && folders.isValid());
    const QString folder = folders.filePath(QStringLiteral("runtime"));
    // chmod and chown take the name as bytes in the file system's encoding.
    const QByteArray path = QFile::encodeName(folder);
    if (given == QLatin1String("open")) {
        QVERIFY(QDir().mkdir(folder));
        // Set explicitly, since the mode mkdir gives depends on the umask. 0755 lets others read
        // and enter the folder.
        QCOMPARE(::chmod(path.constData(), 0755), 0);
    } else if (given == QLatin1String("foreign")) {
        if (::geteuid() != 0)
            QSKIP("only root can give a folder to someone else");
        QVERIFY(QDir().mkdir(folder));
        // With the mode right, the owner is the one thing wrong with this folder.
        QCOMPARE(::chmod(path.constData(), 0700), 0);
        QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
    } else if (given == QLatin1String("own")) {
        QVERIFY(QDir().mkdir(folder));
        QCOMPARE(::chmod(path.constData(), 0700), 0);
    }

    QProcess bench;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Whatever the bench makes in its temporary folder lands in this one, empty at the start,
    // where entryList can find it.
    environment.insert(QStringLiteral("TMPDIR"), temporary.path());
    if (given == QLatin1String("unset"))
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    else if (given == QLatin1String("empty"))
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString());
    else
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder);
    const bool window = arguments.isEmpty();
    if (window)
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    else
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    bench.setProcessEnvironment(environment);
    bench.setReadChannel(QProcess::StandardError);
    bench.start(QStringLiteral(SSCARD_TEST_BENCH), arguments);
    QVERIFY(bench.waitForStarted());

    // Hidden entries count too, while "." and ".." are left out, so an empty folder gives an empty
    // list.
    const QDir::Filters made = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden;
    QByteArray err;
    // Holds err by reference and so judges what has been read by the time it is called.
    const auto warnsAboutTheFolder = [&err] {
        return err.contains("XDG_RUNTIME_DIR") || err.contains("QStandardPaths") ||
               err.contains("runtime directory");
    };
    if (window) {
        // Qt looks at the folder when it starts its platform, before this line.
        while (!err.contains("sscard-bench: driver ") && bench.waitForReadyRead(30000))
            err += bench.readAllStandardError();
        QVERIFY2(err.contains("sscard-bench: driver "), err.constData());
        QVERIFY2(!warnsAboutTheFolder(), err.constData());
        // Gone while the window runs: a killed bench leaves nothing behind.
        QCOMPARE(QDir(temporary.path()).entryList(made), QStringList());
        bench.kill();
        QVERIFY(bench.waitForFinished());
    } else {
        QVERIFY(bench.waitForFinished(30000));
        QCOMPARE(bench.exitStatus(), QProcess::NormalExit);
        QCOMPARE(bench.exitCode(), 0);
        // Read after the end, so a warning written late is not missed.
        err += bench.readAllStandardError();
        QVERIFY2(!warnsAboutTheFolder(), err.constData());
        QCOMPARE(QDir(temporary.path()).entryList(made), QStringList());
    }
    // The folder given is the user's to make and to mend, not the bench's.
    if (given == QLatin1String("missing"))
        QVERIFY(!QFileInfo::exists(folder));
    // The mask leaves the one flag that 0755 gave to others; it would be gone if the bench had
    // tightened the folder.
    if (given == QLatin1String("open"))
        QCOMPARE(QFileInfo(folder).permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);
    if (given == QLatin1String("own"))
        QVERIFY(QFileInfo(folder).isDir());
}

// Runs on a QCoreApplication, so the test itself needs no display; only its child processes open
// windows.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
