/*
 * Drives the reader page through its buttons and checks the calls the fake driver recorded, the
 * report added to the log and the fields beside it. A test sets the fake's answers, clicks, then
 * compares; where a click only prepares the state, FakeDriver::reset() drops its calls before the
 * click under test. The page's reader handle is not visible from outside, so tests read it back as
 * the first argument of a later call. Log texts go through loggedText(), which replaces plausible
 * time stamps so that whole logs can be compared exactly.
 */
#include "SSCardDriver.h"
#include "fakedriver.h"
#include "guitest.h"
#include "mainwindow.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextCursor>
#include <QTime>
#include <QtTest>

#include <limits>
#include <memory>

namespace {

// Marks rows without an earlier connect. 0 and small negative numbers will not do, as they are
// answers of the open call that the rows themselves use.
constexpr int kNoEarlierConnect = std::numeric_limits<int>::min();

// Writes a call as it would stand in source. Byte arrays get quotes, so a text stays distinct from
// a number: ICC_Reader_Open("AUTO") but ICC_Reader_Close(7).
QString described(const FakeDriver::Call &call)
{
    QStringList arguments;
    for (const QVariant &argument : call.arguments) {
        if (argument.type() == QVariant::ByteArray)
            arguments << QLatin1Char('"') + QString::fromUtf8(argument.toByteArray()) +
                             QLatin1Char('"');
        else
            arguments << argument.toString();
    }
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(call.function),
                                        arguments.join(QStringLiteral(", ")));
}

// Keeps the order of the calls, so comparing the list checks order, number and arguments at once.
QStringList describedCalls()
{
    QStringList calls;
    for (const FakeDriver::Call &call : FakeDriver::calls())
        calls << described(call);
    return calls;
}

} // namespace

// Each test and each data row starts with a cleared driver record and a page that has not
// connected; its first slot operation therefore sends handle 0 and seat 1.
class TestNativePage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void cardSeatList();
    void cardSeatCodeIsSentByEverySlotOperation_data();
    void cardSeatCodeIsSentByEverySlotOperation();

    void connectionStates_data();
    void connectionStates();
    void unterminatedInformationTextsFailTheConnection();

    void reportsAreStampedLinesOldestFirst();
    void clearEmptiesTheLog_data();
    void clearEmptiesTheLog();
    void operatorTextStaysInTheLog();
    void longLogStartsAfresh_data();
    void longLogStartsAfresh();
    void cursorEndsAtTheEndOfTheLog();
    void logKeepsNoUndoHistory();

    void password_data();
    void password();
    void passwordIsShownNowhere();

    void slotStatus_data();
    void slotStatus();
    void powerOn_data();
    void powerOn();
    void powerOff_data();
    void powerOff();

    void apduSendData_data();
    void apduSendData();
    void apduResponse_data();
    void apduResponse();
    void apduFailure_data();
    void apduFailure();

private:
    // QPushButton::click() runs the connected slots before it returns, so results can be checked
    // on the next line. It does nothing on a disabled button.
    void click(const char *button) { child<QPushButton>(window_.get(), button)->click(); }
    QPlainTextEdit *tip() const { return child<QPlainTextEdit>(window_.get(), "tedit_native_tip"); }
    QPlainTextEdit *sendData() const
    {
        return child<QPlainTextEdit>(window_.get(), "tedit_native_sendData");
    }
    QPlainTextEdit *receiveData() const
    {
        return child<QPlainTextEdit>(window_.get(), "tedit_native_receiveData");
    }
    QStringList informationFields() const;
    QString loggedText() const;

    std::unique_ptr<MainWindow> window_;
    // The earliest time a stamp in the log may show; see loggedText().
    QTime started_;
};

void TestNativePage::init()
{
    FakeDriver::reset();
    // Taken before the window exists, so that a stamp written by it cannot be earlier.
    started_ = QTime::currentTime();
    window_ = std::make_unique<MainWindow>();
}

void TestNativePage::cleanup()
{
    window_.reset();
}

QStringList TestNativePage::informationFields() const
{
    // The order is library, device version, serial number; the expected lists of the connection
    // tests follow it.
    return {child<QLineEdit>(window_.get(), "ledit_native_nativeLibraryInfo")->text(),
            child<QLineEdit>(window_.get(), "ledit_native_deviceVersion")->text(),
            child<QLineEdit>(window_.get(), "ledit_native_SNR")->text()};
}

// The tip log with every stamp of a time between the fixture's start and now
// shown as "<stamp>"; a stamp of another time or form stays as it is, so the
// comparison that follows fails on it.
QString TestNativePage::loggedText() const
{
    // Zero-padded times of fixed width sort as text in the order of the clock, so plain string
    // comparison is enough below.
    const QString started = started_.toString(QStringLiteral("HH:mm:ss"));
    const QString now = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    // Both ends count, as a stamp may fall in the very second of the start or of now. With a start
    // at 23:59:58 and now at 00:00:03, the stamps 23:59:59 and 00:00:01 pass and 12:00:00 does
    // not.
    const auto current = [&](const QString &stamp) {
        if (started <= now)
            return started <= stamp && stamp <= now;
        return stamp >= started || stamp <= now; // midnight passed meanwhile
    };
    // Matches only real times of a 24-hour clock with their brackets and colon; "[25:00:00]:" is
    // left in the text.
    static const QRegularExpression stampPattern(
        QStringLiteral("\\[([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9])\\]:"));
    const QString text = tip()->toPlainText();
    QString shown;
    int copied = 0;
    auto matches = stampPattern.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        shown += text.mid(copied, match.capturedStart() - copied);
        // Skips the opening bracket and takes eight characters: "[10:00:00]:" gives "10:00:00".
        const QString stamp = match.captured(0).mid(1, 8);
        shown += current(stamp) ? QStringLiteral("<stamp>") : match.captured(0);
        // Everything between two matches is copied unchanged, and the return adds what follows the
        // last one; with no match the log comes back as it is.
        copied = match.capturedEnd();
    }
    return shown + text.mid(copied);
}

void TestNativePage::cardSeatList()
{
    auto *seats = child<QComboBox>(window_.get(), "cbox_native_cardSeat");
    QStringList names;
    for (int i = 0; i < seats->count(); ++i)
        names << seats->itemText(i);
    // The number before each colon is the code that the slot operations send to the driver, as the
    // next test checks.
    QCOMPARE(names, (QStringList{"1:CPU", "2:ContactlessCPU", "17:PSAM1", "18:PSAM2", "19:PSAM3",
                                 "20:PSAM4"}));
    QCOMPARE(seats->currentText(), QStringLiteral("1:CPU"));
    // With free typing the operator could enter a text that has no seat code.
    QVERIFY(!seats->isEditable());
}

void TestNativePage::cardSeatCodeIsSentByEverySlotOperation_data()
{
    QTest::addColumn<QString>("seat");
    QTest::addColumn<int>("code");

    // A null seat leaves the list untouched, which tests the code of the entry a new page starts
    // on.
    QTest::newRow("fresh page") << QString() << 1;
    QTest::newRow("2:ContactlessCPU") << QStringLiteral("2:ContactlessCPU") << 2;
    QTest::newRow("17:PSAM1") << QStringLiteral("17:PSAM1") << 17;
    QTest::newRow("20:PSAM4") << QStringLiteral("20:PSAM4") << 20;
}

void TestNativePage::cardSeatCodeIsSentByEverySlotOperation()
{
    QFETCH(QString, seat);
    QFETCH(int, code);

    // A handle other than 0, so that the check below can tell the connected reader from a page
    // that sends its initial value.
    FakeDriver::setAnswer("ICC_Reader_Open", 6);
    click("btn_native_connect");
    // Drops the calls made by connecting, so that exactly the four slot operations are counted.
    FakeDriver::reset();
    if (!seat.isNull())
        child<QComboBox>(window_.get(), "cbox_native_cardSeat")->setCurrentText(seat);
    // Must be valid hex: refused send data would stop the APDU before the driver, leaving three
    // calls instead of four.
    sendData()->setPlainText(QStringLiteral("00A4"));

    click("btn_native_getStatus");
    click("btn_native_powerOn");
    click("btn_native_powerOff");
    click("btn_native_APDU");

    const QVector<FakeDriver::Call> calls = FakeDriver::calls();
    QCOMPARE(calls.size(), 4);
    for (const FakeDriver::Call &call : calls) {
        // value() answers an invalid QVariant for a missing argument, so a call with too few
        // arguments fails the comparison instead of ending the program.
        QCOMPARE(call.arguments.value(0), QVariant(qlonglong(6)));
        QCOMPARE(call.arguments.value(1), QVariant(code));
    }
}

void TestNativePage::connectionStates_data()
{
    // A row gives the answer of an earlier open, if there was one, then the button to click and
    // the function whose answer decides the outcome. handleAfter is what the page sends as its
    // handle afterwards.
    QTest::addColumn<int>("earlierOpen");
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QByteArray>("answeringFunction");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("expectedCalls");
    QTest::addColumn<QString>("expectedReport");
    QTest::addColumn<QStringList>("expectedFields");
    QTest::addColumn<qlonglong>("handleAfter");

    const QByteArray connect = "btn_native_connect";
    const QByteArray disconnect = "btn_native_disconnect";
    const QByteArray open = "ICC_Reader_Open";
    const QByteArray close = "ICC_Reader_Close";
    const QString openCall = QStringLiteral("ICC_Reader_Open(\"AUTO\")");
    // The calls that follow a successful open, in their order. Libinfo takes no handle; the other
    // two must carry the new one, not that of an earlier connection.
    const auto informationCalls = [](int handle) {
        return QStringList{QStringLiteral("ICC_Reader_Libinfo()"),
                           QStringLiteral("ICC_Reader_Version(%1, 0)").arg(handle),
                           QStringLiteral("ICC_Reader_GetDevID(%1)").arg(handle)};
    };
    const QString opened = QStringLiteral("建立连接成功.");
    const QString disconnected = QStringLiteral("断开连接成功.");
    const QStringList newInformation{"本地库 2.1", "V1.0", "SN0001"};
    const QStringList earlierInformation{"旧库", "旧版本", "旧序列号"};
    const QStringList empty{"", "", ""};

    QTest::newRow("none: connect opens")
        << kNoEarlierConnect << connect << open << 5 << QStringList{openCall} + informationCalls(5)
        << opened << newInformation << 5LL;
    // Handle 7 has to be closed before the next open replaces it, as the page keeps only one
    // handle.
    QTest::newRow("open: connect closes, then opens again")
        << 7 << connect << open << 8
        << QStringList{QStringLiteral("ICC_Reader_Close(7)"), openCall} + informationCalls(8)
        << opened << newInformation << 8LL;
    // -2 is the status of a failed open and no handle, so connect has nothing to close.
    QTest::newRow("failed: connect opens without closing")
        << -2 << connect << open << 9 << QStringList{openCall} + informationCalls(9) << opened
        << newInformation << 9LL;
    // 0 counts as a failure, so only a positive answer is a handle. The information functions are
    // then not called at all.
    QTest::newRow("none: open answers 0")
        << kNoEarlierConnect << connect << open << 0 << QStringList{openCall}
        << QStringLiteral("建立连接失败.status:[0]") << empty << 0LL;
    // The texts of the old reader must go, since it was closed before the open failed. The failure
    // status -3 takes the place of the handle.
    QTest::newRow("open: a failed reopen empties the information")
        << 7 << connect << open << -3
        << QStringList{QStringLiteral("ICC_Reader_Close(7)"), openCall}
        << QStringLiteral("建立连接失败.status:[-3]") << empty << -3LL;
    QTest::newRow("failed: open fails again")
        << -2 << connect << open << -2 << QStringList{openCall}
        << QStringLiteral("建立连接失败.status:[-2]") << empty << -2LL;

    // Disconnect does not check for a connection first: on a new page it passes the initial 0 to
    // the driver and reports what that answers.
    QTest::newRow("none: disconnect closes 0")
        << kNoEarlierConnect << disconnect << close << 0
        << QStringList{QStringLiteral("ICC_Reader_Close(0)")} << disconnected << empty << 0LL;
    QTest::newRow("open: disconnect keeps the information")
        << 7 << disconnect << close << 0 << QStringList{QStringLiteral("ICC_Reader_Close(7)")}
        << disconnected << earlierInformation << 0LL;
    // The handle is 0 after a failed close too, so a second disconnect would not send 7 again.
    QTest::newRow("open: a failed close forgets the handle all the same")
        << 7 << disconnect << close << -1 << QStringList{QStringLiteral("ICC_Reader_Close(7)")}
        << QStringLiteral("断开连接失败.status:[-1]") << earlierInformation << 0LL;
    // Unlike connect, disconnect does not sort out a failure status: the stored -2 goes to the
    // driver.
    QTest::newRow("failed: disconnect closes the failure status")
        << -2 << disconnect << close << 0 << QStringList{QStringLiteral("ICC_Reader_Close(-2)")}
        << disconnected << empty << 0LL;
}

void TestNativePage::connectionStates()
{
    QFETCH(int, earlierOpen);
    QFETCH(QByteArray, button);
    QFETCH(QByteArray, answeringFunction);
    QFETCH(int, answer);
    QFETCH(QStringList, expectedCalls);
    QFETCH(QString, expectedReport);
    QFETCH(QStringList, expectedFields);
    QFETCH(qlonglong, handleAfter);

    // The earlier state comes from a real connect with its own texts, so the rows can tell kept
    // information from new. Log and call record are then emptied, leaving only what the tested
    // click adds.
    if (earlierOpen != kNoEarlierConnect) {
        FakeDriver::setAnswer("ICC_Reader_Open", earlierOpen);
        FakeDriver::setAnswer("ICC_Reader_Libinfo", 0, "旧库");
        FakeDriver::setAnswer("ICC_Reader_Version", 0, "旧版本");
        FakeDriver::setAnswer("ICC_Reader_GetDevID", 0, "旧序列号");
        click("btn_native_connect");
        tip()->clear();
        FakeDriver::reset();
    }
    // A close before a reopen is not reported, so its failure must not matter.
    FakeDriver::setAnswer("ICC_Reader_Close", -9);
    // Comes after the -9 on purpose: in the disconnect rows this function is ICC_Reader_Close
    // itself, and the row's answer has to replace it.
    FakeDriver::setAnswer(answeringFunction, answer);
    // The information functions' results are not tested: only their texts count.
    FakeDriver::setAnswer("ICC_Reader_Libinfo", -1, "本地库 2.1");
    FakeDriver::setAnswer("ICC_Reader_Version", -1, "V1.0");
    FakeDriver::setAnswer("ICC_Reader_GetDevID", -1, "SN0001");

    click(button.constData());

    QCOMPARE(describedCalls(), expectedCalls);
    QCOMPARE(loggedText(), QStringLiteral("<stamp>") + expectedReport + QLatin1Char('\n'));
    QCOMPARE(informationFields(), expectedFields);

    // The status button sends the page's current handle, which makes it visible. The reset before
    // it makes this call the first on record.
    FakeDriver::reset();
    click("btn_native_getStatus");
    QCOMPARE(FakeDriver::calls().value(0).arguments.value(0), QVariant(handleAfter));
}

void TestNativePage::unterminatedInformationTextsFailTheConnection()
{
    FakeDriver::setAnswer("ICC_Reader_Open", 3);
    FakeDriver::setAnswer("ICC_Reader_Libinfo", 0, "lib");
    // Neither text leaves room for a zero: this one is 40 bytes too long and the device id fills
    // its buffer exactly. The sound library text before them is still shown.
    FakeDriver::setAnswer("ICC_Reader_Version", 0, QByteArray(SSCARD_INFO_SIZE + 40, 'V'));
    FakeDriver::setAnswer("ICC_Reader_GetDevID", 0, QByteArray(SSCARD_INFO_SIZE, 'S'));

    click("btn_native_connect");

    // Nothing is read of a text that does not end within its buffer, and the
    // first such call is the report; the reader stays open.
    QCOMPARE(informationFields(), (QStringList{"lib", QString(), QString()}));
    QCOMPARE(
        loggedText(),
        QStringLiteral("<stamp>建立连接失败.status:[-9002],msg:[驱动在ICC_Reader_Version中写满了"
                       "256字节的缓冲区, 没有结束的零字节]\n"));
    FakeDriver::reset();
    click("btn_native_getStatus");
    QCOMPARE(FakeDriver::calls().value(0).arguments.value(0), QVariant(3));
}

void TestNativePage::reportsAreStampedLinesOldestFirst()
{
    // One failure and two successes of different functions: a report that is overwritten, put in
    // front or lost changes the compared text.
    FakeDriver::setAnswer("ICC_Reader_Open", -4);
    click("btn_native_connect");
    click("btn_native_disconnect");
    click("btn_native_powerOff");

    QCOMPARE(loggedText(), QStringLiteral("<stamp>建立连接失败.status:[-4]\n"
                                          "<stamp>断开连接成功.\n"
                                          "<stamp>下电成功.\n"));
}

void TestNativePage::clearEmptiesTheLog_data()
{
    QTest::addColumn<QString>("log");

    QTest::newRow("empty log") << QString();
    QTest::newRow("log with lines")
        << QStringLiteral("[10:00:00]:建立连接成功.\n[10:00:01]:下电成功.\n");
}

void TestNativePage::clearEmptiesTheLog()
{
    QFETCH(QString, log);
    tip()->setPlainText(log);

    click("btn_native_clearTip");

    QCOMPARE(tip()->toPlainText(), QString());
    // Clearing concerns the page alone and must not reach the reader.
    QVERIFY(FakeDriver::calls().isEmpty());

    // The next report has to start on the first line, with no empty line left from the cleared
    // text.
    click("btn_native_disconnect");
    QCOMPARE(loggedText(), QStringLiteral("<stamp>断开连接成功.\n"));
}

void TestNativePage::operatorTextStaysInTheLog()
{
    // The note has no closing line feed, so the report follows it on the same line; the page adds
    // a line feed only behind its own text.
    tip()->setPlainText(QStringLiteral("操作员的笔记"));
    // A cursor inside the old text keeps its place only if the append leaves
    // that text alone instead of setting the log anew.
    QTextCursor insideOldText(tip()->document());
    // Position 3 is the middle of the six characters. Setting the document anew would move this
    // cursor.
    insideOldText.setPosition(3);

    click("btn_native_disconnect");

    QCOMPARE(loggedText(), QStringLiteral("操作员的笔记<stamp>断开连接成功.\n"));
    QCOMPARE(insideOldText.position(), 3);
}

void TestNativePage::longLogStartsAfresh_data()
{
    QTest::addColumn<QString>("log");
    QTest::addColumn<bool>("kept");

    // One character outside the basic plane takes two UTF-16 code units, so 16384 of them make
    // 32768 units. The last two rows show that the limit counts units and not characters.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // 32768 is the longest log that is kept. The length is taken before the new line is added:
    // this log grows past the limit, and it is the report after that which starts afresh.
    QTest::newRow("32768 characters") << QString(32768, 'x') << true;
    QTest::newRow("32769 characters") << QString(32769, 'x') << false;
    QTest::newRow("32768 with the line feeds counted")
        << QStringLiteral("x\n").repeated(16384) << true;
    QTest::newRow("32769 with the line feeds counted")
        << QStringLiteral("x\n").repeated(16384) + 'x' << false;
    QTest::newRow("32768 UTF-16 code units in surrogate pairs") << emoji.repeated(16384) << true;
    QTest::newRow("32769 UTF-16 code units") << emoji.repeated(16384) + 'x' << false;
}

void TestNativePage::longLogStartsAfresh()
{
    QFETCH(QString, log);
    QFETCH(bool, kept);
    tip()->setPlainText(log);

    click("btn_native_disconnect");

    const QString line = QStringLiteral("<stamp>断开连接成功.\n");
    // When the limit is passed the whole old text goes, not just its oldest lines, and the new
    // report stands alone.
    QCOMPARE(loggedText(), kept ? log + line : line);
}

void TestNativePage::cursorEndsAtTheEndOfTheLog()
{
    tip()->setPlainText(QStringLiteral("第一行\n第二行\n"));
    QTextCursor selection(tip()->document());
    // Selects positions 1 to 4, "一行" with its line feed. A report inserted at the operator's
    // cursor would replace this text.
    selection.setPosition(1);
    selection.setPosition(4, QTextCursor::KeepAnchor);
    tip()->setTextCursor(selection);

    click("btn_native_disconnect");

    const QTextCursor cursor = tip()->textCursor();
    QVERIFY(!cursor.hasSelection());
    // Document positions count UTF-16 units and one for each line break, as the plain text does,
    // so its size is the end position.
    QCOMPARE(cursor.position(), tip()->toPlainText().size());
    QVERIFY(cursor.atEnd());
}

void TestNativePage::logKeepsNoUndoHistory()
{
    click("btn_native_disconnect");
    click("btn_native_powerOff");
    click("btn_native_disconnect");
    const QString log = tip()->toPlainText();
    // An undo step would let the operator's keys take reports out of the log; the key presses
    // below check the same from outside.
    QCOMPARE(tip()->document()->availableUndoSteps(), 0);

    // The operator's undo and redo keys.
    QTest::keyClick(tip(), Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(tip(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(tip()->toPlainText(), log);
    // Redo is tried as well, as it could bring changes back if the undo above had taken effect.
    QTest::keyClick(tip(), Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(tip()->toPlainText(), log);

    // A cleared log must not return by undo either, so only the report made after the clearing may
    // remain.
    click("btn_native_clearTip");
    click("btn_native_powerOff");
    QTest::keyClick(tip(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(loggedText(), QStringLiteral("<stamp>下电成功.\n"));
}

void TestNativePage::password_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QString>("expectedReport");

    QTest::newRow("digits") << 0 << QByteArray("1234")
                            << QStringLiteral("GetPassword成功.password:[****]");
    QTest::newRow("empty entry") << 0 << QByteArray()
                                 << QStringLiteral("GetPassword成功.password:[]");
    // "密码7" is seven bytes in UTF-8 (3 + 3 + 1) but three characters, so three stars are right.
    QTest::newRow("one star a character, not a byte")
        << 0 << QByteArray("密码7") << QStringLiteral("GetPassword成功.password:[***]");
    // The status is 0, yet without a zero in the buffer the entry has no known end. The call
    // counts as failed and not even stars are shown.
    QTest::newRow("unterminated entry filling the buffer")
        << 0 << QByteArray(SSCARD_INFO_SIZE, '9')
        << QStringLiteral("GetPassword失败.status:[-9002],msg:[驱动在ICC_Reader_GetPassword中写满了"
                          "256字节的缓冲区, 没有结束的零字节]");
    // The buffer holds an entry here too; after a failure status nothing of it may show, its
    // length included.
    QTest::newRow("failure") << -7 << QByteArray("1234")
                             << QStringLiteral("GetPassword失败.status:[-7]");
}

void TestNativePage::password()
{
    QFETCH(int, status);
    QFETCH(QByteArray, entry);
    QFETCH(QString, expectedReport);
    FakeDriver::setAnswer("ICC_Reader_GetPassword", status, entry);

    click("btn_native_getPassword");

    QCOMPARE(loggedText(), QStringLiteral("<stamp>") + expectedReport + QLatin1Char('\n'));
}

void TestNativePage::passwordIsShownNowhere()
{
    FakeDriver::setAnswer("ICC_Reader_Open", 4);
    click("btn_native_connect");
    FakeDriver::reset();
    // The fake hands this text to the page, so finding it in a field below means that the page
    // displayed it.
    const QString entry = QStringLiteral("735190");
    FakeDriver::setAnswer("ICC_Reader_GetPassword", 0, entry.toUtf8());

    click("btn_native_getPassword");

    QCOMPARE(describedCalls(), QStringList{QStringLiteral("ICC_Reader_GetPassword(4, 1, 12, 30)")});
    // Looks through all collected field texts, not just the log, and names the field that gives
    // the entry away.
    const QMap<QString, QString> texts = fieldTexts(window_.get());
    for (auto field = texts.cbegin(); field != texts.cend(); ++field)
        QVERIFY2(!field.value().contains(entry), qPrintable(field.key()));
    // Proves that the entry did arrive: had the call failed, the search above would have found
    // nothing and passed for the wrong reason.
    QVERIFY(tip()->toPlainText().contains(QStringLiteral("[******]")));
}

void TestNativePage::slotStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expectedReport");

    // 0 and -1 to -4 have a text of their own. Other numbers are shown as they are, and the rows
    // -5, 1 and 5 guard the edges of that range and a mix-up of signs.
    QTest::newRow("0") << 0 << QStringLiteral("获取状态.msg:[有卡已上电]");
    QTest::newRow("-1") << -1 << QStringLiteral("获取状态.msg:[卡类型不对]");
    QTest::newRow("-2") << -2 << QStringLiteral("获取状态.msg:[无卡]");
    QTest::newRow("-3") << -3 << QStringLiteral("获取状态.msg:[有卡未上电]");
    QTest::newRow("-4") << -4 << QStringLiteral("获取状态.msg:[卡无应答]");
    QTest::newRow("-5") << -5 << QStringLiteral("获取状态.status:[-5]");
    QTest::newRow("1") << 1 << QStringLiteral("获取状态.status:[1]");
    QTest::newRow("5") << 5 << QStringLiteral("获取状态.status:[5]");
}

void TestNativePage::slotStatus()
{
    QFETCH(int, status);
    QFETCH(QString, expectedReport);
    FakeDriver::setAnswer("ICC_Reader_GetStatus", status);

    click("btn_native_getStatus");

    // No connect came before, yet the call is made with handle 0: the page leaves judging the
    // handle to the driver.
    QCOMPARE(describedCalls(), QStringList{QStringLiteral("ICC_Reader_GetStatus(0, 1)")});
    QCOMPARE(loggedText(), QStringLiteral("<stamp>") + expectedReport + QLatin1Char('\n'));
}

void TestNativePage::powerOn_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QByteArray>("atr");
    QTest::addColumn<QString>("expectedReport");

    // A positive answer is the number of ATR bytes and thereby the success; the page shows that
    // many bytes as hex without spaces.
    QTest::newRow("ATR of four bytes")
        << 4 << QByteArray::fromHex("3B021450") << QStringLiteral("上电成功.atr:[3B021450]");
    QTest::newRow("upper-case digits only")
        << 3 << QByteArray::fromHex("abcdef") << QStringLiteral("上电成功.atr:[ABCDEF]");
    // The buffer holds four bytes but the answer is 2, so "3B02" is shown and the rest ignored.
    QTest::newRow("only the bytes the reader counts")
        << 2 << QByteArray::fromHex("3B021450") << QStringLiteral("上电成功.atr:[3B02]");
    // The length comes from the answer alone. Treating the ATR as text would cut it off after
    // "3B".
    QTest::newRow("zero bytes inside the ATR")
        << 3 << QByteArray::fromHex("3B0000") << QStringLiteral("上电成功.atr:[3B0000]");
    // An answer 1000 past the buffer must be limited to the buffer's size, or the page would read
    // beyond its end.
    QTest::newRow("a length past the buffer shows the buffer")
        << SSCARD_ATR_SIZE + 1000 << QByteArray(SSCARD_ATR_SIZE, '\x3B')
        << QStringLiteral("上电成功.atr:[%1]").arg(QStringLiteral("3B").repeated(SSCARD_ATR_SIZE));
    // An ATR of no bytes is a failure, even with bytes lying in the buffer.
    QTest::newRow("0") << 0 << QByteArray::fromHex("3B02") << QStringLiteral("上电失败.status:[0]");
    QTest::newRow("-1") << -1 << QByteArray() << QStringLiteral("上电失败.status:[-1]");
}

void TestNativePage::powerOn()
{
    QFETCH(int, answer);
    QFETCH(QByteArray, atr);
    QFETCH(QString, expectedReport);
    FakeDriver::setAnswer("ICC_Reader_PowerOn", answer, atr);
    // Powering on must leave the received data alone; a text put there beforehand shows it if it
    // does not.
    receiveData()->setPlainText(QStringLiteral("前一个响应"));

    click("btn_native_powerOn");

    QCOMPARE(describedCalls(), QStringList{QStringLiteral("ICC_Reader_PowerOn(0, 1)")});
    QCOMPARE(loggedText(), QStringLiteral("<stamp>") + expectedReport + QLatin1Char('\n'));
    QCOMPARE(receiveData()->toPlainText(), QStringLiteral("前一个响应"));
}

void TestNativePage::powerOff_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expectedReport");

    QTest::newRow("0") << 0 << QStringLiteral("下电成功.");
    // Here only 0 is success. A positive answer is a failure, the opposite of powering on, where
    // it counts bytes.
    QTest::newRow("3") << 3 << QStringLiteral("下电失败.status:[3]");
    QTest::newRow("-1") << -1 << QStringLiteral("下电失败.status:[-1]");
}

void TestNativePage::powerOff()
{
    QFETCH(int, status);
    QFETCH(QString, expectedReport);
    FakeDriver::setAnswer("ICC_Reader_PowerOff", status);

    click("btn_native_powerOff");

    QCOMPARE(describedCalls(), QStringList{QStringLiteral("ICC_Reader_PowerOff(0, 1)")});
    QCOMPARE(loggedText(), QStringLiteral("<stamp>") + expectedReport + QLatin1Char('\n'));
}

void TestNativePage::apduSendData_data()
{
    QTest::addColumn<QString>("typed");
    // The bytes the driver should receive. The test reads an empty array as "no call at all".
    QTest::addColumn<QByteArray>("expectedCommand"); // empty: refused
    QTest::addColumn<QString>("expectedReport");

    const QString sent = QStringLiteral("发送APDU成功.");
    const QString badLength = QStringLiteral("发送数据长度有误.");
    const QString badCharacter = QStringLiteral("发送数据包含无效字符.");

    // White space is removed wherever it stands, line feeds included: "00 A4\n04 00\n" becomes
    // 00A40400, four bytes.
    QTest::newRow("several lines")
        << QStringLiteral("00 A4\n04 00\n") << QByteArray::fromHex("00A40400") << sent;
    QTest::newRow("tabs and carriage returns")
        << QStringLiteral("\t00A4\r\n04\t00") << QByteArray::fromHex("00A40400") << sent;
    QTest::newRow("lower case") << QStringLiteral("00a4") << QByteArray::fromHex("00A4") << sent;
    QTest::newRow("upper case") << QStringLiteral("00A4") << QByteArray::fromHex("00A4") << sent;
    // U+3000 is the wide space of Chinese input methods and is skipped like the ASCII one, so it
    // does not count as a wrong character.
    QTest::newRow("ideographic space")
        << QStringLiteral("00\u3000a4") << QByteArray::fromHex("00A4") << sent;
    QTest::newRow("empty") << QString() << QByteArray() << badLength;
    QTest::newRow("white space only") << QStringLiteral(" \n\t ") << QByteArray() << badLength;
    QTest::newRow("odd length") << QStringLiteral("00A40") << QByteArray() << badLength;
    // "0G0" has both faults, three characters and a G. The expected report shows that the length
    // is tested first.
    QTest::newRow("odd length tested before the digits")
        << QStringLiteral("0G0") << QByteArray() << badLength;
    QTest::newRow("non-hex digit") << QStringLiteral("00G0") << QByteArray() << badCharacter;
    // The prefix is not stripped: "0x00" has an even length and fails on the x.
    QTest::newRow("hex prefix") << QStringLiteral("0x00") << QByteArray() << badCharacter;
    // The length is counted in UTF-8 bytes: "中" has three and is odd, while "0中" in the next row
    // has four, passes the length test and fails as a character.
    QTest::newRow("Chinese character, odd UTF-8 length")
        << QStringLiteral("中") << QByteArray() << badLength;
    QTest::newRow("Chinese character, even UTF-8 length")
        << QStringLiteral("0中") << QByteArray() << badCharacter;
}

void TestNativePage::apduSendData()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, expectedCommand);
    QFETCH(QString, expectedReport);
    FakeDriver::setAnswer("ICC_Reader_Application", 2, QByteArray::fromHex("9000"));
    sendData()->setPlainText(typed);
    // Read back from the widget and not taken from the typed text, since the editor turns "\r\n"
    // into a single line break.
    const QString shown = sendData()->toPlainText();

    click("btn_native_APDU");

    if (expectedCommand.isEmpty()) {
        QCOMPARE(FakeDriver::calls().size(), 0);
    } else {
        QCOMPARE(FakeDriver::calls().size(), 1);
        QCOMPARE(FakeDriver::calls().at(0).function, QByteArray("ICC_Reader_Application"));
        // The length passed is that of the decoded bytes, not of the hex digits: "00A4" sends 2.
        // Handle 0 and seat 1 are those of a new page.
        QCOMPARE(
            FakeDriver::calls().at(0).arguments,
            (QVariantList{qlonglong(0), 1, qlonglong(expectedCommand.size()), expectedCommand}));
    }
    QCOMPARE(loggedText(), QStringLiteral("<stamp>") + expectedReport + QLatin1Char('\n'));
    // Skipping white space works on a copy; the operator's text must stay as it was, refused or
    // sent.
    QCOMPARE(sendData()->toPlainText(), shown);
}

void TestNativePage::apduResponse_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QString>("expectedReceived");

    QTest::newRow("status word") << 2 << QByteArray::fromHex("9000") << QStringLiteral("90 00");
    QTest::newRow("upper-case pairs")
        << 4 << QByteArray::fromHex("6a820fff") << QStringLiteral("6A 82 0F FF");
    // The zero bytes at the start and end must show, so the response is cut by the answered length
    // and not at a zero.
    QTest::newRow("zero bytes inside the response")
        << 3 << QByteArray::fromHex("009000") << QStringLiteral("00 90 00");
    QTest::newRow("only the bytes the reader counts")
        << 1 << QByteArray::fromHex("9000") << QStringLiteral("90");
    // One past the buffer is the smallest length that has to be limited. Each byte gives "AB " and
    // chopped(1) takes off the last space, as pairs are separated but not closed by one.
    QTest::newRow("a length past the buffer shows the buffer")
        << SSCARD_RESPONSE_SIZE + 1 << QByteArray(SSCARD_RESPONSE_SIZE, '\xAB')
        << QStringLiteral("AB ").repeated(SSCARD_RESPONSE_SIZE).chopped(1);
}

void TestNativePage::apduResponse()
{
    QFETCH(int, answer);
    QFETCH(QByteArray, response);
    QFETCH(QString, expectedReceived);
    FakeDriver::setAnswer("ICC_Reader_Application", answer, response);
    sendData()->setPlainText(QStringLiteral("00B0000000"));
    // An earlier response in the field shows whether the new one replaces it or is added to it.
    receiveData()->setPlainText(QStringLiteral("前一个响应"));

    click("btn_native_APDU");

    QCOMPARE(receiveData()->toPlainText(), expectedReceived);
    QCOMPARE(loggedText(), QStringLiteral("<stamp>发送APDU成功.\n"));
}

void TestNativePage::apduFailure_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("expectedReport");

    QTest::newRow("exchange answers 0")
        << QStringLiteral("00A4") << 0 << QStringLiteral("发送APDU失败.status:[0]");
    QTest::newRow("exchange answers -5")
        << QStringLiteral("00A4") << -5 << QStringLiteral("发送APDU失败.status:[-5]");
    // The driver's answer 2 would mean success, but refused data must not get that far, so the
    // report is the page's own.
    QTest::newRow("send data refused")
        << QStringLiteral("00G0") << 2 << QStringLiteral("发送数据包含无效字符.");
}

void TestNativePage::apduFailure()
{
    QFETCH(QString, typed);
    QFETCH(int, answer);
    QFETCH(QString, expectedReport);
    // Bytes in the buffer after a failure are no response.
    FakeDriver::setAnswer("ICC_Reader_Application", answer, QByteArray::fromHex("6A82"));
    sendData()->setPlainText(typed);
    receiveData()->setPlainText(QStringLiteral("前一个响应"));

    click("btn_native_APDU");

    // The earlier response has to go on a failure and on refused data alike, or it could be taken
    // for the answer to this command.
    QCOMPARE(receiveData()->toPlainText(), QString());
    QCOMPARE(loggedText(), QStringLiteral("<stamp>") + expectedReport + QLatin1Char('\n'));
}

QTEST_MAIN(TestNativePage)
#include "tst_nativepage.moc"
