// The checker's report files, where another user may have put something in
// their place: a link, a FIFO, a file of their own is refused before any
// check runs and left as it was; a report is a new file of the operator's
// alone, never the old one truncated; a device stays a device, and the
// standard streams are written by name.
#include "checkrun.h"

#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUser = 65534; // nobody
constexpr int kCannotWrite = 74;

struct Ended
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Ended runOnSymbols(const QStringList &arguments)
{
    QProcess process;
    process.start(SSCARD_CHECK_PROGRAM,
                  QStringList{"--library", SSCARD_SIMULATOR, "--only", "symbols"} + arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

struct stat statusOf(const QString &path)
{
    struct stat status = {};
    ::lstat(path.toLocal8Bit().constData(), &status);
    return status;
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

class CheckReportsTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

private slots:
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    void hostileReportPath_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("JSON into a link to the operator's file") << "--json"
                                                                 << "symbolic link"
                                                                 << "a symbolic link";
        QTest::newRow("JUnit into a link to the operator's file") << "--junit"
                                                                  << "symbolic link"
                                                                  << "a symbolic link";
        QTest::newRow("a dangling link") << "--json"
                                         << "dangling link"
                                         << "a symbolic link";
        QTest::newRow("a FIFO nobody reads") << "--json"
                                             << "fifo"
                                             << "not a regular file";
        QTest::newRow("another user's file") << "--junit"
                                             << "other user's file"
                                             << "owned by another user (uid 65534)";
    }

    // Told before any check runs, with exit status 74; nothing of what was
    // there changes, nothing is written through it.
    void hostileReportPath()
    {
        QFETCH(QString, option);
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QString path = dir->filePath("report");
        const QString victim = dir->filePath("victim");
        writeFile(victim, "the operator's own\n");
        if (kind == "symbolic link") {
            QVERIFY(QFile::link(victim, path));
        } else if (kind == "dangling link") {
            QVERIFY(QFile::link(dir->filePath("bait"), path));
        } else if (kind == "fifo") {
            QVERIFY(::mkfifo(path.toLocal8Bit().constData(), 0666) == 0);
        } else {
            if (::geteuid() != 0)
                QSKIP("only root makes a file another user owns; CI runs as root");
            writeFile(path, "another user's\n");
            QVERIFY(::chown(path.toLocal8Bit().constData(), kOtherUser, kOtherUser) == 0);
        }
        const Ended ended = runOnSymbols({option, path});
        QCOMPARE(ended.exitCode, kCannotWrite);
        QVERIFY(ended.out.isEmpty());
        QVERIFY2(
            ended.err.contains(("sscard-check: cannot write " + path + ": " + reason).toUtf8()),
            ended.err.constData());
        QCOMPARE(readAll(victim), QByteArray("the operator's own\n"));
        QVERIFY(!QFile::exists(dir->filePath("bait")));
        const struct stat status = statusOf(path);
        if (kind == "other user's file") {
            QCOMPARE(status.st_uid, kOtherUser);
            QCOMPARE(readAll(path), QByteArray("another user's\n"));
        } else {
            QVERIFY(kind == "fifo" ? S_ISFIFO(status.st_mode) : S_ISLNK(status.st_mode));
        }
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files | QDir::System).filter(".tmp-"),
                 QStringList());
    }

    // Whatever the umask, both reports are the operator's alone; an earlier
    // report is replaced, not truncated: another name of it keeps it whole.
    void reportsAreNewFilesOfTheOperatorsOwn()
    {
        const QString json = dir->filePath("report.json");
        const QString junit = dir->filePath("report.xml");
        writeFile(json, "earlier report\n");
        QVERIFY(::chmod(json.toLocal8Bit().constData(), 0644) == 0);
        QVERIFY(::link(json.toLocal8Bit().constData(),
                       dir->filePath("earlier report").toLocal8Bit().constData()) == 0);
        const mode_t umask = ::umask(0);
        const Ended ended = runOnSymbols({"--json", json, "--junit", junit});
        ::umask(umask);
        QCOMPARE(ended.exitCode, 0);
        for (const QString &report : {json, junit})
            QCOMPARE(statusOf(report).st_mode & 07777, mode_t(0600));
        QVERIFY(!nlohmann::json::parse(readAll(json).toStdString(), nullptr, false).is_discarded());
        QVERIFY(readAll(junit).contains("<testsuite "));
        QCOMPARE(readAll(dir->filePath("earlier report")), QByteArray("earlier report\n"));
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files | QDir::System).filter(".tmp-"),
                 QStringList());
    }

    // A device at the report's path is written as it is; run as root, a
    // rename would have put a regular file in its place.  A node of the
    // test's own stands in for /dev/null.
    void deviceStaysADevice()
    {
        const QString path = dir->filePath("null");
        if (::mknod(path.toLocal8Bit().constData(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
            QSKIP(qPrintable(QString("no device node can be made here (%1); CI runs as root")
                                 .arg(std::strerror(errno))));
        const Ended ended = runOnSymbols({"--json", path, "--junit", path});
        QCOMPARE(ended.exitCode, 0);
        QVERIFY(S_ISCHR(statusOf(path).st_mode));
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files | QDir::System), QStringList{"null"});
    }

    // /dev/stdout and /dev/stderr are links, but name the checker's own
    // streams: the report goes there, whatever they are (here pipes).
    void standardStreamsByName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("/dev/stdout") << "/dev/stdout";
        QTest::newRow("/dev/stderr") << "/dev/stderr";
    }

    void standardStreamsByName()
    {
        QFETCH(QString, path);
        const Ended ended = runOnSymbols({"--json", path});
        QCOMPARE(ended.exitCode, 0);
        const QByteArray &stream = path == "/dev/stdout" ? ended.out : ended.err;
        const QByteArray report = stream.mid(stream.indexOf("{\n"));
        const nlohmann::json json = nlohmann::json::parse(
            report.left(report.indexOf("\n}\n") + 3).toStdString(), nullptr, false);
        QVERIFY2(!json.is_discarded() && json.contains("groups"), stream.constData());
        QVERIFY(ended.out.contains("passed"));
    }
};

QTEST_GUILESS_MAIN(CheckReportsTest)
#include "tst_check_reports.moc"
