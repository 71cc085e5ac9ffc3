// The files a tool writes: whatever another user may have put at the path
// (a link to the operator's file, a dangling link, a FIFO, a file of their
// own) is refused and left as it was, a new file is the operator's alone,
// a replaced file is never truncated, and a device stays a device.
#include "ownfile.h"

#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using sscard::kit::OwnFile;
using sscard::kit::Refusal;

Q_DECLARE_METATYPE(sscard::kit::Refusal)

namespace {

constexpr uid_t kOtherUser = 65534; // nobody

std::string readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

struct stat statusOf(const std::string &path)
{
    struct stat status = {};
    ::lstat(path.c_str(), &status);
    return status;
}

} // namespace

class OwnFileTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    std::string pathOf(const char *name) const { return dir->filePath(name).toStdString(); }

    // What another user may leave at path; victim is the operator's file a
    // link points at, bait the file a dangling link would create.
    void putAtPath(const QString &kind, const std::string &path)
    {
        if (kind == "symbolic link") {
            writeFile(pathOf("victim"), "the operator's own\n");
            QVERIFY(::symlink(pathOf("victim").c_str(), path.c_str()) == 0);
        } else if (kind == "dangling link") {
            QVERIFY(::symlink(pathOf("bait").c_str(), path.c_str()) == 0);
        } else if (kind == "fifo") {
            QVERIFY(::mkfifo(path.c_str(), 0666) == 0);
        } else if (kind == "directory") {
            QVERIFY(::mkdir(path.c_str(), 0755) == 0);
        } else if (kind == "other user's file") {
            if (::geteuid() != 0)
                QSKIP("only root makes a file another user owns; CI runs as root");
            writeFile(path, "another user's\n");
            QVERIFY(::chown(path.c_str(), kOtherUser, kOtherUser) == 0);
            QVERIFY(::chmod(path.c_str(), 0666) == 0);
        }
    }

    // What was put at path is still there, and nothing was written through it.
    void verifyUnchanged(const QString &kind, const std::string &path)
    {
        const struct stat status = statusOf(path);
        if (kind == "symbolic link") {
            QVERIFY(S_ISLNK(status.st_mode));
            QCOMPARE(readFile(pathOf("victim")), std::string("the operator's own\n"));
        } else if (kind == "dangling link") {
            QVERIFY(S_ISLNK(status.st_mode));
            QVERIFY(!QFile::exists(QString::fromStdString(pathOf("bait"))));
        } else if (kind == "fifo") {
            QVERIFY(S_ISFIFO(status.st_mode));
        } else if (kind == "directory") {
            QVERIFY(S_ISDIR(status.st_mode));
        } else if (kind == "other user's file") {
            QCOMPARE(status.st_uid, kOtherUser);
            QCOMPARE(readFile(path), std::string("another user's\n"));
        }
        QCOMPARE(QDir(dir->path())
                     .entryList(QDir::Files | QDir::Dirs | QDir::System | QDir::Hidden |
                                QDir::NoDotAndDotDot)
                     .filter(".tmp-"),
                 QStringList());
    }

    static void hostileKinds()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Refusal>("refusal");
        QTest::addColumn<QString>("reason");
        QTest::newRow("symbolic link")
            << "symbolic link" << Refusal::SymbolicLink << "a symbolic link";
        QTest::newRow("dangling link")
            << "dangling link" << Refusal::SymbolicLink << "a symbolic link";
        QTest::newRow("fifo") << "fifo" << Refusal::NotRegularFile << "not a regular file";
        QTest::newRow("directory") << "directory" << Refusal::SystemError << "Is a directory";
        QTest::newRow("other user's file")
            << "other user's file" << Refusal::OtherOwner << "owned by another user (uid 65534)";
    }

private slots:
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    void openRefusesWhatOthersPutThere_data() { hostileKinds(); }

    // Opening for appending, as the record and the trace are: a FIFO is
    // refused without waiting for a reader (the test would hang).
    void openRefusesWhatOthersPutThere()
    {
        QFETCH(QString, kind);
        QFETCH(Refusal, refusal);
        QFETCH(QString, reason);
        const std::string path = pathOf("record.log");
        putAtPath(kind, path);
        const OwnFile file = sscard::kit::openOwnFile(path, O_WRONLY | O_APPEND);
        if (file.fd >= 0)
            ::close(file.fd);
        QCOMPARE(file.fd, -1);
        QCOMPARE(file.refusal, refusal);
        QCOMPARE(QString::fromStdString(sscard::kit::refusalText(file)), reason);
        verifyUnchanged(kind, path);
    }

    void replaceRefusesWhatOthersPutThere_data() { hostileKinds(); }

    // Replacing, as a report is: the rename would replace a link or another
    // user's file by the operator's, which is refused as well, so that the
    // operator learns of it.
    void replaceRefusesWhatOthersPutThere()
    {
        QFETCH(QString, kind);
        QFETCH(Refusal, refusal);
        QFETCH(QString, reason);
        const std::string path = pathOf("report.json");
        putAtPath(kind, path);
        const OwnFile file = sscard::kit::replaceOwnFile(path, "{\"report\": true}\n");
        QCOMPARE(file.refusal, refusal);
        QCOMPARE(QString::fromStdString(sscard::kit::refusalText(file)), reason);
        verifyUnchanged(kind, path);
    }

    // Whatever the umask lets through, a file a tool creates is readable
    // by its operator only.
    void newFilesAreTheOperatorsAlone()
    {
        const mode_t umask = ::umask(0);
        const OwnFile opened = sscard::kit::openOwnFile(pathOf("trace.log"), O_WRONLY | O_APPEND);
        const OwnFile replaced = sscard::kit::replaceOwnFile(pathOf("report.xml"), "<x/>\n");
        ::umask(umask);
        QVERIFY(!opened.refused() && opened.fd >= 0);
        ::close(opened.fd);
        QVERIFY(!replaced.refused());
        QCOMPARE(statusOf(pathOf("trace.log")).st_mode & 07777, mode_t(0600));
        QCOMPARE(statusOf(pathOf("report.xml")).st_mode & 07777, mode_t(0600));
        QCOMPARE(readFile(pathOf("report.xml")), std::string("<x/>\n"));
    }

    // The operator's own file is appended to where it ends, its mode kept.
    void ownFileIsAppendedTo()
    {
        const std::string path = pathOf("record.log");
        writeFile(path, "earlier run\n");
        QVERIFY(::chmod(path.c_str(), 0640) == 0);
        const OwnFile file = sscard::kit::openOwnFile(path, O_WRONLY | O_APPEND);
        QVERIFY(!file.refused() && file.fd >= 0);
        QCOMPARE(file.status.st_size, off_t(12));
        QVERIFY(::write(file.fd, "this run\n", 9) == 9);
        ::close(file.fd);
        QCOMPARE(readFile(path), std::string("earlier run\nthis run\n"));
        QCOMPARE(statusOf(path).st_mode & 07777, mode_t(0640));
    }

    // A report in place is never truncated: another name of the old file
    // keeps the old report, the path names a new file with the new one.
    void replacedFileIsNeverTruncated()
    {
        const std::string path = pathOf("report.json");
        writeFile(path, "old report\n");
        QVERIFY(::chmod(path.c_str(), 0644) == 0);
        QVERIFY(::link(path.c_str(), pathOf("old name").c_str()) == 0);
        QVERIFY(!sscard::kit::replaceOwnFile(path, "new report\n").refused());
        QCOMPARE(readFile(path), std::string("new report\n"));
        QCOMPARE(readFile(pathOf("old name")), std::string("old report\n"));
        QCOMPARE(statusOf(path).st_mode & 07777, mode_t(0600));
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files).size(), 2);
    }

    // A character device is written where it is and stays a device: run as
    // root, a rename would put a regular file in /dev/null's place.  A node
    // of the test's own stands in for /dev/null, so that a fault here breaks
    // no other program.
    void deviceIsWrittenInPlace()
    {
        const std::string path = pathOf("null");
        if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
            QSKIP(qPrintable(QString("no device node can be made here (%1); CI runs as root")
                                 .arg(std::strerror(errno))));
        const OwnFile file = sscard::kit::replaceOwnFile(path, "a report\n");
        QVERIFY2(!file.refused(), sscard::kit::refusalText(file).c_str());
        QVERIFY(S_ISCHR(statusOf(path).st_mode));
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files | QDir::System), QStringList{"null"});
        // Opened to append to, a device is no record.
        const OwnFile opened = sscard::kit::openOwnFile(path, O_WRONLY | O_APPEND);
        QCOMPARE(opened.refusal, Refusal::NotRegularFile);
    }

    // A report that does not fit leaves the earlier one in place and no
    // temporary file behind: the whole report or none.
    void fullFileSystemKeepsTheEarlierFile()
    {
        const std::string folder = pathOf("small");
        QVERIFY(::mkdir(folder.c_str(), 0700) == 0);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
            QSKIP(qPrintable(
                QString("a small file system cannot be mounted here (%1); CI runs as root")
                    .arg(std::strerror(errno))));
        const std::string path = folder + "/report.json";
        writeFile(path, "earlier report\n");
        const OwnFile file = sscard::kit::replaceOwnFile(path, std::string(256 * 1024, 'x'));
        const QStringList left = QDir(QString::fromStdString(folder)).entryList(QDir::Files);
        const std::string kept = readFile(path);
        ::umount(folder.c_str());
        QCOMPARE(file.refusal, Refusal::SystemError);
        QCOMPARE(file.error, ENOSPC);
        QCOMPARE(kept, std::string("earlier report\n"));
        QCOMPARE(left, QStringList{"report.json"});
    }
};

QTEST_GUILESS_MAIN(OwnFileTest)
#include "tst_kit_ownfile.moc"
