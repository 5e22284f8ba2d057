#include "json_log.h"

#include <cctype>
#include <cstdio>

namespace {

// "DW063: " at the start: two capitals, three digits, colon, blank.
size_t CodeLength(const std::string& text)
{
    if (text.size() < 7 || !std::isupper(static_cast<unsigned char>(text[0]))
        || !std::isupper(static_cast<unsigned char>(text[1])))
        return 0;
    for (size_t i = 2; i < 5; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return 0;
    }
    return text[5] == ':' && text[6] == ' ' ? 5 : 0;
}

// N of a text that ends with "(Seq N)"; -1 without.
long long StepOf(const std::string& text)
{
    const size_t open = text.rfind("(Seq ");
    if (open == std::string::npos || text.back() != ')')
        return -1;
    const std::string digits = text.substr(open + 5, text.size() - open - 6);
    if (digits.empty() || digits.size() > 18)
        return -1;
    for (const char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return -1;
    }
    return std::stoll(digits);
}

} // namespace

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string JsonLogLine(const LogRecord& record, const SYSTEMTIME& utc)
{
    char time[40];
    std::snprintf(time, sizeof time, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
                  utc.wMinute, utc.wSecond, utc.wMilliseconds);
    const bool engine = record.level != 0;
    const size_t code = engine ? CodeLength(record.text) : 0;
    const long long step = engine ? StepOf(record.text) : -1;
    std::string line = std::string("{\"time\":\"") + time + "\",\"source\":" + JsonString(record.source);
    line += ",\"level\":" + (engine ? std::to_string(record.level) : std::string("null"));
    line += ",\"code\":" + (code ? JsonString(record.text.substr(0, code)) : std::string("null"));
    line += ",\"step\":" + (step >= 0 ? std::to_string(step) : std::string("null"));
    line += ",\"text\":" + JsonString(code ? record.text.substr(code + 2) : record.text);
    if (record.suppressed)
        line += ",\"suppressed\":true";
    return line + "}";
}
