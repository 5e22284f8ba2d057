/*
 * Takes the payload code from the member first, then the properties, then, if allowed, the
 * database.
 */
#include "engine/tev_engine.h"

#include "logging/message_codes.h"

bool TEVEngine::GetPayloadCode(std::wstring& code, bool lookupAllowed)
{
    if (!payloadCode.empty()) {
        code = payloadCode;
        return true;
    }
    if (properties.LookupProperty(L"veltoCode", payloadCode)) {
        code = payloadCode;
        return true;
    }
    if (lookupAllowed) {
        // The answer is ignored; a non-empty `payloadCode` is what counts as found.
        ReadPropertyFromDatabase(L"veltoCode", payloadCode);
        if (!payloadCode.empty()) {
            code = payloadCode;
            return true;
        }
    }
    logger->LogCode(2, code::DW008, "veltoCode is not defined");
    return false;
}
