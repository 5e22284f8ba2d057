#include "uninstall/value_list.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool IsWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
        || static_cast<unsigned char>(c) >= 0x80;
}

bool ReadText(const std::string& list, size_t& at, ListedValue& value)
{
    value.kind = ListedValue::Text;
    value.text.clear();
    for (++at; at < list.size(); ++at) {
        const char c = list[at];
        if (c == '\0')
            return false;
        if (c == '\'') {
            if (at + 1 < list.size() && list[at + 1] == '\'') {
                value.text += '\'';
                ++at;
                continue;
            }
            ++at;
            return true;
        }
        value.text += c;
    }
    return false;
}

bool ReadInteger(const std::string& list, size_t& at, ListedValue& value)
{
    const bool negative = list[at] == '-';
    if (negative)
        ++at;
    int64_t magnitude = 0;
    size_t digits = 0;
    for (; at < list.size() && list[at] >= '0' && list[at] <= '9'; ++at, ++digits) {
        if (digits == 18)
            return false;
        magnitude = magnitude * 10 + (list[at] - '0');
    }
    if (digits == 0 || (at < list.size() && (IsWordCharacter(list[at]) || list[at] == '.')))
        return false;
    value.kind = ListedValue::Integer;
    value.integer = negative ? -magnitude : magnitude;
    return true;
}

bool ReadNull(const std::string& list, size_t& at, ListedValue& value)
{
    static const char kNull[] = "NULL";
    for (size_t i = 0; i < 4; ++i, ++at) {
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
    values.clear();
    size_t at = 0;
    for (;;) {
        while (at < list.size() && IsBlank(list[at]))
            ++at;
        if (at >= list.size())
            return false;
        ListedValue value;
        const char c = list[at];
        const bool read = c == '\'' ? ReadText(list, at, value)
            : (c == '-' || (c >= '0' && c <= '9')) ? ReadInteger(list, at, value)
            : (c == 'N' || c == 'n') ? ReadNull(list, at, value)
            : false;
        if (!read)
            return false;
        values.push_back(std::move(value));
        while (at < list.size() && IsBlank(list[at]))
            ++at;
        if (at >= list.size())
            return true;
        if (list[at] != ',')
            return false;
        ++at;
    }
}
