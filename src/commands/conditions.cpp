// Conditions of ExecuteSeq steps, from the Condition table:
//
//   sequenceNum | left | operator | right | next | logical
//
//   chain     := condition [ logical chain ]      evaluated left to right,
//   condition := left op right                    no precedence:
//   op        := == | != | > | >= | < | <=        A op1 B op2 C = A op1 (B op2 C)
//   logical   := && | ||
//
// Operands are token-expanded; == and != compare exactly, the others as
// version values. "||" ends the chain on true and "&&" on false; next 0 ends
// it. A malformed row or operator leaves the result so far (true at the
// start, so the step runs). A chain that leads back to a condition already
// evaluated ends there with the result so far. A Condition table that cannot
// be read (a corrupt page, an I/O error) fails the sequence run.

#include "commands/conditions.h"

#include "common/strings.h"
#include "database/database_handler.h"
#include "database/sqlite_text.h"
#include "engine/tev_engine.h"
#include "logging/message_codes.h"
#include "logging/messages.h"

#include <cwchar>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

enum Operator { kNone = 0, kEqual = 1, kNotEqual = 2, kOr = 3, kAnd = 4, kGreater = 5, kGreaterEqual = 6,
                kLess = 7, kLessEqual = 8 };

const std::map<std::wstring, int> kOperatorCodes = {
    {L"==", kEqual}, {L"!=", kNotEqual}, {L"||", kOr}, {L"&&", kAnd},
    {L">", kGreater}, {L">=", kGreaterEqual}, {L"<", kLess}, {L"<=", kLessEqual},
};

bool CompareVersions(int op, const std::wstring& left, const std::wstring& right)
{
    const VersionValue a = ReadVersionValue(WideToUtf8(left));
    const VersionValue b = ReadVersionValue(WideToUtf8(right));
    switch (op) {
    case kGreater: return a > b;
    case kGreaterEqual: return a >= b;
    case kLess: return a < b;
    default: return a <= b;
    }
}

} // namespace

int OperatorCode(const std::wstring& text)
{
    const auto found = kOperatorCodes.find(text);
    return found == kOperatorCodes.end() ? kNone : found->second;
}

VersionValue ReadVersionValue(const std::string& text)
{
    VersionValue value{};
    size_t at = 0;
    for (uint16_t& component : value) {
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            component = static_cast<uint16_t>(component * 10 + (text[at] - '0'));
            ++at;
        }
        if (at < text.size())
            ++at;
    }
    return value;
}

bool TEVEngine::EvaluateCondition(int32_t number)
{
    bool result = true;
    if (number == 0)
        return true;
    std::set<int32_t> evaluated;
    for (;;) {
        if (!evaluated.insert(number).second) {
            logger->LogCodeFormat(level::kHandled, code::DS006, text::kConditionLoops, number);
            return result;
        }
        logger->LogFormat(level::kProgress, text::kEvaluatingCondition, number);
        std::vector<std::wstring> row;
        const SqliteText clause = SqliteFormat(" WHERE sequenceNum=%d", number);
        // 1 is CollectRowValues stopping after the first row, or a query the
        // handler has reported (no such table); any other code is a page that
        // cannot be read, which must not let the step run as if it held.
        const int read = database.ForEachRow("Condition", CollectRowValues, clause ? clause.get() : "", &row);
        if (read != 0 && read != 1) {
            const SqliteText message = SqliteFormat("Cannot read condition# %d from the Condition table: (%d) %s",
                                                    number, read, sqlite3_errstr(read));
            throw std::runtime_error(message ? message.get() : "Cannot read the Condition table");
        }
        if (row.size() != 6) {
            logger->LogCode(level::kHandled, code::DS006, text::kConditionRowInvalid);
            return result;
        }

        const int op = OperatorCode(row[2]);
        properties.ExpandTokensInPlace(row[1]);
        properties.ExpandTokensInPlace(row[3]);
        switch (op) {
        case kEqual: result = row[1] == row[3]; break;
        case kNotEqual: result = row[1] != row[3]; break;
        case kGreater:
        case kGreaterEqual:
        case kLess:
        case kLessEqual: result = CompareVersions(op, row[1], row[3]); break;
        default:
            logger->LogCode(level::kHandled, code::DS006, text::kConditionOperatorInvalidPrefix + row[2]);
            logger->LogCode(level::kHandled, code::DS006, text::kConditionOperators);
            break;
        }
        logger->LogFormat(level::kProgress, text::kConditionResult, result ? "passed" : "failed");

        const int32_t next = static_cast<int32_t>(std::wcstol(row[4].c_str(), nullptr, 10));
        if (next == 0)
            return result;
        switch (OperatorCode(row[5])) {
        case kOr:
            if (result)
                return true;
            break;
        case kAnd:
            if (!result)
                return false;
            break;
        default:
            logger->LogCode(level::kHandled, code::DS006, text::kLogicalOperatorInvalidPrefix + row[5]);
            logger->LogCode(level::kHandled, code::DS006, text::kLogicalOperators);
            return result;
        }
        number = next;
    }
}
