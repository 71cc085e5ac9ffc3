#include "recordwriter.h"

#include "signals.h"

#include <algorithm>
#include <charconv>

namespace sscard::kit {

namespace {

void appendText(std::string &out, const Value &value)
{
    if (value.type == Value::Type::Text) {
        out += '"';
        out += value.text;
        out += '"';
    } else {
        out += value.text;
    }
}

// A JSON string's content: '"', '\\' and control characters escaped.
void appendJsonEscaped(std::string &out, std::string_view text)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::size_t plain = 0; // the start of the run of bytes that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte != '"' && byte != '\\' && byte >= 0x20)
            continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        if (byte >= 0x20) {
            out += '\\';
            out += text[i];
        } else {
            out += "\\u00";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0F];
        }
    }
    out.append(text, plain, text.size() - plain);
}

// A recorded value holds quotable() text or plain hexadecimal, so that its
// JSON form is its text escaped once more.
void appendJson(std::string &out, const Value &value)
{
    if (value.type == Value::Type::Number) {
        out += value.text;
        return;
    }
    out += '"';
    appendJsonEscaped(out, value.text);
    out += '"';
}

void appendNumber(std::string &out, long long number)
{
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

// Built in one string: a call's head is made at every call.
std::string stamp(const RecordForm &form, std::chrono::system_clock::time_point time, long thread)
{
    std::string stamp;
    if (form.diffable)
        return stamp;
    stamp.reserve(56);
    if (form.json) {
        stamp += "\"time\":\"";
        appendTimeStamp(stamp, time);
        stamp += "\",\"thread\":";
        appendNumber(stamp, thread);
        stamp += ',';
        return stamp;
    }
    appendTimeStamp(stamp, time);
    stamp += " [";
    appendNumber(stamp, thread);
    stamp += "] ";
    return stamp;
}

// The nearest-rank percentile of sorted values.
long long percentile(std::span<const long long> sorted, int percent)
{
    const std::size_t rank = (sorted.size() * std::size_t(percent) + 99) / 100;
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

} // namespace

CallHead callHead(const RecordForm &form, const Record &record)
{
    CallHead head{stamp(form, record.time, record.thread), std::string(record.function), {}};
    std::string &arguments = head.arguments;
    if (form.json) {
        arguments += '{';
        for (std::size_t i = 0; i < record.arguments.size(); ++i) {
            if (i > 0)
                arguments += ',';
            arguments += '"';
            arguments += record.arguments[i].name;
            arguments += "\":";
            appendJson(arguments, record.arguments[i].value);
        }
        arguments += '}';
        return head;
    }
    for (std::size_t i = 0; i < record.arguments.size(); ++i) {
        if (i > 0)
            arguments += ", ";
        arguments += record.arguments[i].name;
        arguments += '=';
        appendText(arguments, record.arguments[i].value);
    }
    return head;
}

void appendStartLine(std::string &line, const RecordForm &form, const CallHead &head)
{
    if (form.json) {
        line += '{';
        line += head.stamp;
        line += "\"calling\":\"";
        line += head.function;
        line += "\",\"arguments\":";
        line += head.arguments;
        line += "}\n";
        return;
    }
    line += head.stamp;
    line += "→ ";
    line += head.function;
    line += '(';
    line += head.arguments;
    line += ")\n";
}

void appendCallLine(std::string &line, const RecordForm &form, const CallHead &head,
                    const Record &record)
{
    if (form.json) {
        line += '{';
        line += head.stamp;
        line += "\"function\":\"";
        line += head.function;
        line += "\",\"arguments\":";
        line += head.arguments;
        line += ",\"status\":";
        appendNumber(line, record.status);
        if (record.answer) {
            line += ",\"answer\":";
            appendJson(line, *record.answer);
        }
        if (record.microseconds && !form.diffable) {
            line += ",\"microseconds\":";
            appendNumber(line, *record.microseconds);
        }
        if (!record.notes.empty()) {
            line += ",\"notes\":[";
            for (std::size_t i = 0; i < record.notes.size(); ++i) {
                if (i > 0)
                    line += ',';
                line += '"';
                appendJsonEscaped(line, record.notes[i]);
                line += '"';
            }
            line += ']';
        }
        line += "}\n";
        return;
    }
    line += head.stamp;
    line += head.function;
    line += '(';
    line += head.arguments;
    line += ") -> ";
    appendNumber(line, record.status);
    if (record.answer) {
        line += ": ";
        appendText(line, *record.answer);
    }
    if (record.microseconds && !form.diffable) {
        line += " (";
        appendNumber(line, *record.microseconds);
        line += " us)";
    }
    for (const std::string &note : record.notes) {
        line += " [note: ";
        line += note;
        line += ']';
    }
    line += '\n';
}

void appendCutShortLine(SafeText &line, const RecordForm &form, const CallHead &head,
                        const CutShort &cut)
{
    if (form.json) {
        line.add('{');
        line.add(head.stamp);
        line.add("\"function\":\"");
        line.add(head.function);
        line.add("\",\"arguments\":");
        line.add(head.arguments);
        line.add(",\"ended\":\"");
    } else {
        line.add(head.stamp);
        line.add(head.function);
        line.add('(');
        line.add(head.arguments);
        line.add(") -> ");
    }
    if (cut.signal != 0 && isFatalSignal(cut.signal) && cut.struck) {
        line.add("crashed: ");
        line.add(signalName(cut.signal));
    } else {
        line.add("did not return: ");
        if (cut.signal != 0) {
            line.add("ended by ");
            line.add(signalName(cut.signal));
        } else {
            line.add(cut.fate);
        }
        if (!form.diffable) {
            const std::int64_t tenths = cut.nanoseconds / 100000000;
            line.add(" after ");
            line.addNumber(tenths / 10);
            line.add('.');
            line.addNumber(tenths % 10);
            line.add(" s");
        }
    }
    line.add(form.json ? "\"}\n" : "\n");
}

std::string toolLine(const RecordForm &form, std::chrono::system_clock::time_point time,
                     long thread, std::string_view text)
{
    const std::string shown = quotable(text, text.size());
    const std::string head = stamp(form, time, thread);
    if (!form.json)
        return head + "sscard-spy: " + shown + "\n";
    std::string line = "{" + head + "\"spy\":\"";
    appendJsonEscaped(line, shown);
    return line + "\"}\n";
}

void appendSummary(SafeText &out, const RecordForm &form, std::span<SummaryRow> rows)
{
    if (rows.empty())
        return;
    long long calls = 0;
    for (const SummaryRow &row : rows)
        calls += row.calls;
    // Slowest in total first; the diffable form keeps the contract's order,
    // which does not change from run to run.
    // An insertion sort: stable, and without the allocation of
    // std::stable_sort, which a signal handler must not make.
    if (!form.diffable)
        for (std::size_t i = 1; i < rows.size(); ++i)
            for (std::size_t j = i;
                 j > 0 && rows[j - 1].totalMicroseconds < rows[j].totalMicroseconds; --j)
                std::swap(rows[j - 1], rows[j]);

    const bool timed = !form.diffable;
    if (form.json)
        out.add("{\"summary\":[");
    else {
        out.add("sscard-spy summary: ");
        out.addNumber(calls);
        out.add(" calls\n");
        out.addLeft("function", 32);
        out.addRight("calls", 8);
        out.addRight("failures", 9);
        out.addRight("notes", 7);
        if (timed) {
            out.addRight("median us", 11);
            out.addRight("p95 us", 11);
            out.addRight("max us", 11);
            out.addRight("total us", 13);
        }
        out.add('\n');
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SummaryRow &row = rows[i];
        // Sorted in place: no allocation, and the order of the durations
        // matters to nothing else.
        std::sort(row.microseconds.begin(), row.microseconds.end());
        const bool measured = !row.microseconds.empty();
        const long long median = measured ? percentile(row.microseconds, 50) : 0;
        const long long p95 = measured ? percentile(row.microseconds, 95) : 0;
        const long long largest = measured ? row.microseconds.back() : 0;
        if (form.json) {
            if (i > 0)
                out.add(',');
            out.add("{\"function\":\"");
            out.add(row.function);
            out.add("\",\"calls\":");
            out.addNumber(row.calls);
            out.add(",\"failures\":");
            out.addNumber(row.failures);
            out.add(",\"notes\":");
            out.addNumber(row.notes);
            if (timed) {
                out.add(",\"medianMicroseconds\":");
                out.addNumber(median);
                out.add(",\"p95Microseconds\":");
                out.addNumber(p95);
                out.add(",\"maxMicroseconds\":");
                out.addNumber(largest);
                out.add(",\"totalMicroseconds\":");
                out.addNumber(row.totalMicroseconds);
            }
            out.add('}');
            continue;
        }
        out.addLeft(row.function, 32);
        out.addNumberColumn(row.calls, 8);
        out.addNumberColumn(row.failures, 9);
        out.addNumberColumn(row.notes, 7);
        if (timed) {
            out.addNumberColumn(median, 11);
            out.addNumberColumn(p95, 11);
            out.addNumberColumn(largest, 11);
            out.addNumberColumn(row.totalMicroseconds, 13);
        }
        out.add('\n');
    }
    if (form.json)
        out.add("]}\n");
}

void appendSummaryUnavailable(SafeText &out, const RecordForm &form)
{
    if (form.json)
        out.add("{\"summary\":null}\n");
    else
        out.add("sscard-spy summary: not available, the totals were being counted\n");
}

} // namespace sscard::kit
