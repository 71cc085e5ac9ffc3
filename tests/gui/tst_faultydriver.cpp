// The window on a driver that does not keep to its buffers: the scripted
// stand-in driver writes past an output buffer or leaves no terminator, as
// its plan says. Each such call fails with the bench's own status and a
// message naming the function and the buffer, nothing past the buffer is
// read, and the next call answers as usual. A slow call is named by the
// function the button calls.
#include "SSCardDriver.h"
#include "callwatch.h"
#include "guitest.h"
#include "mainwindow.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

// The reader page's log without its time stamps, its last line.
QString lastReport(const QString &log)
{
    // SkipEmptyParts drops the empty piece behind the closing line feed, so the last element is
    // the last report. On an empty log the index is -1, for which value() answers an empty string
    // where at() would assert.
    const QStringList lines = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QString line = lines.value(lines.size() - 1);
    // The pattern is anchored to the line's start: "[10:00:00]:上电成功." becomes "上电成功.", while a
    // time further along in a report would stay.
    return line.remove(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\]:")));
}

} // namespace

// Runs a window on a plan file that the tests rewrite between clicks. The window is built while
// the plan is still empty, so a test counts on the driver obeying a plan written after start-up.
class TestFaultyDriver : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void faultFailsTheCallAndTheNextCallAnswers_data();
    void faultFailsTheCallAndTheNextCallAnswers();
    void failedReadEmptiesTheCardData();
    void answerThatFillsTheBufferWithItsTerminatorIsShownWhole();
    void slowCallIsNamedByItsFunction_data();
    void slowCallIsNamedByItsFunction();

private:
    void plan(const QByteArray &json);
    QString shown(const QString &field) const;

    // Holds plan.json and the captured standard error. Declared before window_, so it is destroyed
    // after it and the files outlive the window.
    QTemporaryDir dir_;
    std::unique_ptr<MainWindow> window_;
};

void TestFaultyDriver::initTestCase()
{
    QVERIFY(dir_.isValid());
    // Set once, before init() builds the first window. The path stays the same for the whole run
    // and only the file's content changes.
    qputenv("SSCARD_SCRIPTED_PLAN", QFile::encodeName(dir_.filePath(QStringLiteral("plan.json"))));
}

void TestFaultyDriver::init()
{
    // Runs before each data row too, so a fault planned by one row cannot reach the next one.
    plan("{}");
    window_ = std::make_unique<MainWindow>();
}

void TestFaultyDriver::cleanup()
{
    // make_unique in init() builds the new window before the assignment deletes the old one;
    // without this reset two windows would exist for a moment.
    window_.reset();
}

void TestFaultyDriver::plan(const QByteArray &json)
{
    // The file is replaced as a whole, since the rest of a longer plan behind "{}" would not be
    // valid JSON. It is closed, and so flushed, when this function returns; the click that follows
    // finds the complete plan.
    QFile file(dir_.filePath(QStringLiteral("plan.json")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(json), json.size());
}

// A field's text; for the reader page's log, its last report.
QString TestFaultyDriver::shown(const QString &field) const
{
    const QString text = fieldText(window_.get(), field);
    // The log still holds the faulty call's report when the next call is checked, so only its last
    // line can be compared.
    return field == QLatin1String("tedit_native_tip") ? lastReport(text) : text;
}

void TestFaultyDriver::faultFailsTheCallAndTheNextCallAnswers_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("faultyPlan");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("answer"); // of the next call, on a driver that behaves

    const QString out = QStringLiteral("tedit_common_outData");
    const QString tip = QStringLiteral("tedit_native_tip");
    // Builds the report of an overrun, which carries -9001 whatever the driver itself answered.
    // wrotePast("iDoDebit", 16384, 1) gives
    // "status:[-9001],msg:[驱动在iDoDebit中越过16384字节缓冲区的末尾写了1字节]".
    const auto wrotePast = [](const char *function, int size, int bytes) {
        return QStringLiteral("status:[-9001],msg:[驱动在%1中越过%2字节缓冲区的末尾写了%3字节]")
            .arg(QLatin1String(function))
            .arg(size)
            .arg(bytes);
    };
    // The same for a buffer filled without a closing zero byte: status -9002, and no count of
    // extra bytes.
    const auto unterminated = [](const char *function, int size) {
        return QStringLiteral(
                   "status:[-9002],msg:[驱动在%1中写满了%2字节的缓冲区, 没有结束的零字节]")
            .arg(QLatin1String(function))
            .arg(size);
    };

    QTest::newRow("读基本信息, 300 bytes past")
        << "btn_common_readBasicInfomation" << QByteArray(R"({"iReadCardBas": {"overrun": 300}})")
        << out << "读基本信息失败." + wrotePast("iReadCardBas", 16384, 300)
        << "读基本信息成功.data:[iReadCardBas]";
    QTest::newRow("读卡, no terminator")
        << "btn_common_readCard" << QByteArray(R"({"iReadCard": {"unterminated": true}})") << out
        << "读卡失败." + unterminated("iReadCard", 16384) << "读卡成功.data:[iReadCard]";
    // The planned status -5 and its text 扣款失败 must not show: the overrun takes precedence over the
    // driver's own failure.
    QTest::newRow("消费交易, a failure that also writes past")
        << "btn_common_consumerTransaction"
        << QByteArray(R"({"iDoDebit": {"status": -5, "answer": "扣款失败", "overrun": 1}})") << out
        << "消费交易失败." + wrotePast("iDoDebit", 16384, 1) << "消费交易成功.data:[iDoDebit]";
    QTest::newRow("读校验信息, to the guard zone's end")
        << "btn_encryption_readcard_readCheckInfo"
        << QByteArray(R"({"iReadCardBas": {"overrun": 4096}})")
        << "tedit_encryption_readcard_cardCheckInfo"
        << "读基本信息失败." + wrotePast("iReadCardBas", 16384, 4096) << "||";
    QTest::newRow("HSM computation, no terminator")
        << "btn_encryption_resetpin_generatePUKAuthenticationData"
        << QByteArray(R"({"iReloadPIN_HSM_Step1tostep2": {"unterminated": true}})")
        << "tedit_encryption_resetpin_HSM1ToHSM2AuthenticationData"
        << "生成PUK认证数据失败." + unterminated("iReloadPIN_HSM_Step1tostep2", 16384)
        << "iReloadPIN_HSM_Step1tostep2";
    // One click on connect makes several driver calls. This row and the next two put the fault in
    // different ones, and each time the connection as a whole is reported as failed.
    QTest::newRow("建立连接, the device name unterminated")
        << "btn_native_connect" << QByteArray(R"({"ICC_Reader_Open": {"unterminated": true}})")
        << tip << "建立连接失败." + unterminated("ICC_Reader_Open", 128) << "建立连接成功.";
    QTest::newRow("建立连接, past the library information")
        << "btn_native_connect" << QByteArray(R"({"ICC_Reader_Libinfo": {"overrun": 300}})") << tip
        << "建立连接失败." + wrotePast("ICC_Reader_Libinfo", 256, 300) << "建立连接成功.";
    QTest::newRow("建立连接, past the device id")
        << "btn_native_connect" << QByteArray(R"({"ICC_Reader_GetDevID": {"overrun": 20}})") << tip
        << "建立连接失败." + wrotePast("ICC_Reader_GetDevID", 256, 20) << "建立连接成功.";
    QTest::newRow("上电, past the ATR")
        << "btn_native_powerOn" << QByteArray(R"({"ICC_Reader_PowerOn": {"overrun": 100}})") << tip
        << "上电失败." + wrotePast("ICC_Reader_PowerOn", 2048, 100) << "上电成功.atr:[9000]";
    QTest::newRow("发送APDU, past the response")
        << "btn_native_APDU" << QByteArray(R"({"ICC_Reader_Application": {"overrun": 1}})") << tip
        << "发送APDU失败." + wrotePast("ICC_Reader_Application", 2048, 1) << "发送APDU成功.";
    // The 22 stars are the length of "ICC_Reader_GetPassword": on an empty plan the entry is the
    // function's name, and the page masks it character by character.
    QTest::newRow("GetPassword, past the entry")
        << "btn_native_getPassword" << QByteArray(R"({"ICC_Reader_GetPassword": {"overrun": 10}})")
        << tip << "GetPassword失败." + wrotePast("ICC_Reader_GetPassword", 256, 10)
        << "GetPassword成功.password:[" + QString(22, QLatin1Char('*')) + "]";
}

void TestFaultyDriver::faultFailsTheCallAndTheNextCallAnswers()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, faultyPlan);
    QFETCH(QString, field);
    QFETCH(QString, failure);
    QFETCH(QString, answer);

    // Only the APDU row needs this. With the field empty the page would refuse the data before
    // calling the driver, and the planned overrun would not happen.
    setFieldText(window_.get(), QStringLiteral("tedit_native_sendData"),
                 QStringLiteral("0084000008"));
    plan(faultyPlan);
    child<QPushButton>(window_.get(), qPrintable(button))->click();
    QCOMPARE(shown(field), failure);

    // The same window is clicked again, so a state left behind by the failed call would show in
    // the answer.
    plan("{}");
    child<QPushButton>(window_.get(), qPrintable(button))->click();
    QCOMPARE(shown(field), answer);
}

void TestFaultyDriver::failedReadEmptiesTheCardData()
{
    // The answer has the separators of real card data, so a page that used the text in spite of
    // the failure would fill the field.
    plan(R"({"iReadCardBas": {"answer": "a|b|c|d|", "unterminated": true}})");
    clickButton(window_.get(), QStringLiteral("btn_common_readBasicInfomation"));
    QCOMPARE(fieldText(window_.get(), QStringLiteral("tedit_common_cardBasicData")), QString());
}

void TestFaultyDriver::answerThatFillsTheBufferWithItsTerminatorIsShownWhole()
{
    // One character less than the buffer, so text and terminating zero fill it exactly. This is
    // the longest answer that must not be taken for an unterminated one.
    const QByteArray longest(SSCARD_OUT_SIZE - 1, 'a');
    // The raw strings end just inside the JSON quotes: the first closes after the opening quote of
    // the answer, the second begins with its closing quote.
    plan(R"({"iReadCard": {"answer": ")" + longest + R"("}})");
    clickButton(window_.get(), QStringLiteral("btn_common_readCard"));
    QCOMPARE(fieldText(window_.get(), QStringLiteral("tedit_common_outData")),
             "读卡成功.data:[" + QString::fromLatin1(longest) + "]");
}

void TestFaultyDriver::slowCallIsNamedByItsFunction_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("function");

    QTest::newRow("读基本信息") << "btn_common_readBasicInfomation" << QByteArray("iReadCardBas");
    QTest::newRow("解锁PIN") << "btn_common_unlockPIN" << QByteArray("iUnblockPIN");
    QTest::newRow("PIN重置1") << "btn_encryption_resetpin_resetPIN1"
                              << QByteArray("iReloadPIN_HSM_Step1");
    QTest::newRow("计算认证数据 of the debit")
        << "btn_encryption_consume_calculateMAC" << QByteArray("iDoDebit_HSM_Step1toStep2");
    // Only this function is delayed, though the click calls others before it; the watch has to
    // name the call that is running, not the first of the click.
    QTest::newRow("建立连接, its third call")
        << "btn_native_connect" << QByteArray("ICC_Reader_GetDevID");
    QTest::newRow("上电") << "btn_native_powerOn" << QByteArray("ICC_Reader_PowerOn");
}

void TestFaultyDriver::slowCallIsNamedByItsFunction()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, function);

    CallWatch::install({std::chrono::seconds(1), std::chrono::seconds(60)});
    // 1800 ms passes the first duration of 1 s and ends long before the second of 60 s, so exactly
    // one line is expected.
    plan("{\"" + function + "\": {\"delayMs\": 1800}}");
    // Standard error into a file for the click.
    const QString errorPath = dir_.filePath(QStringLiteral("stderr"));
    // Text still buffered must go to the old target before the descriptor changes, or it would
    // land in the file and spoil the comparison.
    std::fflush(stderr);
    const int savedError = dup(STDERR_FILENO);
    FILE *errorFile = std::fopen(QFile::encodeName(errorPath).constData(), "w");
    QVERIFY(errorFile != nullptr);
    // Redirecting the descriptor, not just the stream, also catches output that bypasses stdio.
    dup2(fileno(errorFile), STDERR_FILENO);
    child<QPushButton>(window_.get(), qPrintable(button))->click();
    // Restored before the checks, so that their own messages do not end up in the file.
    dup2(savedError, STDERR_FILENO);
    close(savedError);
    std::fclose(errorFile);

    QFile error(errorPath);
    QVERIFY(error.open(QIODevice::ReadOnly));
    // The whole file is compared, so a second notice or other output during the click fails the
    // test as well.
    QCOMPARE(error.readAll(), "sscard-bench: still in " + function + " after 1 s\n");
}

QTEST_MAIN(TestFaultyDriver)
#include "tst_faultydriver.moc"
