// Where the engine finds its databases, and how it opens the current one.
//
// `database` is closed when the engine is built; the first OpenDatabase
// opens it, and it stays on that file, whatever later paths are asked for,
// until CloseDatabase. Every file is tested for existence first, since
// opening a missing file would create an empty database.

#include "database/payload_database.h"

#include "common/strings.h"
#include "database/sqlite_text.h"
#include "engine/tev_engine.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "filesystem/protected_folder.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "properties/folder_tokens.h"
#include "tev/controller.h"
#include "tev/payload_code.h"

namespace {
const std::wstring kPayloadCodeProperty = L"veltoCode";
const std::wstring kCommonUninstallCode = L"CommonUninstall";
} // namespace

int TEVEngine::OpenDatabase(const std::wstring& path)
{
    if (database.IsOpen())
        return 0;
    const FileSystemPath file(path);
    if (!Exists(file)) {
        logger->LogCodeFormatWide(level::kFatal, code::DB001, text::kDatabaseMissing,
                                  file.GetFileName().c_str());
        return 1;
    }
    // A read that takes long (a huge table, a costly clause) still hears a cancel.
    database.SetContinueCheck([](void* host) { return static_cast<TEVController*>(host)->ShouldContinue(); },
                              controller);
    const int rc = database.Open(WideToUtf8(path));
    if (rc != 0) {
        logger->LogCode(level::kFatal, code::DB001, text::kDatabaseNotOpenedPrefix + file.GetFileName());
        return rc;
    }
    return 0;
}

void TEVEngine::CloseDatabase()
{
    database.Close();
}

int TEVEngine::OpenPayloadDatabase()
{
    std::wstring path;
    if (mode == Uninstall)
        GetUninstallDatabasePath(path, false);
    else
        GetInstallDatabasePath(path);
    return OpenDatabase(path);
}

bool TEVEngine::GetInstallDatabasePath(std::wstring& path)
{
    FileSystemPath location(payloadPath);
    const std::string extension = location.GetNarrowExtension();
    FileSystemPath folder = extension == ".zip" || extension == ".dmg" ? location.GetParent() : location;
    path = folder.Append(L"Install.db").GetPath();
    return true;
}

bool MakeUninstallDatabasePath(const std::wstring& code, std::wstring& path, LogAppender* logger)
{
    if (!PayloadCodeFault(code).empty())
        return false;
    std::wstring resolved;
    ResolveFolderToken(L"[VeltoCommon]\\Installers\\uninstall", resolved, true);
    FileSystemPath folder(resolved);
    if (resolved.empty())
        return false;
    if (const std::wstring link = FindLinkToEngineFolder(folder); !link.empty()) {
        if (logger != nullptr)
            logger->LogCodeFormatWide(level::kFatal, code::DF070,
                                      text::kUninstallFolderIsLink,
                                      resolved.c_str(), link.c_str());
        return false;
    }
    if (!MakeEngineFolder(folder, logger))
        return false;
    path = folder.Append(code + L".db").GetPath();
    return true;
}

std::wstring UninstallDatabasePathOf(const std::wstring& code)
{
    if (!PayloadCodeFault(code).empty())
        return {};
    std::wstring resolved;
    ResolveFolderToken(L"[VeltoCommon]\\Installers\\uninstall", resolved, true);
    if (resolved.empty())
        return {};
    return FileSystemPath(resolved).Append(code + L".db").GetPath();
}

bool TEVEngine::GetUninstallDatabasePath(std::wstring& path, bool common)
{
    std::wstring code;
    if (common)
        code = kCommonUninstallCode;
    else
        GetPayloadCode(code, true);
    if (code.empty())
        return false;
    return MakeUninstallDatabasePath(code, path, logger);
}

bool TEVEngine::IsReachedThroughLink(const std::wstring& folder)
{
    const std::wstring link = FindLinkToEngineFolder(FileSystemPath(folder));
    if (link.empty())
        return false;
    logger->LogCodeFormatWide(level::kFatal, code::DF070,
                              text::kFolderIsLink, folder.c_str(), link.c_str());
    return true;
}

bool TEVEngine::IsAcceptedPayloadCode(const std::wstring& code, const char* role)
{
    std::string fault = PayloadCodeFault(code);
    if (fault.empty() && code == kCommonUninstallCode && mode != Uninstall)
        fault = "it names the common uninstall database, which no payload installs";
    if (fault.empty())
        return true;
    std::string shown;
    for (const char c : WideToUtf8(code))
        shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    logger->LogCodeFormat(level::kFatal, code::DW070, text::kCodeRefused, role, shown.c_str(), fault.c_str());
    return false;
}

bool TEVEngine::CheckPayloadCodes()
{
    bool accepted = true;
    for (const std::wstring& code : upgradeCodes)
        accepted = IsAcceptedPayloadCode(code, "upgrade code") && accepted;
    std::wstring code;
    if (!payloadCode.empty() || properties.LookupProperty(kPayloadCodeProperty, code))
        accepted = GetPayloadCode(code, false) && accepted;
    return accepted;
}

// A damaged page can read as a table with fewer rows, or none, and no error:
// a guarded step would run, a step's arguments would vanish. A database is
// checked whole before an operation reads it.
bool TEVEngine::IsSoundDatabase(const std::wstring& path)
{
    const FileSystemPath file(path);
    if (path.empty() || !Exists(file))
        return true;
    DatabaseHandler checked(logger);
    std::string problem;
    // Open has said why it could not, with the system's error.
    if (checked.Open(WideToUtf8(path)) != 0)
        return false;
    const int rc = checked.CheckIntegrity(problem);
    if (rc == 0)
        return true;
    // A disk that fails under a sound file is no damage of the file.
    logger->LogCodeFormatWide(level::kFatal, code::DB011,
                              IsInputOutputFailure(rc) ? text::kDatabaseUnreadable : text::kDatabaseDamaged,
                              file.GetFileName().c_str(), rc, Utf8ToWide(problem).c_str());
    return false;
}

bool TEVEngine::GetPayloadCode(std::wstring& code, bool lookupAllowed)
{
    if (payloadCodeRefused)
        return false;
    // A refused code stays refused: no later look-up may bring it back.
    const auto accept = [&] {
        if (!IsAcceptedPayloadCode(payloadCode, "payload code")) {
            payloadCodeRefused = true;
            payloadCode.clear();
            return false;
        }
        code = payloadCode;
        return true;
    };
    if (!payloadCode.empty() || properties.LookupProperty(kPayloadCodeProperty, payloadCode))
        return accept();
    // In an Uninstall the payload database is found through the code: the
    // look-up made for reading the code from it has nothing to go on.
    if (lookingUpPayloadCode)
        return false;
    if (lookupAllowed) {
        lookingUpPayloadCode = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{lookingUpPayloadCode};
        ReadPropertyFromDatabase(kPayloadCodeProperty, payloadCode);
        if (!payloadCode.empty())
            return accept();
    }
    logger->LogCode(level::kHandled, code::DW008, text::kPayloadCodeUndefined);
    return false;
}

bool TEVEngine::ReadPropertyFromDatabase(const std::wstring& name, std::wstring& value, const std::wstring* path)
{
    DatabaseHandler ownDatabase(logger);
    DatabaseHandler* source = &database;
    if (path != nullptr) {
        if (!Exists(FileSystemPath(*path))) {
            logger->LogCodeFormatWide(level::kCommand, code::DF012,
                                      text::kPropertyDatabaseMissing, path->c_str(), name.c_str());
            return false;
        }
        if (ownDatabase.Open(WideToUtf8(*path)) != 0) {
            logger->LogCodeFormatWide(level::kHandled, code::DB001,
                                      text::kPropertyDatabaseNotOpened, path->c_str(), name.c_str());
            return false;
        }
        source = &ownDatabase;
    } else if (OpenPayloadDatabase() != 0) {
        return false;
    }

    std::vector<std::wstring> row;
    const SqliteText clause = SqliteFormat(" WHERE propertyName='%q'", WideToUtf8(name).c_str());
    // 1 is the first row collected, or a query already reported, as is a
    // view refused (SQLITE_AUTH); any other code is a page that cannot be
    // read, which is no missing property.
    const int read = source->ForEachRow("Property", CollectRowValues, clause ? clause.get() : "", &row);
    if (read == SQLITE_AUTH)
        return false;
    if (read != 0 && read != 1) {
        logger->LogCodeFormat(level::kFatal, code::DB003, text::kPropertyNotRead,
                              WideToUtf8(name).c_str(), read, sqlite3_errstr(read));
        return false;
    }
    if (row.size() < 2) {
        logger->LogFormatWide(level::kProgress, text::kPropertyNotFound, name.c_str());
        return false;
    }
    value = row[1];
    properties.ExpandTokensInPlace(value);
    properties.SetProperty(name, value);
    return true;
}
