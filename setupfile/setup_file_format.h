#pragma once

// The layout of what a single-file setup carries: one PE section of the
// program, written by tevpack (--setup) and read by the program itself.
// Being a section, it lies inside the image that an Authenticode signature
// made afterwards hashes, and the loader maps it with the program, so the
// bytes that were checked are the bytes that are unpacked.
//
//   header   magic "TEVSETUP", format, entry count, body size,
//            SHA-256 of the body (all little-endian, kHeaderSize bytes)
//   body     entryCount entries, each:
//              u32 name size, u32 flags, u64 stored size, u64 size,
//              name (UTF-8, relative, '\' between folders),
//              stored bytes (raw deflate when kDeflated, else the file)
//   padding  zeros up to the section's file alignment, outside the body
//
// The entries are the setup folder: tevsetup.exe and what it loads in the
// root, the payload below "payload\".

#include <cstddef>
#include <cstdint>

namespace setup_file {

// Eight characters at most: a longer section name would need the COFF
// string table, which a stripped program has not.
inline constexpr char kSectionName[] = ".tevset";
inline constexpr char kMagic[8] = {'T', 'E', 'V', 'S', 'E', 'T', 'U', 'P'};
inline constexpr uint32_t kFormat = 1;

inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kFormatOffset = 8;
inline constexpr size_t kEntryCountOffset = 12;
inline constexpr size_t kBodySizeOffset = 16;
inline constexpr size_t kDigestOffset = 24;
inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kHeaderSize = 64;

inline constexpr size_t kEntryFixedSize = 24;  // name size, flags, stored size, size
inline constexpr uint32_t kDeflated = 1;
inline constexpr uint32_t kMaxNameSize = 1024;

// The program that unpacks and starts the setup, and the one it starts.
inline constexpr char kStubName[] = "tevsetupfile.exe";
inline constexpr char kSetupProgram[] = "tevsetup.exe";
inline constexpr char kPayloadFolder[] = "payload";

} // namespace setup_file
