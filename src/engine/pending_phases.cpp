// Phases the driver calls whose subsystems are not built yet. Each answers
// the least that lets the driver run, and each is replaced by its subsystem.

#include "commands/command.h"
#include "engine/tev_engine.h"

// Will perform the command and keep it, or report and delete it.
int TEVEngine::ExecuteCommand(TEVCommand* command, bool& failed)
{
    delete command;
    failed = true;
    return 1;
}

// Will walk ExecuteSeq of the database at `databasePath`.
bool TEVEngine::RunSequence(const std::wstring&)
{
    return true;
}

// Will roll back the performed commands, newest first.
bool TEVEngine::Rollback()
{
    return true;
}

// Will commit the performed commands.
bool TEVEngine::Commit()
{
    return true;
}

// Will write the payload's uninstall database from the performed commands.
bool TEVEngine::CreateUninstallDataBase(int32_t)
{
    return true;
}

// Will rewrite ExecuteSeq of the common uninstall database.
bool TEVEngine::RebuildUninstallSequence(DatabaseHandler*)
{
    return true;
}

// Will extract the payload's asset archives.
bool TEVEngine::ExtractAssets(bool& extracted)
{
    extracted = false;
    return true;
}

// Will extract the payload's asset archives into temporary folders.
bool TEVEngineWin::ExtractAssets(bool& extracted)
{
    extracted = false;
    return true;
}

// Will run the sequence of the payload's uninstall database.
bool TEVEngine::UninstallPayload()
{
    return true;
}

// Will zip the patch-file folder of a patch payload.
bool TEVEngine::ArchivePatchFiles()
{
    return true;
}

// Will copy the payload into the cache.
bool TEVEngine::CachePayload()
{
    return true;
}

// Will remove the extracted assets.
bool TEVEngine::CleanupAssets(bool)
{
    return true;
}

// Will point payloadPath at the cached payload when installing from the cache.
bool TEVEngine::PrepareInstallFromCache()
{
    return true;
}

// Will uninstall the payloads named by upgradeCodes.
bool TEVEngine::UpgradeOlderPayloads()
{
    return true;
}

// Will remove the "veltoTemp\backup" folders.
void TEVEngine::CleanupBackups()
{
}

// Will open `database` on the file at `path` after checking that it exists.
int TEVEngine::OpenDatabase(const std::wstring&)
{
    return database.IsOpen() ? 0 : 1;
}

// Will open the payload database of the mode.
int TEVEngine::OpenPayloadDatabase()
{
    return OpenDatabase(std::wstring());
}

// Will make the path of Install.db from the payload location.
bool TEVEngine::GetInstallDatabasePath(std::wstring& path)
{
    path = L"Install.db";
    return true;
}

// Will make the path of the payload's (or the common) uninstall database.
bool TEVEngine::GetUninstallDatabasePath(std::wstring&, bool)
{
    return false;
}

// Will read a property from the Property table of a database.
bool TEVEngine::ReadPropertyFromDatabase(const std::wstring&, std::wstring&, const std::wstring*)
{
    return false;
}
