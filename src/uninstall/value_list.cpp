/*
 * Parses a comma-separated list of SQL literals in one left-to-right pass, with no backtracking.
 * The main loop picks a reader by a value's first character, and the readers share the cursor
 * `at`, each leaving it just past what it consumed. The first mismatch abandons the whole list, so
 * a caller gets either all values or an empty vector.
 */
#include "uninstall/value_list.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool IsWordCharacter(char c)
{
    // Bytes from 0x80 up count as word characters, so NULL followed by a UTF-8 letter is refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
        || static_cast<unsigned char>(c) >= 0x80;
}

bool ReadText(const std::string& list, size_t& at, ListedValue& value)
{
    value.kind = ListedValue::Text;
    value.text.clear();
    for (size_t from = at + 1;;) {
        const size_t quote = list.find('\'', from);
        if (quote == std::string::npos)
            return false;
        value.text.append(list, from, quote - from);
        // A doubled quote stands for one quote: 'it''s' yields it's, and the scan resumes after
        // the pair.
        if (quote + 1 < list.size() && list[quote + 1] == '\'') {
            value.text += '\'';
            from = quote + 2;
            continue;
        }
        at = quote + 1;
        // The text form would end at a NUL byte.
        return value.text.find('\0') == std::string::npos;
    }
}

bool ReadInteger(const std::string& list, size_t& at, ListedValue& value)
{
    const bool negative = list[at] == '-';
    if (negative)
        ++at;
    int64_t magnitude = 0;
    size_t digits = 0;
    for (; at < list.size() && list[at] >= '0' && list[at] <= '9'; ++at, ++digits) {
        // Eighteen digits stay below 10^18, so neither the sum nor its negation can overflow
        // int64_t; a nineteenth is refused.
        if (digits == 18)
            return false;
        magnitude = magnitude * 10 + (list[at] - '0');
    }
    if (digits == 0 || (at < list.size() && (IsWordCharacter(list[at]) || list[at] == '.')))
        return false;
    // A reused element keeps its old text here, so `kind` must be checked before reading a field.
    value.kind = ListedValue::Integer;
    value.integer = negative ? -magnitude : magnitude;
    return true;
}

bool ReadNull(const std::string& list, size_t& at, ListedValue& value)
{
    static const char kNull[] = "NULL";
    for (size_t i = 0; i < 4; ++i, ++at) {
        // Clearing bit 0x20 folds ASCII lower case to upper.
        if (at >= list.size() || (list[at] & ~0x20) != kNull[i])
            return false;
    }
    if (at < list.size() && IsWordCharacter(list[at]))
        return false;
    value.kind = ListedValue::Null;
    return true;
}

} // namespace

bool ReadPlainValueList(const std::string& list, std::vector<ListedValue>& values)
{
    // The elements (and the room their texts hold) are used again: a writer
    // reads one list per row.
    size_t count = 0;
    size_t at = 0;
    for (;;) {
        while (at < list.size() && IsBlank(list[at]))
            ++at;
        // Also reached after a trailing comma, so "1," fails like an empty list.
        if (at >= list.size())
            break;
        if (count == values.size())
            values.emplace_back();
        ListedValue& value = values[count++];
        const char c = list[at];
        const bool read = c == '\'' ? ReadText(list, at, value)
            : (c == '-' || (c >= '0' && c <= '9')) ? ReadInteger(list, at, value)
            : (c == 'N' || c == 'n') ? ReadNull(list, at, value)
            : false;
        if (!read)
            break;
        while (at < list.size() && IsBlank(list[at]))
            ++at;
        if (at >= list.size()) {
            // Drops elements left over from a longer earlier list.
            values.resize(count);
            return true;
        }
        if (list[at] != ',')
            break;
        ++at;
    }
    values.clear();
    return false;
}
