// The command lines of the programs: the forms in which sscard-check takes
// its options' values, and the manual pages help2man makes of each
// program's --help.
#include "options.h"

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <string>
#include <vector>

namespace {

// One field of what the command line asked for, as text; "status" and
// "message" tell a command line that asks for no run.
QString field(const sscard::check::Parsed &parsed, const QString &name)
{
    // Status and message are answered first because a command line that asks for no run carries no
    // options. A row that expects a refusal therefore gets past the test for options below.
    if (name == "status")
        return QString::number(parsed.exitStatus);
    // Only the first line of the message is compared, so a row need not repeat whatever follows
    // it.
    if (name == "message")
        return QString::fromStdString(parsed.message).section('\n', 0, 0);
    // Returning the parser's own message here keeps the empty options from being dereferenced, and
    // the failed comparison then shows why the line was refused.
    if (!parsed.options)
        return "no run: " + QString::fromStdString(parsed.message);
    const sscard::check::Options &options = *parsed.options;
    if (name == "timeout")
        return QString::number(options.timeout.count());
    if (name == "deadline")
        return QString::number(options.deadline.count());
    // Two numbers are given, the general limit and the one that holds for iReadCard. With --max-ms
    // 200 and --max-ms iReadCard=800 the text is "200 800", which shows that the function's own
    // limit wins over the general one.
    if (name == "max-ms")
        return QString::number(options.maxMs) + " " +
               QString::number(options.maxMsFor("iReadCard"));
    if (name == "only") {
        QStringList groups;
        for (const std::string &group : options.only)
            groups << QString::fromStdString(group);
        return groups.join(',');
    }
    if (name == "check-info")
        return QString::fromStdString(options.checkInfo);
    // The arguments are joined by single spaces without quoting, so a row's expected text reads as
    // the command line itself.
    if (name == "arguments") {
        QStringList arguments;
        for (const std::string &argument : options.arguments)
            arguments << QString::fromStdString(argument);
        return arguments.join(' ');
    }
    if (name == "library")
        return QString::fromStdString(options.library);
    // A misspelled field name in a row gives this text, which no row expects, so the row fails
    // instead of passing unnoticed.
    return "no field " + name;
}

// Roff as the reader of the page sees it: no font changes, no escapes.
QString plain(QString roff)
{
    roff.remove(QRegularExpression(R"(\\f[BRIP])"));
    roff.remove("\\&");
    roff.replace("\\-", "-");
    roff.replace("\\(dq", "\"");
    roff.replace("\\(aq", "'");
    // The escaped backslash has to come last. Were it replaced first, the roff text \e- would
    // become \-, which the hyphen rule would then shorten to a bare hyphen, losing the backslash.
    roff.replace("\\e", "\\");
    return roff;
}

} // namespace

// Both tests are driven by tables: Qt runs valueForms and manPage once for each row that the
// function of the same name ending in _data adds.
class CheckOptionsTest : public QObject
{
    Q_OBJECT

private slots:
    void valueForms_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // The option is given in seconds and kept in milliseconds, so 2.5 reads back as 2500.
        QTest::newRow("value after =") << QStringList{"--timeout=2.5"} << "timeout"
                                       << "2500";
        QTest::newRow("name shortened") << QStringList{"--time", "2.5"} << "timeout"
                                        << "2500";
        // An option that needs a value takes the next argument whatever it looks like, so --only
        // becomes the library's name here and selects no groups.
        QTest::newRow("value that looks like an option")
            << QStringList{"--library", "--only"} << "library"
            << "--only";
        QTest::newRow("ambiguous shortening") << QStringList{"--j", "report"} << "message"
                                              << "sscard-check: unknown option '--j'";
        QTest::newRow("value given to a flag") << QStringList{"--pin-pad=yes"} << "message"
                                               << "sscard-check: unknown option '--pin-pad=yes'";
        QTest::newRow("a default and one function")
            << QStringList{"--max-ms", "200", "--max-ms", "iReadCard=800"} << "max-ms"
            << "200 800";
        // The groups of repeated options are merged: reader, then direct and reader again, give
        // each name once, in sorted order and not in the order typed.
        QTest::newRow("groups from two options")
            << QStringList{"--only", "reader", "--only", "direct,reader"} << "only"
            << "direct,reader";
        // The soak's length is added to the deadline: 10 s and 90 s make 100 s, or 100000 ms.
        QTest::newRow("deadline grown by the soak")
            << QStringList{"--deadline", "10", "--duration", "90"} << "deadline"
            << "100000";
        // With --interactive the 10 s deadline reads back as 250 s, so 240 s are added for the
        // person.
        QTest::newRow("deadline grown by the person's waits")
            << QStringList{"--interactive", "--deadline", "10"} << "deadline"
            << "250000";
        // Masking keeps the shape: digits become 9, letters become A and the bars stay, so
        // 320200D156 turns into 999999A999. Both the joined and the separate form of the value
        // must be covered.
        QTest::newRow("check information masked in the report's command line")
            << QStringList{"--check-info=320200D156|X|", "--check-info", "31|Y|"} << "arguments"
            << "--check-info=999999A999|A| --check-info 99|A|";
        // The value of --json also holds a bar but stays as typed, since masking goes by the
        // option and not by the look of the value.
        QTest::newRow("check information masked however its name is spelled")
            << QStringList{"--check-i", "320200D156|X|", "--check-inf=31|Y|", "--json", "a|b"}
            << "arguments"
            << "--check-i 999999A999|A| --check-inf=99|A| --json a|b";
        QTest::newRow("check information shown when asked")
            << QStringList{"--check-i", "320|X|", "--show-cardholder-data"} << "arguments"
            << "--check-i 320|X| --show-cardholder-data";
        QTest::newRow("check information kept")
            << QStringList{"--check-info=320|X|"} << "check-info"
            << "320|X|";
        // Arguments are taken from left to right. Help is met first here, so the unknown --fast
        // after it does no harm; the next row turns the two round and gets 64.
        QTest::newRow("help ends the command line") << QStringList{"--help", "--fast"} << "status"
                                                    << "0";
        QTest::newRow("a fault before help") << QStringList{"--fast", "--help"} << "status"
                                             << "64";
        QTest::newRow("argument after --") << QStringList{"--", "--help"} << "message"
                                           << "sscard-check: unexpected argument '--help'";
    }

    void valueForms()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        std::vector<std::string> texts{"sscard-check"};
        for (const QString &argument : arguments)
            texts.push_back(argument.toStdString());
        // The pointers lead into the strings of texts, so that vector must be complete before this
        // one is filled: a later push_back could move the strings and leave the pointers dangling.
        std::vector<char *> argv;
        for (std::string &text : texts)
            argv.push_back(text.data());
        // As in main, argv ends with a null pointer that the count does not include, which is why
        // the count is taken from texts and not from argv.
        argv.push_back(nullptr);
        const sscard::check::Parsed parsed =
            sscard::check::parseCommandLine(static_cast<int>(texts.size()), argv.data());
        QCOMPARE(field(parsed, name), expected);
    }

    void manPage_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("page");
        QTest::newRow("sscard-check") << SSCARD_CHECK_PROGRAM << MAN_FOLDER "/sscard-check.1.gz";
        QTest::newRow("sscard-spy") << SSCARD_SPY_PROGRAM << MAN_FOLDER "/sscard-spy.1.gz";
        QTest::newRow("sscard-bench") << SSCARD_BENCH_PROGRAM << MAN_FOLDER "/sscard-bench.1.gz";
    }

    // Every option --help lists stands in the manual page as an option of
    // its own: alone on the line after .TP, its description's first line
    // below it, not run into the option.
    void manPage()
    {
        QFETCH(QString, program);
        QFETCH(QString, page);
        QProcess help;
        help.start(program, {"--help"});
        QVERIFY(help.waitForFinished(10000));
        QCOMPARE(help.exitCode(), 0);
        const QStringList helpLines = QString::fromUtf8(help.readAllStandardOutput()).split('\n');
        QProcess unpack;
        unpack.start("gzip", {"-dc", page});
        QVERIFY(unpack.waitForFinished(10000));
        QCOMPARE(unpack.exitCode(), 0);
        const QString manual = plain(QString::fromUtf8(unpack.readAllStandardOutput()));

        const int options = helpLines.indexOf("Options:");
        QVERIFY(options >= 0);
        int listed = 0;
        // The list of options ends at the first empty line, so later sections of the help are not
        // searched for options.
        for (int i = options + 1; i < helpLines.size() && !helpLines[i].isEmpty(); ++i) {
            if (!helpLines[i].startsWith("  -"))
                continue;
            // Single spaces belong to the option and its value, while two or more begin the
            // description. A line such as "  --json FILE  some text" gives "--json FILE" and "some
            // text".
            static const QRegularExpression item(R"(^  (-\S+(?: \S+)*)  +(\S.*)$)");
            const QRegularExpressionMatch match = item.match(helpLines[i]);
            QVERIFY2(match.hasMatch(),
                     qPrintable("no two spaces between option and description: " + helpLines[i]));
            ++listed;
            // The newline at the end counts too: the page must break the description where the
            // help does, or the entry is not found.
            const QString entry = ".TP\n" + match.captured(1) + "\n" + match.captured(2) + "\n";
            QVERIFY2(manual.contains(entry), qPrintable(page + " lacks\n" + entry));
        }
        // Without a least count, a help text whose items the loop skipped would pass with nothing
        // compared.
        QVERIFY(listed >= 3);
    }
};

QTEST_GUILESS_MAIN(CheckOptionsTest)
#include "tst_check_options.moc"
