#include "engine/engine.h"

#include "engine/tev_engine.h"

bool TEVEngineDoPayloadOperation(TEVController& controller, LogAppender& logAppender,
                                 const std::wstring& payloadLocation, const PropertyMap& properties,
                                 const std::vector<std::wstring>& upgradeCodes)
{
    TEVEngineWin engine(&controller, logAppender, payloadLocation, properties, upgradeCodes);
    return engine.DoPayloadOperation();
}

bool TEVEngineDoPayloadOperation2(TEVController& controller, LogAppender& logAppender,
                                  const std::wstring& payloadCode, const PropertyMap& properties)
{
    TEVEngineWin engine(&controller, logAppender, payloadCode, properties);
    return engine.DoPayloadOperation();
}
