// The option table: both spellings of a command line read from it, and
// the options part of --help laid out from it.
#include "optiontable.h"

#include <QtTest>

#include <string>
#include <vector>

using namespace sscard::kit;

namespace {

// A command line as main() is given it.
class CommandLine
{
public:
    explicit CommandLine(const QStringList &arguments)
    {
        texts_.push_back("program");
        for (const QString &argument : arguments)
            texts_.push_back(argument.toStdString());
        for (std::string &text : texts_)
            pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(texts_.size()); }
    char **argv() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char *> pointers_;
};

// What reading a command line took and where it stopped, as one line.
QString readWith(OptionSpelling spelling, const QStringList &arguments)
{
    QStringList taken;
    const auto record = [&taken](const char *name) {
        return [&taken, name](const std::string &value) {
            taken << QString(name) + (value.empty() ? "" : "=" + QString::fromStdString(value));
            return std::string();
        };
    };
    const OptionTable table = {
        {"--name", "NAME", "a name", record("--name")},
        {"--flag", "", "a flag", record("--flag")},
        {"-o", "FILE", "a file", record("-o")},
        {"--picky", "WORD", "refuses 'bad'",
         [&taken](const std::string &value) {
             taken << "--picky=" + QString::fromStdString(value);
             return value == "bad" ? std::string("--picky: not 'bad'") : std::string();
         }},
        {"--stop", "", "ends the options", record("--stop"), true},
        {"-s", "", "", record("-s"), true},
    };
    CommandLine line(arguments);
    const OptionsRead read = readOptions(table, line.argc(), line.argv(), spelling);
    static const char *const faults[] = {"none", "unknown", "needs a value", "refused"};
    QString result = taken.join(' ') + " | ";
    result += read.fault == OptionsRead::Fault::None
                  ? "next " + QString::number(read.next) + (read.ended ? ", ended" : "")
                  : QString(faults[static_cast<int>(read.fault)]) + " " +
                        QString::fromStdString(read.argument);
    if (!read.refusal.empty())
        result += ": " + QString::fromStdString(read.refusal);
    return result;
}

} // namespace

Q_DECLARE_METATYPE(OptionSpelling)

class KitOptionTableTest : public QObject
{
    Q_OBJECT

private slots:
    void spellings_data()
    {
        QTest::addColumn<OptionSpelling>("spelling");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        const OptionSpelling Long = OptionSpelling::Long;
        const OptionSpelling Exact = OptionSpelling::Exact;
        QTest::newRow("long: value after a space")
            << Long << QStringList{"--name", "x", "--flag"} << "--name=x --flag | next 4";
        QTest::newRow("long: value after =")
            << Long << QStringList{"--name=x"} << "--name=x | next 2";
        QTest::newRow("long: name shortened")
            << Long << QStringList{"--na", "x"} << "--name=x | next 3";
        QTest::newRow("long: value that looks like an option")
            << Long << QStringList{"--name", "--flag"} << "--name=--flag | next 3";
        QTest::newRow("long: no value")
            << Long << QStringList{"--flag", "--name"} << "--flag | needs a value --name";
        QTest::newRow("long: value given to a flag")
            << Long << QStringList{"--flag=1"} << " | unknown --flag=1";
        QTest::newRow("long: unknown")
            << Long << QStringList{"--fast", "--flag"} << " | unknown --fast";
        QTest::newRow("long: refused") << Long << QStringList{"--picky", "bad", "--flag"}
                                       << "--picky=bad | refused --picky: --picky: not 'bad'";
        QTest::newRow("long: an option that ends")
            << Long << QStringList{"--stop", "--fast"} << "--stop | next 2, ended";
        QTest::newRow("long: -- ends") << Long << QStringList{"--", "--flag"} << " | next 2";
        QTest::newRow("long: first argument ends")
            << Long << QStringList{"command", "--flag"} << " | next 1";
        QTest::newRow("exact: value after a space")
            << Exact << QStringList{"-o", "f", "command", "--flag"} << "-o=f | next 3";
        QTest::newRow("exact: value that looks like an option")
            << Exact << QStringList{"--name", "--flag", "command"} << "--name=--flag | next 3";
        QTest::newRow("exact: name shortened")
            << Exact << QStringList{"--na", "x"} << " | unknown --na";
        QTest::newRow("exact: value after =")
            << Exact << QStringList{"--name=x"} << " | unknown --name=x";
        QTest::newRow("exact: a lone dash")
            << Exact << QStringList{"-", "command"} << " | unknown -";
        QTest::newRow("exact: no value") << Exact << QStringList{"-o"} << " | needs a value -o";
        QTest::newRow("exact: refused") << Exact << QStringList{"--picky", "bad"}
                                        << "--picky=bad | refused --picky: --picky: not 'bad'";
        QTest::newRow("exact: an option left out of --help, that ends")
            << Exact << QStringList{"-s", "--fast"} << "-s | next 2, ended";
        QTest::newRow("exact: -- ends")
            << Exact << QStringList{"--flag", "--", "-o"} << "--flag | next 3";
    }

    void spellings()
    {
        QFETCH(OptionSpelling, spelling);
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QCOMPARE(readWith(spelling, arguments), expected);
    }

    // Where the value of a cardholder-data option stands, for the command
    // line to be shown masked.
    void cardholderValues_data()
    {
        QTest::addColumn<OptionSpelling>("spelling");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("long: after a space, after =, shortened")
            << OptionSpelling::Long
            << QStringList{"--secret", "a", "--flag", "--secret=b", "--sec", "c", "--flag"}
            << "2:0 4:9 6:0";
        QTest::newRow("long: shortened, after =")
            << OptionSpelling::Long << QStringList{"--sec=d"} << "1:6";
        QTest::newRow("exact: after a space")
            << OptionSpelling::Exact << QStringList{"--flag", "--secret", "a", "command"} << "3:0";
        QTest::newRow("none") << OptionSpelling::Exact << QStringList{"--flag", "command"} << "";
    }

    void cardholderValues()
    {
        QFETCH(OptionSpelling, spelling);
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        const auto accept = [](const std::string &) { return std::string(); };
        const OptionTable table = {
            {"--secret", "TEXT", "the cardholder's", accept, false, true},
            {"--flag", "", "a flag", accept},
        };
        CommandLine line(arguments);
        const OptionsRead read = readOptions(table, line.argc(), line.argv(), spelling);
        QCOMPARE(read.fault, OptionsRead::Fault::None);
        QStringList places;
        for (const OptionsRead::Place &place : read.cardholderValues)
            places << QString::number(place.argument) + ":" + QString::number(place.offset);
        QCOMPARE(places.join(' '), expected);
    }

    // Descriptions start in the column, at least two spaces after their
    // label, and their further lines in the same column.
    void layout_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("help");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("expected");
        QTest::newRow("short label") << "--a"
                                     << "x" << 10 << "  --a     x\n";
        QTest::newRow("label filling the column but two") << "--abcdef"
                                                          << "x" << 12 << "  --abcdef  x\n";
        QTest::newRow("label one short of that") << "--abcdefg"
                                                 << "x" << 12 << "  --abcdefg  x\n";
        QTest::newRow("label past the column") << "--longer-name"
                                               << "x\ny" << 10
                                               << "  --longer-name  x\n"
                                                  "          y\n";
    }

    void layout()
    {
        QFETCH(QString, label);
        QFETCH(QString, help);
        QFETCH(int, column);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(describeItems({{label.toStdString(), help.toStdString()}},
                                                      static_cast<std::size_t>(column))),
                 expected);
    }

    // An option is shown with its value's placeholder; one without help
    // (a second spelling) is not shown.
    void options()
    {
        const OptionTable table = {
            {"--help", "", "show this help", {}},
            {"-h", "", "", {}},
            {"--target", "LIB", "forward to LIB\ninstead", {}},
        };
        QCOMPARE(QString::fromStdString(describeOptions(table, 16)),
                 QString("  --help        show this help\n"
                         "  --target LIB  forward to LIB\n"
                         "                instead\n"));
    }
};

QTEST_GUILESS_MAIN(KitOptionTableTest)
#include "tst_kit_optiontable.moc"
