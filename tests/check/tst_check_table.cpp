// The checker's table: every dependency names a check that runs before it,
// and a table whose dependencies do not hold is told, fault by fault.
#include "checks.h"

#include <QtTest>

#include <algorithm>

using namespace sscard::check;

namespace {

// Builds a check from one key, cut at its first slash: "reader/open AUTO" becomes group "reader"
// and name "open AUTO". The key must hold a slash; without one, find gives npos, slash + 1 wraps
// to 0, and group and name both become the whole key. No work is set, so such a row suits only
// functions that inspect a check without running it.
Check row(const std::string &key, std::vector<std::string> dependsOn = {})
{
    const std::size_t slash = key.find('/');
    return {.group = key.substr(0, slash), .name = key.substr(slash + 1), .dependsOn = dependsOn};
}

// Keeps the order and number of the problems, so a comparison with the result fails on an extra,
// missing or reordered message too.
QStringList problemsOf(const std::vector<Check> &table)
{
    QStringList problems;
    for (const std::string &problem : dependencyProblems(table))
        problems << QString::fromStdString(problem);
    return problems;
}

} // namespace

// Lets addColumn and QFETCH carry these types through QVariant; the macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<Check>)
Q_DECLARE_METATYPE(Permission)

class CheckTableTest : public QObject
{
    Q_OBJECT

private slots:
    void theTableHolds()
    {
        const std::vector<Check> &table = checks();
        QVERIFY(!table.empty());
        QCOMPARE(problemsOf(table), QStringList());
        // Every dependency is met by a check of the table, not by chance.
        std::size_t dependencies = 0;
        for (const Check &check : table) {
            QVERIFY2(check.work, check.key().c_str());
            // This looks only for presence anywhere in the table, by exact key; that the
            // dependency also comes earlier is left to problemsOf above.
            for (const std::string &dependency : check.dependsOn) {
                ++dependencies;
                QVERIFY2(std::any_of(table.begin(), table.end(),
                                     [&](const Check &other) { return other.key() == dependency; }),
                         dependency.c_str());
            }
        }
        // Without a single dependency the inner loop would never run and the test would pass
        // having compared nothing.
        QVERIFY(dependencies > 0);
    }

    // The groups run in their order, the checks others build on first.
    void theTableRunsInGroupOrder()
    {
        const std::vector<Check> &table = checks();
        // Gives the position of the group's first check. The iterators are random access, so <
        // compares places in the table; a group without checks gives end(), which is less than no
        // other position and so fails as the left operand.
        const auto first = [&](const std::string &group) {
            return std::find_if(table.begin(), table.end(),
                                [&](const Check &check) { return check.group == group; });
        };
        QVERIFY(first("reader") < first("direct"));
        QVERIFY(first("direct") < first("answers"));
        QVERIFY(first("answers") < first("chains"));
        QVERIFY(first("changes") < first("timing"));
    }

    void faults_data()
    {
        QTest::addColumn<std::vector<Check>>("table");
        QTest::addColumn<QStringList>("problems");
        QTest::newRow("sound") << std::vector<Check>{row("reader/open AUTO"),
                                                     row("reader/close", {"reader/open AUTO"})}
                               << QStringList();
        QTest::newRow("a typo") << std::vector<Check>{row("reader/open AUTO"),
                                                      row("reader/close", {"reader/open AUT"})}
                                << QStringList{
                                       "reader/close needs reader/open AUT, which is no check"};
        // The same two rows as in "sound", swapped: the key exists, so the message differs from
        // the one for a typo.
        QTest::newRow("a dependency that runs after it")
            << std::vector<Check>{row("reader/close", {"reader/open AUTO"}),
                                  row("reader/open AUTO")}
            << QStringList{"reader/close needs reader/open AUTO, which does not run before it"};
        // A check does not come before itself, so this gets the ordering message rather than one
        // of its own.
        QTest::newRow("itself") << std::vector<Check>{row("reader/close", {"reader/close"})}
                                << QStringList{
                                       "reader/close needs reader/close, which does not run "
                                       "before it"};
        // Two rows share the key, yet one problem is expected, not one for each row.
        QTest::newRow("one name twice")
            << std::vector<Check>{row("direct/read card"), row("direct/read card")}
            << QStringList{"direct/read card: two checks of this name"};
        QTest::newRow("no such group")
            << std::vector<Check>{row("raeder/open AUTO")}
            << QStringList{"raeder/open AUTO: the group raeder is no group of checks"};
    }

    void faults()
    {
        QFETCH(std::vector<Check>, table);
        QFETCH(QStringList, problems);
        QCOMPARE(problemsOf(table), problems);
    }

    void permissions_data()
    {
        QTest::addColumn<Permission>("needs");
        QTest::addColumn<bool>("allowChanges");
        QTest::addColumn<bool>("pinPad");
        QTest::addColumn<int>("durationMs");
        QTest::addColumn<int>("threads");
        QTest::addColumn<QString>("withheld");
        const QString changes = "alters the card: needs --allow-changes";
        const QString pinPad = "waits for a person at the PIN pad: needs --pin-pad";
        QTest::newRow("read only") << Permission::None << false << false << 0 << 0 << QString();
        QTest::newRow("changes withheld")
            << Permission::Changes << false << true << 0 << 0 << changes;
        QTest::newRow("changes allowed")
            << Permission::Changes << true << false << 0 << 0 << QString();
        // A PIN pad check needs both permissions. With --pin-pad alone the missing --allow-changes
        // is what gets told.
        QTest::newRow("PIN pad without changes")
            << Permission::PinPad << false << true << 0 << 0 << changes;
        QTest::newRow("PIN pad withheld")
            << Permission::PinPad << true << false << 0 << 0 << pinPad;
        QTest::newRow("PIN pad allowed")
            << Permission::PinPad << true << true << 0 << 0 << QString();
        // Every other option is granted here, and none makes up for the missing duration; the next
        // row grants the duration alone, and that is enough.
        QTest::newRow("soak withheld") << Permission::Duration << true << true << 0 << 4
                                       << QString("not run: needs --duration");
        QTest::newRow("soak run") << Permission::Duration << false << false << 1000 << 0
                                  << QString();
        QTest::newRow("threads withheld") << Permission::Threads << true << true << 1000 << 0
                                          << QString("not run: needs --threads");
        QTest::newRow("threads run")
            << Permission::Threads << false << false << 0 << 4 << QString();
    }

    void permissions()
    {
        QFETCH(Permission, needs);
        QFETCH(bool, allowChanges);
        QFETCH(bool, pinPad);
        QFETCH(int, durationMs);
        QFETCH(int, threads);
        QFETCH(QString, withheld);
        Options options;
        options.allowChanges = allowChanges;
        options.pinPad = pinPad;
        // Zero stands for an option not given, for the duration as for the threads.
        options.duration = std::chrono::milliseconds(durationMs);
        options.threads = threads;
        Check check = row("changes/debit");
        check.needs = needs;
        // An empty text means the check may run; QString() in the rows equals it, as QString's ==
        // does not tell null from empty.
        QCOMPARE(QString::fromStdString(withheldBy(check, options)), withheld);
    }
};

// No application object is needed: the tests only inspect tables and options, and no check's work
// is called.
QTEST_APPLESS_MAIN(CheckTableTest)
#include "tst_check_table.moc"
