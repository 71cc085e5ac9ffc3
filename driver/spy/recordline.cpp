#include "recordline.h"

#include "recorder.h"

#include <chrono>

namespace sscard::spy {

namespace {

using kit::Value;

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

std::string stamp(const RecordForm &form, std::chrono::system_clock::time_point time, long thread)
{
    if (form.diffable)
        return {};
    if (form.json)
        return "\"time\":\"" + kit::timeStamp(time) + "\",\"thread\":" + std::to_string(thread) +
               ",";
    return kit::timeStamp(time) + " [" + std::to_string(thread) + "] ";
}

} // namespace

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

CallHead callHead(const RecordForm &form, const kit::Record &record)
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
                    const kit::Record &record)
{
    if (form.json) {
        line += '{';
        line += head.stamp;
        line += "\"function\":\"";
        line += head.function;
        line += "\",\"arguments\":";
        line += head.arguments;
        line += ",\"status\":";
        line += std::to_string(record.status);
        if (record.answer) {
            line += ",\"answer\":";
            appendJson(line, *record.answer);
        }
        if (record.microseconds && !form.diffable) {
            line += ",\"microseconds\":";
            line += std::to_string(*record.microseconds);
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
    line += std::to_string(record.status);
    if (record.answer) {
        line += ": ";
        appendText(line, *record.answer);
    }
    if (record.microseconds && !form.diffable) {
        line += " (";
        line += std::to_string(*record.microseconds);
        line += " us)";
    }
    for (const std::string &note : record.notes) {
        line += " [note: ";
        line += note;
        line += ']';
    }
    line += '\n';
}

std::string spyLine(const RecordForm &form, const std::string &text)
{
    const std::string shown = kit::quotable(text, text.size());
    const std::string head = stamp(form, std::chrono::system_clock::now(), Recorder::thread());
    if (!form.json)
        return head + "sscard-spy: " + shown + "\n";
    std::string line = "{" + head + "\"spy\":\"";
    appendJsonEscaped(line, shown);
    return line + "\"}\n";
}

} // namespace sscard::spy
