// sscard-check's input files, --library and --baseline, where the path is
// not a regular file of a sane size: each is refused with its reason and
// exit 66 before anything of it is read, never read into memory whole and
// never waited on; and --check-info read from a file or standard input,
// out of every user's ps.
#include "checkreport.h"
#include "checkrun.h"

#include <sys/stat.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class CheckInputsTest : public QObject
{
    Q_OBJECT

private slots:
    void refused_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        const qint64 pastLibraryLimit = qint64{600} << 20;
        const qint64 pastBaselineLimit = qint64{9} << 20;
        for (const char *option : {"--library", "--baseline"}) {
            const auto row = [&](const char *kind) -> QTestData & {
                return QTest::addRow("%s %s", option, kind) << QString(option) << QString(kind);
            };
            row("endless device") << 66 << "not a regular file";
            row("FIFO no one writes") << 66 << "not a regular file";
            row("folder") << 66 << "a folder, not a regular file";
            row("sparse file past the limit")
                << 66
                << QString("%1 bytes, more than the %2 MiB")
                       .arg(QString(option) == "--library" ? pastLibraryLimit : pastBaselineLimit)
                       .arg(QString(option) == "--library" ? 512 : 8);
        }
        // A missing library is the loader's to name, as any it cannot load.
        QTest::newRow("--library missing") << "--library"
                                           << "missing" << 2 << "No such file";
        QTest::newRow("--baseline missing") << "--baseline"
                                            << "missing" << 66 << "No such file";
        QTest::newRow("--library bare name")
            << "--library"
            << "bare name" << 66 << "give a path, such as ./libSSCardDriver.so";
    }

    void refused()
    {
        QFETCH(QString, option);
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString path = dir.filePath("input");
        if (kind == "endless device") {
            path = "/dev/zero";
        } else if (kind == "FIFO no one writes") {
            QVERIFY(::mkfifo(path.toLocal8Bit().constData(), 0600) == 0);
        } else if (kind == "folder") {
            QVERIFY(QDir(dir.path()).mkdir("input"));
        } else if (kind == "sparse file past the limit") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize((option == "--library" ? qint64{600} : qint64{9}) << 20));
        } else if (kind == "bare name") {
            path = "libSSCardDriver.so";
        }
        QStringList arguments{"--only", "symbols", option, path};
        if (option == "--baseline")
            arguments << "--library" << SSCARD_SIMULATOR;
        const CheckRun run = runChecker(arguments, dir.filePath("report.json"), {});
        QVERIFY2(run.exitCode == status,
                 qPrintable(QString("exit %1\n%2").arg(run.exitCode).arg(run.err)));
        QVERIFY2(run.err.contains(path) && run.err.contains(reason), qPrintable(run.err));
        // Refused before the run: no check of the library was made.
        if (status == 66)
            QVERIFY2(!run.out.contains("symbols"), qPrintable(run.out));
    }

    // The check information from a file or standard input is used as the
    // option's own would be, and the report's command line holds only the
    // file's name.
    void checkInfoFile_data()
    {
        QTest::addColumn<bool>("standardInput");
        QTest::newRow("file") << false;
        QTest::newRow("standard input") << true;
    }

    void checkInfoFile()
    {
        QFETCH(bool, standardInput);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString info = dir.filePath("info");
        {
            QFile file(info);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("320200D156|31570864X|\n");
        }
        const QString json = dir.filePath("report.json");
        QProcess process;
        if (standardInput)
            process.setStandardInputFile(info);
        process.start(SSCARD_CHECK_PROGRAM, {"--json", json, "--library", SSCARD_SCRIPTED, "--only",
                                             "direct", "--info-file", standardInput ? "-" : info});
        QVERIFY(process.waitForFinished(100000));
        const QByteArray report = readAll(json);
        const nlohmann::json parsed = nlohmann::json::parse(report.toStdString(), nullptr, false);
        const CheckRun given = runChecker({"--library", SSCARD_SCRIPTED, "--only", "direct",
                                           "--check-info", "320200D156|31570864X|"},
                                          dir.filePath("given.json"), {});
        // The information as the driver received it, masked, in the report.
        const QString agrees = "direct/read card agrees with the basic information";
        QVERIFY2(outcome(given.json, agrees).startsWith("fail: iReadCard of"),
                 qPrintable(outcome(given.json, agrees)));
        QVERIFY2(outcome(parsed, agrees) == outcome(given.json, agrees),
                 qPrintable(outcome(parsed, agrees) + process.readAllStandardError()));
        QVERIFY2(!report.contains("31570864X") && !report.contains("320200D156"),
                 report.constData());
    }

    // A check information file is bounded as the other inputs are.
    void checkInfoFileRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::newRow("endless device") << "/dev/zero"
                                        << "not a regular file";
        QTest::newRow("empty device") << "/dev/null"
                                      << "not a regular file";
        QTest::newRow("missing") << "/nonexistent/info"
                                 << "No such file";
    }

    void checkInfoFileRefused()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        QProcess process;
        process.start(SSCARD_CHECK_PROGRAM, {"--info-file", path});
        QVERIFY(process.waitForFinished(100000));
        QCOMPARE(process.exitCode(), 64);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.contains("--info-file " + path) && err.contains(reason), qPrintable(err));
    }
};

QTEST_GUILESS_MAIN(CheckInputsTest)
#include "tst_check_inputs.moc"
