#include "inspect.h"

#include "conditions.h"
#include "sqlite_db.h"
#include "tokens.h"
#include "utf8_path.h"

#include <unzip.h>

#include <map>
#include <set>

namespace tevpack {
namespace {

namespace fs = std::filesystem;

struct ArchiveFile {
    std::string name;
    uint64_t size = 0;
};

struct AssetInfo {
    std::string file;
    // Text as the Assets table gives it; AsJson turns it into a number.
    std::string size;
    int flags = 0;
    // False when the archive could not be opened or an entry could not be read; files then holds
    // the entries listed before the fault.
    bool readable = false;
    std::vector<ArchiveFile> files;
};

struct StepInfo {
    std::string sequence;
    std::string command;
    std::string library;
    // Column name and value, in the order of the columns of the command's table.
    std::vector<std::pair<std::string, std::string>> arguments;
    std::string condition;  // empty: always
};

struct PayloadInfo {
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::string> upgrades;
    std::vector<AssetInfo> assets;
    std::vector<StepInfo> steps;

    // Searches in row order, so the first of two equal names counts. A missing property and an
    // empty one both give empty text, and callers treat them alike.
    std::string Property(const std::string& name) const
    {
        for (const auto& [key, value] : properties) {
            if (key == name)
                return value;
        }
        return {};
    }
};

bool ListArchive(const fs::path& file, std::vector<ArchiveFile>& files)
{
    unzFile archive = unzOpen64(Utf8(file).c_str());
    if (!archive)
        return false;
    bool ok = true;
    for (int rc = unzGoToFirstFile(archive); rc == UNZ_OK; rc = unzGoToNextFile(archive)) {
        unz_file_info64 info{};
        char name[1024];
        // minizip leaves a name that does not fit the buffer without a closing null, so a name of
        // 1024 bytes or more is refused before it is used as text.
        if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK
            || info.size_filename >= sizeof name) {
            ok = false;
            break;
        }
        files.push_back({name, info.uncompressed_size});
    }
    // The loop leaves by break and not by return, so that the archive is closed on a fault too.
    unzClose(archive);
    return ok;
}

// Follows the chain from row to row until a next number of 0. If row 1 has next 2 and join &&, and
// row 2 has next 0, the chain gets two terms and one join. A broken chain gives a text in angle
// brackets in place of the condition, so the rest of the payload can still be shown.
std::string DescribeCondition(const std::map<int, std::vector<std::string>>& rows, int number)
{
    ConditionChain chain;
    std::set<int> seen;
    while (number != 0) {
        const auto row = rows.find(number);
        // A row holds its number, left text, operator, right text, next number and join, in this
        // order.
        if (row == rows.end() || row->second.size() != 6)
            return "<condition " + std::to_string(number) + " is missing or malformed>";
        // Without this check, rows that point back, such as 1 to 2 to 1, would keep the loop
        // running for ever.
        if (!seen.insert(number).second)
            return "<the conditions from " + std::to_string(number) + " on form a loop>";
        const std::vector<std::string>& values = row->second;
        chain.terms.push_back({values[1], values[2], values[3]});
        number = std::atoi(values[4].c_str());
        // The join of the last row is not taken, which keeps joins one shorter than terms.
        if (number != 0)
            chain.joins.push_back(values[5]);
    }
    return DescribeChain(chain);
}

bool Read(const fs::path& folder, PayloadInfo& info, std::string& error)
{
    const fs::path file = folder / "Install.db";
    if (!fs::is_regular_file(file)) {
        error = "no Install.db in " + Utf8(folder);
        return false;
    }
    SqliteDb db;
    std::vector<std::vector<std::string>> rows;
    // A damaged file may still answer some queries: it is checked whole first.
    if (!db.Open(Utf8(file), false, error) || !db.Query("PRAGMA quick_check", rows, error)
        || rows.empty() || rows[0].empty() || rows[0][0] != "ok") {
        error = Utf8(file) + " is damaged: " + (error.empty() && !rows.empty() && !rows[0].empty() ? rows[0][0] : error);
        return false;
    }
    if (!db.Query("SELECT * FROM Property", rows, error)) {
        error = Utf8(file) + ": " + error;
        return false;
    }
    for (const auto& row : rows) {
        if (row.size() >= 2)
            info.properties.push_back({row[0], row[1]});
    }
    for (size_t start = 0, end; !info.Property("UpgradeCodes").empty(); start = end + 1) {
        const std::string codes = info.Property("UpgradeCodes");
        end = codes.find(';', start);
        info.upgrades.push_back(codes.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
    }
    if (!db.Query("SELECT * FROM Assets", rows, error))
        return false;
    for (const auto& row : rows) {
        if (row.size() < 3)
            continue;
        AssetInfo asset{row[0], row[1], std::atoi(row[2].c_str()), false, {}};
        asset.readable = ListArchive(folder / PathFromUtf8(asset.file), asset.files);
        info.assets.push_back(std::move(asset));
    }
    std::map<std::string, std::string> libraries;
    if (!db.Query("SELECT * FROM CommandLib", rows, error))
        return false;
    for (const auto& row : rows) {
        if (row.size() >= 3)
            libraries[row[0]] = row[1] + " #" + row[2];
    }
    std::map<int, std::vector<std::string>> conditions;
    std::string ignored;
    if (db.Query("SELECT * FROM Condition", rows, ignored)) {
        for (auto& row : rows)
            conditions.emplace(std::atoi(row[0].c_str()), std::move(row));
    }
    std::vector<std::vector<std::string>> sequence;
    if (!db.Query("SELECT * FROM ExecuteSeq ORDER BY sequenceNum", sequence, error))
        return false;
    for (const auto& row : sequence) {
        if (row.size() < 3)
            continue;
        StepInfo step{row[0], row[1], libraries.count(row[1]) ? libraries[row[1]] : "<no library>", {}, {}};
        const int condition = std::atoi(row[2].c_str());
        if (condition != 0)
            step.condition = DescribeCondition(conditions, condition);
        std::vector<std::string> columns;
        std::vector<std::vector<std::string>> arguments;
        if (db.Columns(step.command, columns, ignored)
            && db.Query("SELECT * FROM " + QuoteIdentifier(step.command) + " WHERE sequenceNum = " + row[0],
                        arguments, ignored)) {
            for (const auto& values : arguments) {
                for (size_t i = 1; i < values.size() && i < columns.size(); ++i)
                    step.arguments.push_back({columns[i], values[i]});
            }
        }
        info.steps.push_back(std::move(step));
    }
    return true;
}

// What the engine would use at install time: the given values, then the
// payload's own INSTALLDIR and code.
Values EffectiveValues(const PayloadInfo& info, const Values& given)
{
    Values values = given;
    // A given value wins over the payload's own, even when it is empty, because only its name is
    // looked for.
    for (const char* name : {"INSTALLDIR", "veltoCode"}) {
        bool present = false;
        for (const auto& [key, value] : given)
            present = present || key == name;
        if (!present && !info.Property(name).empty())
            values.push_back({name, info.Property(name)});
    }
    return values;
}

// Bit value 1 marks an install-volume asset. Bit value 2, which the callers test themselves, marks
// a protected one, so flags 3 means both.
std::string AssetKind(int flags)
{
    return (flags & 1) ? "install-volume" : "common";
}

std::string Json(const std::string& text)
{
    std::string out = "\"";
    // Read as unsigned, the bytes of UTF-8 characters are 0x80 and up and are copied as they are;
    // as negative values they would fall under the test for control characters.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string AsJson(const PayloadInfo& info, const Values& given)
{
    const Values values = EffectiveValues(info, given);
    std::string out = "{\n  \"code\": " + Json(info.Property("veltoCode")) + ",\n  \"name\": "
        + Json(info.Property("ProductName")) + ",\n  \"version\": " + Json(info.Property("ProductVersion"))
        + ",\n  \"upgrades\": [";
    for (size_t i = 0; i < info.upgrades.size(); ++i)
        out += (i ? ", " : "") + Json(info.upgrades[i]);
    out += "],\n  \"properties\": {";
    // The comma goes before each item but the first, since JSON allows none after the last.
    for (size_t i = 0; i < info.properties.size(); ++i)
        out += std::string(i ? "," : "") + "\n    " + Json(info.properties[i].first) + ": "
            + Json(info.properties[i].second);
    out += "\n  },\n  \"assets\": [";
    for (size_t i = 0; i < info.assets.size(); ++i) {
        const AssetInfo& asset = info.assets[i];
        // The size is passed through a number, so that it stays valid JSON without quotes: an
        // empty text becomes 0.
        out += std::string(i ? "," : "") + "\n    {\"file\": " + Json(asset.file) + ", \"kind\": "
            + Json(AssetKind(asset.flags)) + ", \"protected\": " + ((asset.flags & 2) ? "true" : "false")
            + ", \"size\": " + std::to_string(std::atoll(asset.size.c_str())) + ", \"readable\": "
            + (asset.readable ? "true" : "false") + ", \"files\": [";
        for (size_t j = 0; j < asset.files.size(); ++j)
            out += std::string(j ? ", " : "") + "{\"name\": " + Json(asset.files[j].name)
                + ", \"size\": " + std::to_string(asset.files[j].size) + "}";
        out += "]}";
    }
    out += "\n  ],\n  \"steps\": [";
    for (size_t i = 0; i < info.steps.size(); ++i) {
        const StepInfo& step = info.steps[i];
        out += std::string(i ? "," : "") + "\n    {\"sequence\": " + step.sequence + ", \"command\": "
            + Json(step.command) + ", \"library\": " + Json(step.library) + ", \"condition\": "
            + (step.condition.empty() ? "null" : Json(step.condition)) + ", \"arguments\": {";
        for (size_t j = 0; j < step.arguments.size(); ++j)
            out += std::string(j ? ", " : "") + Json(step.arguments[j].first) + ": " + Json(step.arguments[j].second);
        out += "}";
        // The key "expanded" appears only when the caller gave values, though INSTALLDIR and
        // veltoCode from the payload are then used for the expansion as well.
        if (!given.empty()) {
            out += ", \"expanded\": {";
            for (size_t j = 0; j < step.arguments.size(); ++j)
                out += std::string(j ? ", " : "") + Json(step.arguments[j].first) + ": "
                    + Json(ExpandTokens(step.arguments[j].second, values));
            out += "}";
        }
        out += "}";
    }
    return out + "\n  ]\n}\n";
}

std::string AsText(const PayloadInfo& info, const Values& given)
{
    const Values values = EffectiveValues(info, given);
    std::string out = "Payload " + info.Property("ProductName") + " " + info.Property("ProductVersion") + ", code "
        + info.Property("veltoCode") + "\n";
    std::string upgrades;
    for (const std::string& code : info.upgrades)
        upgrades += (upgrades.empty() ? "" : ", ") + code;
    out += "Upgrades: " + (upgrades.empty() ? std::string("none") : upgrades) + "\n\nProperties:\n";
    for (const auto& [name, value] : info.properties)
        out += "  " + name + " = " + value + "\n";
    out += "\nAssets:\n";
    for (const AssetInfo& asset : info.assets) {
        out += "  " + asset.file + " (" + AssetKind(asset.flags) + ((asset.flags & 2) ? ", protected" : "") + ", "
            + asset.size + " bytes)" + (asset.readable ? "" : ": cannot be read") + "\n";
        for (const ArchiveFile& file : asset.files)
            out += "    " + file.name + " (" + std::to_string(file.size) + " bytes)\n";
    }
    out += "\nSteps, in order:\n";
    for (const StepInfo& step : info.steps) {
        out += "  " + step.sequence + " " + step.command + " (" + step.library + ")";
        out += step.condition.empty() ? "\n" : "  if " + step.condition + "\n";
        for (const auto& [column, value] : step.arguments) {
            out += "      " + column + ": " + value;
            const std::string expanded = ExpandTokens(value, values);
            // Shows the expanded text only where it differs, so that arguments without a known
            // token stay on a short line.
            if (!given.empty() && expanded != value)
                out += "  ->  " + expanded;
            out += "\n";
        }
    }
    return out;
}

} // namespace

bool InspectPayload(const fs::path& folder, const Values& values, bool json, std::string& out, std::string& error)
{
    PayloadInfo info;
    if (!Read(folder, info, error)) {
        if (error.find(Utf8(folder)) == std::string::npos && error.find("Install.db") == std::string::npos)
            error = Utf8(folder / "Install.db") + ": " + error;
        return false;
    }
    out = json ? AsJson(info, values) : AsText(info, values);
    // What an install would fail on, once the rest is shown.
    for (const AssetInfo& asset : info.assets) {
        if (!asset.readable) {
            error += std::string(error.empty() ? "" : "; ") + "the asset " + Utf8(folder / PathFromUtf8(asset.file))
                   + (fs::exists(folder / PathFromUtf8(asset.file)) ? " is damaged" : " is missing");
        }
    }
    return error.empty();
}

} // namespace tevpack
