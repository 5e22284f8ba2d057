#pragma once

// What a host includes to run payload operations through TEVEngine.dll.

#include "common/property_map.h"
#include "common/tev_api.h"
#include "engine/controller.h"
#include "logging/log_appender.h"

#include <string>
#include <vector>

// Runs one operation on the payload at `payloadLocation` (a folder holding
// Install.db, or a ".zip" / ".dmg" payload file beside it). The property
// "installMode" selects "Reinstall" or "Uninstall"; anything else installs.
// `upgradeCodes` name older payloads that are uninstalled first. Every
// message goes to `logAppender`; true when the operation succeeded.
extern "C" TEV_API bool TEVEngineDoPayloadOperation(TEVController& controller, LogAppender& logAppender,
                                                    const std::wstring& payloadLocation,
                                                    const PropertyMap& properties,
                                                    const std::vector<std::wstring>& upgradeCodes);

// Runs one operation on the installed payload known by `payloadCode`,
// uninstalling it unless "installMode" says "Reinstall".
extern "C" TEV_API bool TEVEngineDoPayloadOperation2(TEVController& controller, LogAppender& logAppender,
                                                     const std::wstring& payloadCode,
                                                     const PropertyMap& properties);
