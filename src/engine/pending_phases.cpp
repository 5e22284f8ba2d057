// Phases the driver calls whose subsystems are not built yet. Each answers
// the least that lets the driver run, and each is replaced by its subsystem.

#include "engine/tev_engine.h"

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
