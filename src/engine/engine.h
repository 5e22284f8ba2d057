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

// Whether a payload is installed on this machine, that is whether the
// uninstall database of its code exists; it runs no operation and changes
// nothing else. A non-empty `payloadCode` names the payload. An empty one
// asks for the payload at `payloadLocation`: its code is read as an install
// would read it (the property "veltoCode", else its Install.db, with
// `properties` as the operation would get them) and stored in
// `payloadCode`, which stays empty when no code can be read. Every message
// goes to `logAppender`.
extern "C" TEV_API bool TEVEngineIsPayloadInstalled(LogAppender& logAppender, const std::wstring& payloadLocation,
                                                    const PropertyMap& properties, std::wstring& payloadCode);
