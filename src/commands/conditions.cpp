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
// be read (a corrupt page, an I/O error) fails the sequence run; one that
// cannot be queried by condition number (its sequenceNum renamed or
// dropped) fails it before the first step. No Condition table at all
// means that no step has a condition.

#include "commands/conditions.h"

#include "common/strings.h"
#include "database/database_handler.h"
#include "database/sqlite_text.h"
#include "engine/tev_engine.h"
#include "logging/message_codes.h"
#include "logging/messages.h"

#include <windows.h>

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

bool ConditionTableReadable(DatabaseHandler& database, LogAppender& logger, const std::wstring& file)
{
    const auto named = [](const std::wstring& name, const wchar_t* wanted) {
        return CompareStringOrdinal(name.c_str(), -1, wanted, -1, TRUE) == CSTR_EQUAL;
    };
    std::vector<std::wstring> tables;
    if (database.ListTables(tables) != SQLITE_OK)
        return false;
    bool present = false;
    for (const std::wstring& table : tables)
        present = present || named(table, L"Condition");
    if (!present)
        return true;
    sqlite3_stmt* raw = nullptr;
    const int prepared = database.Prepare(&raw, "SELECT name FROM pragma_table_info('Condition')");
    const SqliteStatement statement(raw);
    if (prepared != SQLITE_OK)
        return false;
    int step;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(raw, 0);
        if (text != nullptr && named(Utf8ToWide(reinterpret_cast<const char*>(text)), L"sequenceNum"))
            return true;
    }
    if (step != SQLITE_DONE)
        return false;
    logger.LogCodeFormatWide(level::kFatal, code::DB011, text::kDatabaseDamaged, file.c_str(), SQLITE_ERROR,
                             text::kConditionColumnMissing);
    return false;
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
