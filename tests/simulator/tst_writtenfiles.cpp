// The files the simulator writes — its trace, the lock beside a persisting
// image, the image written back — where another user may have put
// something in their place: a link, a FIFO, a file of their own is refused,
// named, and left as it was; what the simulator creates is its operator's
// alone; a lock another process holds fails the call, naming the lock,
// within its time limit.
#include "files.h"
#include "simulator.h"
#include "testimage.h"

#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace sim;
using sscard::contract::Id;

namespace {

constexpr uid_t kOtherUser = 65534; // nobody
constexpr char kDebit[] = "5|5|20200101120000|";

struct stat statusOf(const std::string &path)
{
    struct stat status = {};
    ::lstat(path.c_str(), &status);
    return status;
}

void writeText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// What this process writes to standard error while it lives.
class StandardErrorCapture
{
public:
    explicit StandardErrorCapture(std::string path)
        : path_(std::move(path))
        , saved_(::dup(STDERR_FILENO))
    {
        const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StandardErrorCapture() { restore(); }
    StandardErrorCapture(const StandardErrorCapture &) = delete;
    StandardErrorCapture &operator=(const StandardErrorCapture &) = delete;

    std::string said()
    {
        restore();
        return test::readFile(path_);
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    std::string path_;
    int saved_;
};

} // namespace

class WrittenFilesTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    std::string pathOf(const char *name) const { return dir->filePath(name).toStdString(); }

    std::string persistingImage(mode_t mode = 0600)
    {
        Json document = test::defaultDocument();
        document["persist"] = true;
        const std::string image = test::writeImage(*dir, document);
        ::chmod(image.c_str(), mode);
        return image;
    }

    int debitCounter(const std::string &image) const
    {
        return Json::parse(test::readFile(image))["debit"]["counter"].get<int>();
    }

    // What another user may leave at path: a link to the operator's file
    // "victim", a dangling link to "bait", a FIFO, a file of their own.
    void putAtPath(const QString &kind, const std::string &path)
    {
        writeText(pathOf("victim"), "the operator's own\n");
        if (kind == "symbolic link") {
            QVERIFY(::symlink(pathOf("victim").c_str(), path.c_str()) == 0);
        } else if (kind == "dangling link") {
            QVERIFY(::symlink(pathOf("bait").c_str(), path.c_str()) == 0);
        } else if (kind == "fifo") {
            QVERIFY(::mkfifo(path.c_str(), 0666) == 0);
        } else {
            if (::geteuid() != 0)
                QSKIP("only root makes a file another user owns; CI runs as root");
            writeText(path, "another user's\n");
            QVERIFY(::chown(path.c_str(), kOtherUser, kOtherUser) == 0);
            QVERIFY(::chmod(path.c_str(), 0666) == 0);
        }
    }

    void verifyUnchanged(const QString &kind, const std::string &path)
    {
        QCOMPARE(test::readFile(pathOf("victim")), std::string("the operator's own\n"));
        QVERIFY(!QFile::exists(QString::fromStdString(pathOf("bait"))));
        const struct stat status = statusOf(path);
        if (kind == "fifo") {
            QVERIFY(S_ISFIFO(status.st_mode));
        } else if (kind == "other user's file") {
            QCOMPARE(status.st_uid, kOtherUser);
            QCOMPARE(test::readFile(path), std::string("another user's\n"));
        } else {
            QVERIFY(S_ISLNK(status.st_mode));
        }
    }

private slots:
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    void hostileFileAtAWrittenPath_data()
    {
        QTest::addColumn<bool>("lock"); // else the trace
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        for (const bool lock : {false, true}) {
            const auto row = [lock](const char *kind, const char *reason) {
                QTest::newRow(qPrintable(QString(lock ? "lock, " : "trace, ") + kind))
                    << lock << kind << reason;
            };
            row("symbolic link", "a symbolic link");
            row("dangling link", "a symbolic link");
            row("fifo", "not a regular file");
            row("other user's file", "owned by another user (uid 65534)");
        }
    }

    // The trace is said not written, once, and every call goes on; a
    // persisting call fails with -22 naming the lock file, its card
    // unchanged.  A FIFO is refused without waiting for a reader.
    void hostileFileAtAWrittenPath()
    {
        QFETCH(bool, lock);
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const std::string image =
            lock ? persistingImage() : test::writeImage(*dir, test::defaultDocument());
        const std::string path = lock ? image + ".lock" : pathOf("trace.log");
        putAtPath(kind, path);
        StandardErrorCapture capture(pathOf("stderr"));
        Reply reply;
        {
            Simulator simulator{Config{image, {}, lock ? std::string() : path}};
            QVERIFY(simulator.call<Id::iReadCardBas>(3).ok());
            reply = simulator.call<Id::iDoDebit>(3, test::kCheckInfo, kDebit);
        }
        const QString said = QString::fromStdString(capture.said());
        if (lock) {
            QCOMPARE(reply.status, int(WriteBackFailed));
            const QString expected =
                QString::fromStdString("无法打开锁文件 " + path + ": ") + reason;
            QVERIFY2(QString::fromStdString(reply.text).contains(expected), reply.text.c_str());
            QCOMPARE(debitCounter(image), 0);
        } else {
            QVERIFY2(reply.ok(), reply.text.c_str());
            QCOMPARE(said, QString::fromStdString("SSCardDriver simulator: trace " + path +
                                                  " not written: ") +
                               reason + "\n");
        }
        verifyUnchanged(kind, path);
    }

    // Whatever the umask lets through, the trace and the lock file a
    // simulator creates are its operator's alone.
    void newFilesAreTheOperatorsAlone()
    {
        const std::string image = persistingImage();
        const std::string trace = pathOf("trace.log");
        const mode_t umask = ::umask(0);
        Reply reply;
        {
            Simulator simulator{Config{image, {}, trace}};
            reply = simulator.call<Id::iDoDebit>(3, test::kCheckInfo, kDebit);
        }
        ::umask(umask);
        QVERIFY2(reply.ok(), reply.text.c_str());
        QCOMPARE(statusOf(trace).st_mode & 07777, mode_t(0600));
        QCOMPARE(statusOf(image + ".lock").st_mode & 07777, mode_t(0600));
    }

    // The image holds the PIN, the PUK and the keys: written back, it keeps
    // its owner's part of the mode and nobody else's.
    void writtenBackImageIsTheOwnersAlone_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("0644, as copied") << 0644 << 0600;
        QTest::newRow("0664, under umask 002") << 0664 << 0600;
        QTest::newRow("0600") << 0600 << 0600;
        QTest::newRow("0400, read-only to its owner") << 0400 << 0400;
    }

    void writtenBackImageIsTheOwnersAlone()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        const std::string image = persistingImage(mode_t(before));
        Simulator simulator{Config{image, {}, {}}};
        QVERIFY(simulator.call<Id::iDoDebit>(3, test::kCheckInfo, kDebit).ok());
        QCOMPARE(debitCounter(image), 1);
        QCOMPARE(statusOf(image).st_mode & 07777, mode_t(after));
    }

    // Another user's image, even one the operator may write, is used as it
    // is and never replaced: the change fails with -22, the file keeps its
    // content and its owner.
    void anotherUsersImageIsNotWrittenBack()
    {
        if (::geteuid() != 0)
            QSKIP("only root makes a file another user owns; CI runs as root");
        const std::string image = persistingImage(0666);
        QVERIFY(::chown(image.c_str(), kOtherUser, kOtherUser) == 0);
        const std::string content = test::readFile(image);
        Simulator simulator{Config{image, {}, {}}};
        QVERIFY(simulator.call<Id::iReadCardBas>(3).ok());
        const Reply reply = simulator.call<Id::iDoDebit>(3, test::kCheckInfo, kDebit);
        QCOMPARE(reply.status, int(WriteBackFailed));
        QVERIFY2(reply.text.find(image + " 属于另一用户(uid 65534)") != std::string::npos,
                 reply.text.c_str());
        QCOMPARE(test::readFile(image), content);
        QCOMPARE(statusOf(image).st_uid, kOtherUser);
    }

    void heldLock_data()
    {
        QTest::addColumn<int>("heldMs"); // -1: for ever
        QTest::newRow("released after half a second") << 500;
        QTest::newRow("held for ever") << -1;
    }

    // A lock another process holds is waited for, up to the time limit:
    // released, the call goes on; held, the call fails with -22 naming the
    // lock file, and never hangs.  (flock locks of two open files conflict
    // within one process as between two.)
    void heldLock()
    {
        QFETCH(int, heldMs);
        const std::string image = persistingImage();
        const std::string lockPath = image + ".lock";
        const int held = ::open(lockPath.c_str(), O_RDONLY | O_CREAT, 0600);
        QVERIFY(held >= 0 && ::flock(held, LOCK_EX) == 0);
        std::thread releaser;
        if (heldMs >= 0)
            releaser = std::thread([held, heldMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(heldMs));
                ::flock(held, LOCK_UN);
            });
        Simulator simulator{Config{image, {}, {}}};
        QElapsedTimer timer;
        timer.start();
        const Reply reply = simulator.call<Id::iDoDebit>(3, test::kCheckInfo, kDebit);
        const qint64 waited = timer.elapsed();
        if (releaser.joinable())
            releaser.join();
        ::close(held);
        const qint64 limit = kLockTimeLimit.count();
        if (heldMs >= 0) {
            QVERIFY2(reply.ok(), reply.text.c_str());
            QCOMPARE(debitCounter(image), 1);
            QVERIFY(waited >= heldMs);
        } else {
            QCOMPARE(reply.status, int(WriteBackFailed));
            QVERIFY2(reply.text.find("无法锁定 " + lockPath + ": 另一进程持有该锁已超过 5 秒") !=
                         std::string::npos,
                     reply.text.c_str());
            QCOMPARE(debitCounter(image), 0);
            QVERIFY2(waited >= limit && waited < limit + 3000, qPrintable(QString::number(waited)));
            // Once let go, the lock is taken again.
            QVERIFY(simulator.call<Id::iDoDebit>(3, test::kCheckInfo, kDebit).ok());
            QCOMPARE(debitCounter(image), 1);
        }
    }
};

QTEST_GUILESS_MAIN(WrittenFilesTest)
#include "tst_writtenfiles.moc"
