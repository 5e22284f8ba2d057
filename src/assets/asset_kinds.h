#pragma once

#include <string>

// The property naming the folder of an asset kind: "TEV_ASSETS" for kind 0
// (the cached payload database), "TEV_ASSETS1" and "TEV_ASSETS2".
inline std::wstring AssetProperty(int kind)
{
    return kind == 0 ? std::wstring(L"TEV_ASSETS") : L"TEV_ASSETS" + std::to_wstring(kind);
}

// Bit 0 of an Assets row's flags selects kind 1, otherwise kind 2.
inline int AssetKind(int flags)
{
    return (flags & 1) != 0 ? 1 : 2;
}
