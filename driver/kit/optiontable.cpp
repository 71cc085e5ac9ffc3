#include "optiontable.h"

#include <getopt.h>

#include <string_view>

namespace sscard::kit {

namespace {

// getopt_long's own answer for an option given its index in the table.
constexpr int kFirstIndex = 256;

OptionsRead readLong(const OptionTable &table, int argc, char **argv)
{
    std::vector<option> longOptions;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (std::string_view(table[i].name).substr(0, 2) == "--")
            longOptions.push_back({table[i].name.c_str() + 2,
                                   table[i].value.empty() ? no_argument : required_argument,
                                   nullptr, kFirstIndex + static_cast<int>(i)});
    longOptions.push_back({nullptr, 0, nullptr, 0});
    OptionsRead read;
    optind = 1;
    opterr = 0;
    for (;;) {
        const int previous = optind;
        // '+': no reordering, so argv[previous] is the option just read; ':'
        // tells a missing value (':') from an unknown option ('?').
        const int found = getopt_long(argc, argv, "+:", longOptions.data(), nullptr);
        if (found == -1)
            break;
        if (found < kFirstIndex) {
            read.fault =
                found == ':' ? OptionsRead::Fault::NeedsValue : OptionsRead::Fault::Unknown;
            read.argument = argv[previous];
            return read;
        }
        const Option &taken = table[static_cast<std::size_t>(found - kFirstIndex)];
        if (taken.cardholderData && optarg != nullptr) {
            // The value is the next argument, or follows the '=' of this one.
            if (optarg == argv[optind - 1])
                read.cardholderValues.push_back({optind - 1, 0});
            else
                read.cardholderValues.push_back(
                    {previous, static_cast<std::size_t>(optarg - argv[previous])});
        }
        read.refusal = taken.take(optarg != nullptr ? optarg : "");
        if (!read.refusal.empty()) {
            read.fault = OptionsRead::Fault::Refused;
            read.argument = argv[previous];
            return read;
        }
        if (taken.ends) {
            read.ended = true;
            break;
        }
    }
    read.next = optind;
    return read;
}

OptionsRead readExact(const OptionTable &table, int argc, char **argv)
{
    OptionsRead read;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument.empty() || argument.front() != '-')
            break;
        const Option *taken = nullptr;
        for (const Option &option : table)
            if (option.name == argument)
                taken = &option;
        read.argument = argument;
        if (taken == nullptr) {
            read.fault = OptionsRead::Fault::Unknown;
            return read;
        }
        std::string value;
        if (!taken->value.empty()) {
            if (i + 1 >= argc) {
                read.fault = OptionsRead::Fault::NeedsValue;
                return read;
            }
            value = argv[++i];
            if (taken->cardholderData)
                read.cardholderValues.push_back({i, 0});
        }
        read.refusal = taken->take(value);
        if (!read.refusal.empty()) {
            read.fault = OptionsRead::Fault::Refused;
            return read;
        }
        if (taken->ends) {
            read.ended = true;
            ++i;
            break;
        }
    }
    read.argument.clear();
    read.next = i;
    return read;
}

} // namespace

OptionsRead readOptions(const OptionTable &table, int argc, char **argv, OptionSpelling spelling)
{
    return spelling == OptionSpelling::Long ? readLong(table, argc, argv)
                                            : readExact(table, argc, argv);
}

std::string describeItems(const std::vector<HelpItem> &items, std::size_t column)
{
    std::string text;
    for (const HelpItem &item : items) {
        std::string line = "  " + item.label;
        line.append(line.size() + 2 <= column ? column - line.size() : 2, ' ');
        text += line;
        std::string_view help = item.help;
        for (bool first = true; !help.empty(); first = false) {
            const std::size_t end = help.find('\n');
            if (!first)
                text.append(column, ' ');
            text += help.substr(0, end);
            text += '\n';
            help.remove_prefix(end == std::string_view::npos ? help.size() : end + 1);
        }
    }
    return text;
}

std::string describeOptions(const OptionTable &table, std::size_t column)
{
    std::vector<HelpItem> items;
    for (const Option &option : table)
        if (!option.help.empty())
            items.push_back(
                {option.name + (option.value.empty() ? "" : " " + option.value), option.help});
    return describeItems(items, column);
}

} // namespace sscard::kit
