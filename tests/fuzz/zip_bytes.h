#pragma once

// Asset archives as bytes: written by minizip, then taken apart into the
// fields a mutation can aim at.

#include "fuzz_case.h"

#include <cstdint>
#include <string>
#include <vector>

// The archive of `asset` before its byte operations; protected assets are
// encrypted with `password`. `scratch` is a file the writer may use.
bool BuildZip(const AssetSpec& asset, const std::string& password, const std::wstring& scratch, std::string& bytes);

struct ZipField {
    std::string name;  // "local0.crc", "central1.xlen", "eocd.count" ...
    uint32_t offset;
    uint32_t width;
};

struct ZipRange {
    uint32_t offset;
    uint32_t size;
};

struct ZipLayout {
    std::vector<ZipField> fields;
    std::vector<ZipRange> data;   // compressed data of each entry
    std::vector<ZipRange> names;  // names, local and central
};

// False when the archive's central directory cannot be walked.
bool ParseZip(const std::string& bytes, ZipLayout& layout);
