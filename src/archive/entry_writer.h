#pragma once

#include "archive/archive_support.h"
#include "archive/entry_reader.h"
#include "archive/zip_handlers.h"

#include <unzip.h>

#include <cstdint>
#include <memory>
#include <string>

namespace archive_internal {

// What the walk of the central directory settled for one file entry: its
// checked target, with the target's folder already made.
struct EntryPlan {
    std::wstring entry;   // the name quoted, for messages
    std::wstring target;
    DWORD attributes = 0;
    uint32_t dosDate = 0;
    unz_file_info64 sizes{};
    unz64_file_pos position{};  // where another handle finds the entry
};

// How writing an entry ended. `created` false means the target could not
// be made at all (the last error says why), so nothing of the entry exists.
struct EntryOutcome {
    UnzipFailure failure = UnzipFailure::None;
    DWORD error = 0;  // the last error that goes with the failure
    std::wstring text;
    bool created = true;
};

// Told the size of each chunk of 65536 bytes (or the entry's last, shorter
// one) as it is read; false cancels.
using ChunkSink = bool (*)(void* context, uint32_t bytes);

// What one thread needs to extract entries one after another; kept across
// entries, so that a small entry costs no allocations.
struct EntryBuffers {
    InflateBuffers inflate;
    std::unique_ptr<uint8_t[]> output;
};

// The bytes of `output`: large sequential writes, since under Wine each
// write is a call to the server.
inline constexpr uint32_t kWriteBytes = 16 * kChunkSize;

// Creates the target with `disposition` (CREATE_ALWAYS replaces a file,
// CREATE_NEW refuses one), writes the current entry of `archive` into it and
// checks its size and CRC-32. A failed entry's file is removed; a whole one
// gets the entry's time.
EntryOutcome WriteEntry(unzFile archive, EntryBuffers& buffers, const EntryPlan& plan, const char* password,
                        DWORD disposition, ChunkSink sink, void* sinkContext);

} // namespace archive_internal
