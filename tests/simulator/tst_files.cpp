// The simulator's files: hostile card images and fault files are refused
// quickly and with their reason, changed files are taken afresh, and a
// persisting image is written back whole, where it really lies, with its mode.
#include "simulator.h"
#include "testimage.h"

#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace sim;
using sscard::contract::Id;

namespace {

// A valid image with an unknown key nested depth levels deep.
std::string deeplyNestedImage(int depth)
{
    // Drops the closing brace so that another key can be added as text. The leading comma below
    // needs the document to have at least one key already.
    std::string text = test::defaultDocument().dump();
    text.pop_back();
    // Works on text so that no Json value of such depth is ever built or destroyed here. Depth 2
    // gives "x":{"x":{"x":1}}, and the last line closes the image itself.
    text += ",\"x\":";
    for (int i = 0; i < depth; ++i)
        text += "{\"x\":";
    text += "1";
    text.append(std::size_t(depth), '}');
    return text + "}";
}

// A valid image with an unknown key, whose value makes the image levels
// deep: objects or arrays, the innermost empty or holding a number.
std::string imageOfLevels(int levels, bool arrays, bool empty)
{
    std::string text = test::defaultDocument().dump();
    text.pop_back();
    text += ",\"x\":";
    const int inner = levels - 1; // the image's own object is the first level
    // For levels = 3, inner is 2: objects give {"x":{"x":1}} or, when empty, {"x":{}}, and arrays
    // give [[1]] or [[]]. The innermost empty object gets no key, because a key without a value
    // would be a syntax error and hide the depth check.
    for (int i = 0; i < inner; ++i)
        text += arrays ? "[" : (i + 1 < inner || !empty ? "{\"x\":" : "{");
    if (!empty)
        text += "1";
    for (int i = 0; i < inner; ++i)
        text += arrays ? "]" : "}";
    return text + "}";
}

void writeText(const std::string &path, const std::string &text)
{
    // The temporary stream is closed at the end of the statement, so the text is complete on disk
    // before the simulator looks. An existing file is truncated and keeps its inode and mode.
    std::ofstream(path, std::ios::binary) << text;
}

// Pushes a file's modification time forward, so that an edit within the
// file system's time granularity still shows.
void touchLater(const std::string &path, int seconds)
{
    struct stat info;
    // By default a failed QVERIFY returns from this helper alone; the failure is recorded, but the
    // calling test goes on.
    QVERIFY(::stat(path.c_str(), &info) == 0);
    // The order is access time, then modification time. The first is kept; the second moves
    // forward by whole seconds, with its nanoseconds cleared.
    const timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec + seconds, 0}};
    QVERIFY(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);
}

} // namespace

// The tests write files into a directory of their own, point a Config at them and watch what the
// simulator's calls answer. Most of them rewrite a file while a Simulator is alive, so they test
// that changes are noticed between calls, not just at the start.
class FilesTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    // Joins the name to the directory without creating anything; init() must have run before.
    std::string pathOf(const char *name) const { return dir->filePath(name).toStdString(); }

    // Makes the hostile file of the given kind at path.
    void makeHostile(const QString &kind, const std::string &path)
    {
        // A kind without a branch, such as "missing", leaves nothing at the path. The deep object
        // is about 480 KB, so it meets the depth limit and not the size limit, and the deep array
        // is never closed, so it must be refused on the way down. The oversized file is valid JSON
        // followed by spaces, which leaves its size as the sole objection. A link to itself cannot
        // be opened even by root, whom permission bits would not stop.
        if (kind == "fifo")
            QVERIFY(::mkfifo(path.c_str(), 0600) == 0);
        else if (kind == "device")
            QVERIFY(::symlink("/dev/zero", path.c_str()) == 0);
        else if (kind == "directory")
            QVERIFY(QDir().mkdir(QString::fromStdString(path)));
        else if (kind == "deep object")
            writeText(path, deeplyNestedImage(80000));
        else if (kind == "deep array")
            writeText(path, std::string(80000, '['));
        else if (kind == "too large")
            writeText(path, "{}" + std::string(5 * 1024 * 1024 - 2, ' '));
        else if (kind == "unreadable")
            QVERIFY(::symlink(path.c_str(), path.c_str()) == 0);
    }

private slots:
    // Qt Test calls this before every test and every data row; the assignment deletes the previous
    // directory with its files.
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    // The card image and the fault file are read up to 64 levels of nesting,
    // the document's own object being the first.
    void nestingLimitIsAsDocumented_data()
    {
        QTest::addColumn<int>("levels");
        QTest::addColumn<bool>("arrays");
        QTest::addColumn<bool>("empty");
        // 64 is the last depth accepted and 65 the first refused; with both kinds and both endings
        // that makes eight rows.
        for (const int levels : {64, 65})
            for (const bool arrays : {false, true})
                for (const bool empty : {false, true})
                    QTest::newRow(qPrintable(QString("%1 levels of %2, innermost %3")
                                                 .arg(levels)
                                                 .arg(arrays ? "arrays" : "objects")
                                                 .arg(empty ? "empty" : "with a number")))
                        << levels << arrays << empty;
    }

    void nestingLimitIsAsDocumented()
    {
        QFETCH(int, levels);
        QFETCH(bool, arrays);
        QFETCH(bool, empty);
        const std::string path = pathOf("nested.json");
        writeText(path, imageOfLevels(levels, arrays, empty));
        Simulator simulator{Config{path, {}, {}}};
        const Reply reply = simulator.call<Id::iReadCardBas>(3);
        // The branch follows kMaxJsonDepth, but the rows and the message below spell out 64, so a
        // new limit has to be changed in all of them.
        if (levels <= kMaxJsonDepth) {
            QVERIFY2(reply.ok(), reply.text.c_str());
        } else {
            QCOMPARE(reply.status, int(ImageError));
            QVERIFY2(reply.text.find("JSON 嵌套过深(最多 64 层)") != std::string::npos,
                     reply.text.c_str());
        }
    }

    void hostileFilesAreRefused_data()
    {
        QTest::addColumn<bool>("faultFile"); // else the card image
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        for (const bool faultFile : {false, true}) {
            const char *prefix = faultFile ? "fault file, " : "card image, ";
            const auto row = [&](const char *kind, const char *reason) {
                // newRow copies the tag, so the temporary string may go at the end of the
                // statement.
                QTest::newRow((std::string(prefix) + kind).c_str()) << faultFile << kind << reason;
            };
            // Opening a FIFO for reading normally blocks until a writer comes, so the file type
            // has to be found out without waiting.
            row("fifo", "不是普通文件,而是FIFO 管道");
            // /dev/zero never ends, so reading up to the end of the file would not return.
            row("device", "不是普通文件,而是字符设备");
            row("directory", "不是普通文件,而是目录");
            row("deep object", "JSON 嵌套过深(最多 64 层)");
            row("deep array", "JSON 嵌套过深(最多 64 层)");
            // 5 * 1024 * 1024 = 5242880 bytes against a limit of 4 * 1024 * 1024 = 4194304.
            row("too large", "过大: 5242880 字节,最多 4194304 字节(4 MiB)");
            row("missing", "No such file or directory");
            // This and the row above expect the system's own error text to be passed through.
            row("unreadable", "Too many levels of symbolic links");
        }
    }

    void hostileFilesAreRefused()
    {
        QFETCH(bool, faultFile);
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const std::string hostile = pathOf("hostile.json");
        makeHostile(kind, hostile);
        // A good image is written in either case, so when the fault file is the hostile one,
        // nothing else can cause the refusal. The next line picks the path to replace.
        Config config{test::writeImage(*dir, test::defaultDocument()), {}, {}};
        (faultFile ? config.faultsPath : config.cardPath) = hostile;
        // Started before the constructor, so the limit covers the reading whether it happens there
        // or at the first call.
        QElapsedTimer timer;
        timer.start();
        Simulator simulator(config);
        const Reply reply = simulator.call<Id::iReadCardBas>(3);
        QVERIFY(timer.elapsed() < 1000);
        QCOMPARE(reply.status, int(ImageError));
        const QString text = QString::fromStdString(reply.text);
        // The prefix tells the user which of the two files is at fault; the path and the reason
        // follow in the same text.
        QVERIFY2(text.startsWith(faultFile ? "故障配置错误: " : "卡片映像错误: "),
                 qPrintable(text));
        QVERIFY2(text.contains(QString::fromStdString(hostile)), qPrintable(text));
        QVERIFY2(text.contains(reason), qPrintable(text));
        // Refused again at the next call, not read again.
        QCOMPARE(simulator.call<Id::ICC_Reader_Libinfo>().text, reply.text);
    }

    void editedImageIsTakenAfresh()
    {
        const std::string path = test::writeImage(*dir, test::defaultDocument());
        Simulator simulator{Config{path, {}, {}}};
        // On success the status carries the reader handle, which the later calls need.
        const std::int64_t handle = simulator.call<Id::ICC_Reader_Open>("AUTO").status;
        QVERIFY(simulator.call<Id::ICC_Reader_PowerOn>(handle, 1).status > 0);
        QVERIFY(simulator.call<Id::iReadCardBas>(3).text.find("|31570864X|") != std::string::npos);
        Json document = test::defaultDocument();
        // One edit is on the card and one in the reader, so both parts of the image must be seen
        // to change.
        document["files"]["SSSEEF05"]["07"]["value"] = "A1234567X";
        document["reader"]["version"] = "edited";
        test::writeImage(*dir, document);
        QVERIFY(simulator.call<Id::iReadCardBas>(3).text.find("|A1234567X|") != std::string::npos);
        // The same reader: its handle and power stay.
        QCOMPARE(simulator.call<Id::ICC_Reader_Version>(handle).text, std::string("edited"));
        QCOMPARE(simulator.call<Id::ICC_Reader_GetStatus>(handle, 1).status, 0);
        // A broken edit is refused until it is mended.
        writeText(path, "{");
        QCOMPARE(simulator.call<Id::iReadCardBas>(3).status, int(ImageError));
        // The earlier edits are still in the document; NoCard instead of ImageError shows that the
        // mended file was read again.
        document["slot"] = "none";
        test::writeImage(*dir, document);
        QCOMPARE(simulator.call<Id::iReadCardBas>(3).status, int(NoCard));
        document["slot"] = "contact";
        test::writeImage(*dir, document);
        QVERIFY(simulator.call<Id::iReadCardBas>(3).ok());
    }

    void editedFaultFileIsTakenAfresh()
    {
        const std::string faults = pathOf("faults.json");
        Simulator simulator{Config{test::writeImage(*dir, test::defaultDocument()), faults, {}}};
        // A configured fault file must exist: its absence fails the call even though the card
        // image is good.
        const Reply missing = simulator.call<Id::iReadCardBas>(3);
        QCOMPARE(missing.status, int(ImageError));
        QVERIFY2(QString::fromStdString(missing.text)
                     .contains("无法打开故障配置 " + QString::fromStdString(faults) +
                               ": No such file or directory"),
                 missing.text.c_str());
        // An empty list is a valid file with no rules, and creating it is enough for the same
        // simulator to recover.
        writeText(faults, "[]");
        QVERIFY(simulator.call<Id::iReadCardBas>(3).ok());
        // With a count of 1 the rule answers one call with -5 and is then used up, so the next
        // call succeeds.
        writeText(faults, R"([{"function":"iReadCardBas","status":-5,"count":1}])");
        QCOMPARE(simulator.call<Id::iReadCardBas>(3).status, -5);
        QVERIFY(simulator.call<Id::iReadCardBas>(3).ok());
        // A new version of the rules, of the same size, counts afresh.
        writeText(faults, R"([{"function":"iReadCardBas","status":-6,"count":1}])");
        // Only a digit changed, so the size cannot give the edit away; the later modification time
        // makes sure that it shows.
        touchLater(faults, 5);
        QCOMPARE(simulator.call<Id::iReadCardBas>(3).status, -6);
        QVERIFY(simulator.call<Id::iReadCardBas>(3).ok());
    }

    void writeBackKeepsTheModeAndFollowsSymbolicLinks()
    {
        Json document = test::defaultDocument();
        document["persist"] = true;
        const std::string target = test::writeImage(*dir, document, "target.json");
        QVERIFY(::chmod(target.c_str(), 0600) == 0);
        const std::string link = pathOf("card.json");
        // A relative target is resolved from the link's own directory, not from the process's
        // working directory, so the write-back must do the same.
        QVERIFY(::symlink("target.json", link.c_str()) == 0);
        // A temporary file that a crash left beside the image.
        writeText(target + ".tmp-Ab12Cd", "{\"half");
        Simulator simulator{Config{link, {}, {}}};
        // A debit changes the card, which makes the persisting image be written back.
        QVERIFY(simulator.call<Id::iDoDebit>(3, test::kCheckInfo, "5|5|20200101120000|").ok());
        struct stat info;
        // lstat looks at the link itself: a write-back that replaced the link with a plain file
        // would fail here.
        QVERIFY(::lstat(link.c_str(), &info) == 0);
        QVERIFY(S_ISLNK(info.st_mode));
        QVERIFY(::stat(target.c_str(), &info) == 0);
        // The mask drops the file type and keeps the permission bits; a file newly made in place
        // of the old one must get them too.
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        QCOMPARE(Json::parse(test::readFile(target))["debit"]["counter"].get<int>(), 1);
        // The stale temporary file must be gone, while the lock file stays beside the real image
        // and not beside the link. The names come sorted, so the list can be compared as it is.
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files | QDir::System),
                 QStringList({"card.json", "target.json", "target.json.lock"}));
    }

    void processesShareAPersistingImage()
    {
        Json document = test::defaultDocument();
        document["persist"] = true;
        // The pad enters a PIN that the card refuses, so each verification below costs one try.
        document["pinPad"] = {"000000"};
        const std::string path = test::writeImage(*dir, document);
        Simulator first{Config{path, {}, {}}};
        // Two simulators in one process stand in for two processes: they share nothing here but
        // the file.
        Simulator second{Config{path, {}, {}}};
        QCOMPARE(first.call<Id::iDoDebit>(3, test::kCheckInfo, "1|1|20200101120000|").text,
                 std::string("00000001|"));
        // Continuing at 2 shows that the second took over the first one's write before debiting;
        // working from its own older state it would give 1 again.
        QCOMPARE(second.call<Id::iDoDebit>(3, test::kCheckInfo, "2|2|20200101120000|").text,
                 std::string("00000002|"));
        // The first nine characters are the eight-digit number and its bar; the other simulator's
        // debit is the record listed first.
        QCOMPARE(first.call<Id::iReadDebitRecord>(3).text.substr(0, 9), std::string("00000002|"));
        // The tries that one counts down, the other sees.
        QCOMPARE(first.call<Id::iVerifyPIN>(3).text, std::string("PIN错误,还可尝试2次"));
        // The count goes from 2 to 1 across the two simulators, so changing over does not win back
        // any tries.
        QCOMPARE(second.call<Id::iVerifyPIN>(3).text, std::string("PIN错误,还可尝试1次"));
        // A debit chain of one is refused once the other has debited.
        const std::string hsm1 =
            first.call<Id::iDoDebit_HSM_Step1>(3, test::kCheckInfo, "3|3|20200101120000|").text;
        const std::string mac = first.call<Id::iDoDebit_HSM_Step1toStep2>(hsm1.c_str()).text;
        // This debit moves the card on between the first one's steps, so the chain no longer fits
        // the card and Step2 must answer StepOrder rather than debit from an outdated state.
        QVERIFY(second.call<Id::iDoDebit>(3, test::kCheckInfo, "4|4|20200101120000|").ok());
        QCOMPARE(first.call<Id::iDoDebit_HSM_Step2>(mac.c_str()).status, int(StepOrder));
    }
};

// Sets up a QCoreApplication without any GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(FilesTest)
#include "tst_files.moc"
