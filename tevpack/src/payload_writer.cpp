#include "payload_writer.h"

#include "path_checks.h"
#include "sqlite_db.h"
#include "utf8_path.h"
#include "zip_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace tevpack {
namespace {

namespace fs = std::filesystem;

std::string Placeholders(size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += i ? ", ?" : "?";
    return text;
}

// SOURCE_DATE_EPOCH, when set to a number: no time in the payload is later.
std::optional<std::time_t> SourceDateEpoch()
{
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (*end != '\0' || value < 0)
        return std::nullopt;
    return static_cast<std::time_t>(value);
}

bool WriteAssets(const Payload& payload, const fs::path& folder, std::string& error)
{
    const std::optional<std::time_t> latest = SourceDateEpoch();
    for (const AssetPlan& asset : payload.assets) {
        std::vector<ZipEntry> entries;
        for (const AssetFile& file : asset.files) {
            std::error_code code;
            const fs::file_time_type written = fs::last_write_time(file.source, code);
            if (code) {
                error = "cannot read " + Utf8(file.source) + ": " + code.message();
                return false;
            }
            const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(written));
            ZipEntry entry{file.entry, {}, file.source, file.size,
                           DosDateTime(static_cast<std::time_t>(seconds.time_since_epoch().count()), latest)};
            entries.push_back(std::move(entry));
        }
        Compression compression;
        compression.method = asset.zstd ? Compression::Method::Zstd : Compression::Method::Deflate;
        compression.zstdLevel = asset.zstdLevel;
        if (!WriteZipFile(std::move(entries), asset.isProtected ? AssetKey(payload.code) : "",
                          folder / PathFromUtf8(asset.FileName()), error, compression))
            return false;
    }
    return true;
}

} // namespace

bool WriteInstallDatabase(const Payload& payload, const fs::path& file, std::string& error)
{
    SqliteDb db;
    if (!db.Open(Utf8(file), true, error))
        return false;
    // No journal: the file is new and thrown away when anything fails.
    if (!db.Execute("PRAGMA journal_mode=OFF; BEGIN;"
                    "CREATE TABLE Property (propertyName TEXT PRIMARY KEY, propertyValue TEXT);"
                    "CREATE TABLE Assets (file TEXT, size INTEGER, flags INTEGER);"
                    "CREATE TABLE CommandLib (command TEXT PRIMARY KEY, library TEXT NOT NULL, number INTEGER NOT NULL);"
                    "CREATE TABLE ExecuteSeq (sequenceNum INTEGER PRIMARY KEY, command TEXT NOT NULL,"
                    " condition INTEGER NOT NULL DEFAULT 0);"
                    "CREATE TABLE Condition (sequenceNum INTEGER PRIMARY KEY, leftOperand TEXT, operator TEXT,"
                    " rightOperand TEXT, nextCondition INTEGER, logicalOperator TEXT);",
                    error))
        return false;
    for (const auto& [name, value] : payload.properties) {
        if (!db.Insert("INSERT INTO Property VALUES (?, ?)", {name, value}, error))
            return false;
    }
    for (const AssetPlan& asset : payload.assets) {
        // The engine reads this size as 32 bits, and only for its progress
        // when TotalSize is missing, which tevpack always writes: a larger asset
        // counts as the most it can hold.
        const uint64_t size = std::min<uint64_t>(asset.Size(), 0x7fffffff);
        if (!db.Insert("INSERT INTO Assets VALUES (?, ?, ?)",
                       {asset.FileName(), std::to_string(size), std::to_string(asset.Flags())}, error))
            return false;
    }
    for (const CommandTable& command : payload.commands) {
        std::string columns = "sequenceNum INTEGER PRIMARY KEY";
        for (const std::string& column : command.columns)
            columns += ", " + QuoteIdentifier(column) + " TEXT";
        if (!db.Insert("INSERT INTO CommandLib VALUES (?, ?, ?)",
                       {command.command, command.library, std::to_string(command.number)}, error)
            || !db.Execute("CREATE TABLE " + QuoteIdentifier(command.command) + " (" + columns + ")", error))
            return false;
    }
    for (const ConditionRow& row : payload.conditions) {
        if (!db.Insert("INSERT INTO Condition VALUES (?, ?, ?, ?, ?, ?)",
                       {std::to_string(row.number), row.comparison.left, row.comparison.op, row.comparison.right,
                        std::to_string(row.next), row.join},
                       error))
            return false;
    }
    for (const StepRow& step : payload.steps) {
        std::vector<std::string> values{std::to_string(step.sequence)};
        values.insert(values.end(), step.values.begin(), step.values.end());
        if (!db.Insert("INSERT INTO ExecuteSeq VALUES (?, ?, ?)",
                       {std::to_string(step.sequence), step.command, std::to_string(step.condition)}, error)
            || !db.Insert("INSERT INTO " + QuoteIdentifier(step.command) + " VALUES (" + Placeholders(values.size())
                              + ")",
                          values, error))
            return false;
    }
    return db.Execute("COMMIT", error);
}

namespace {

bool OverlapsAnInput(const Payload& payload, const fs::path& target, std::string& error)
{
    const fs::path out = ResolvedPath(target);
    for (const fs::path& input : payload.inputs) {
        const fs::path read = ResolvedPath(input);
        if (AtOrBelow(read, out)) {
            error = "the output folder " + Utf8(target) + " is or holds " + Utf8(input)
                  + ", which the build reads: writing the payload there would delete it; choose another folder";
            return true;
        }
        std::error_code code;
        if (fs::is_directory(read, code) && AtOrBelow(out, read)) {
            error = "the output folder " + Utf8(target) + " lies inside the source folder " + Utf8(input)
                  + ": the next build would pack this payload into itself; choose a folder outside it";
            return true;
        }
    }
    return false;
}

} // namespace

bool WritePayload(const Payload& payload, const fs::path& outPath, std::string& error)
{
    const fs::path out = fs::absolute(outPath).lexically_normal();
    const fs::path name = out.has_filename() ? out.filename() : out.parent_path().filename();
    const fs::path target = out.has_filename() ? out : out.parent_path();
    if (OverlapsAnInput(payload, target, error))
        return false;
    const fs::path staging = target.parent_path() / PathFromUtf8("." + Utf8(name) + ".tevpack-new");
    const fs::path previous = target.parent_path() / PathFromUtf8("." + Utf8(name) + ".tevpack-old");
    std::error_code code;

    if (fs::exists(fs::symlink_status(target, code))) {
        if (!fs::is_directory(fs::symlink_status(target, code))) {
            error = Utf8(target) + " exists and is not a folder";
            return false;
        }
        if (!fs::is_empty(target, code) && !fs::exists(target / "Install.db")) {
            error = Utf8(target) + " holds files but no Install.db: not replacing a folder that is not a payload";
            return false;
        }
    }
    fs::remove_all(staging, code);
    if (!fs::create_directories(staging, code)) {
        error = "cannot create " + Utf8(staging) + ": " + code.message();
        return false;
    }
    if (!WriteInstallDatabase(payload, staging / "Install.db", error) || !WriteAssets(payload, staging, error)) {
        fs::remove_all(staging, code);
        return false;
    }
    fs::remove_all(previous, code);
    const bool replacing = fs::exists(target, code);
    if (replacing) {
        fs::rename(target, previous, code);
        if (code) {
            error = "cannot move the old " + Utf8(target) + " aside: " + code.message();
            fs::remove_all(staging, code);
            return false;
        }
    }
    fs::rename(staging, target, code);
    if (code) {
        error = "cannot put the new payload in place at " + Utf8(target) + ": " + code.message();
        std::error_code ignored;
        if (replacing)
            fs::rename(previous, target, ignored);
        fs::remove_all(staging, ignored);
        return false;
    }
    fs::remove_all(previous, code);
    return true;
}

} // namespace tevpack
