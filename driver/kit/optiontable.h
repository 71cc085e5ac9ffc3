// A program's command line as one table: each option's spelling, the value
// it takes, its line in --help and what taking it does.  The parsing, the
// options part of --help and so the manual page help2man makes of it all
// follow from the table.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sscard::kit {

struct Option
{
    // As typed: "--library", "-o".
    std::string name;
    // The value's placeholder in --help ("PATH"); empty: the option takes none.
    std::string value;
    // The description, broken into lines as --help shows them; empty: the
    // option is accepted but not shown (a second spelling).
    std::string help;
    // Takes the option with its value ("" for one without); returns why the
    // value is refused, or "" when it is taken.
    std::function<std::string(const std::string &value)> take;
    // Nothing after it is read (--help, --version).
    bool ends = false;
    // Its value is the cardholder's, to be masked wherever the command line
    // is shown.
    bool cardholderData = false;
};

using OptionTable = std::vector<Option>;

// How the options are spelled on the command line.
enum class OptionSpelling {
    // As getopt_long reads long options: "--name value" or "--name=value",
    // a name shortened while it is unambiguous, "--" ends the options.
    Long,
    // Each name exactly as in the table, its value the next argument; "--"
    // or the first argument that does not start with '-' ends the options.
    Exact,
};

struct OptionsRead
{
    enum class Fault { None, Unknown, NeedsValue, Refused };
    Fault fault = Fault::None;
    // The argument at fault, as typed.
    std::string argument;
    // Why the option's value was refused (Fault::Refused).
    std::string refusal;
    // The first argument after the options.
    int next = 0;
    // An option that ends the command line was taken.
    bool ended = false;
    // Where the values of the cardholder-data options stand, however the
    // option was spelled: the argument, and where in it the value starts
    // (after "--name=", or 0).
    struct Place
    {
        int argument;
        std::size_t offset;
    };
    std::vector<Place> cardholderValues;
};

// Reads the options from argv[1] on, taking each as it comes; stops at the
// first fault.  The long spelling goes through getopt_long, whose state is
// the process's: one thread reads a command line at a time.
OptionsRead readOptions(const OptionTable &table, int argc, char **argv, OptionSpelling spelling);

// A part of --help that lists items (options, environment variables), each
// with its description.
struct HelpItem
{
    std::string label;
    // Broken into lines as --help shows them.
    std::string help;
};

// Each label indented by two, its description from the given column on, at
// least two spaces after the label (so that help2man tells the one from the
// other), the description's further lines in the same column.
std::string describeItems(const std::vector<HelpItem> &items, std::size_t column);

// The options part of --help: each shown option with its value's
// placeholder, as describeItems lays them out.
std::string describeOptions(const OptionTable &table, std::size_t column);

} // namespace sscard::kit
