#pragma once

#include "archive/frame_decoder.h"
#include "archive/zip_handlers.h"

#include <unzip.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <memory>

namespace archive_internal {

// Zip's method numbers of what an entry's data is.
inline constexpr uLong kMethodStored = 0;
inline constexpr uLong kMethodDeflate = Z_DEFLATED;
inline constexpr uLong kMethodZstd = 93;

// The name of the entry that holds an archive's zstd dictionary (tevpack
// writes it where it compresses small files with one).
inline constexpr char kZstdDictionaryEntry[] = ".zstd-dictionary";
inline constexpr uint64_t kMaxDictionaryBytes = 1 << 20;

// An archive's zstd dictionary, digested once and shared by every thread
// that reads the archive's entries (zstd only reads it), and where its
// entry is: that entry is not extracted.
class ZstdDictionary {
public:
    ZstdDictionary(ZSTD_DDict* digested, const unz64_file_pos& position) : digested(digested), position(position) {}
    ~ZstdDictionary() { ZSTD_freeDDict(digested); }
    ZstdDictionary(const ZstdDictionary&) = delete;
    ZstdDictionary& operator=(const ZstdDictionary&) = delete;

    const ZSTD_DDict* get() const { return digested; }
    bool isAt(const unz64_file_pos& entry) const
    {
        return entry.pos_in_zip_directory == position.pos_in_zip_directory && entry.num_of_file == position.num_of_file;
    }

private:
    ZSTD_DDict* digested;
    unz64_file_pos position;
};

// The inflate and zstd states and the input buffer, made once per handler
// and reset for each entry: setting them up anew costs more than a small
// entry's data.
class InflateBuffers {
public:
    InflateBuffers() = default;
    ~InflateBuffers();
    InflateBuffers(const InflateBuffers&) = delete;
    InflateBuffers& operator=(const InflateBuffers&) = delete;

    // A stream ready for a new raw deflate stream; null when zlib lacks memory.
    z_stream* begin();
    // A zstd decoder ready for a new entry's frames; null without memory.
    ZSTD_DCtx* beginZstd();
    uint8_t* input();

    // The archive's zstd dictionary, set by the owner; null where it has none.
    const ZSTD_DDict* dictionary = nullptr;

private:
    z_stream stream{};
    bool ready = false;
    ZSTD_DCtx* zstd = nullptr;
    std::unique_ptr<uint8_t[]> inputBytes;
};

// The data of minizip's current entry, decrypted and inflated (or decoded
// from zstd's frames: those of an entry of several frames on several
// threads, by a FrameDecoder) here from the raw bytes minizip reads, so that the
// reader knows how many bytes the entry really gives and what their CRC-32
// is. minizip alone stops at the
// declared size, and checks the CRC only when it got there: a stream that
// ends early would pass as whole, one that goes on would be cut unnoticed.
//
//   closed --open--> open --read...--> (0: end of data) --finish--> checked
//
// Any failure leaves the reader for its destructor, which closes the entry.
class EntryReader {
public:
    EntryReader(unzFile archive, InflateBuffers& buffers);
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // `password` is used only for an encrypted entry; a wrong one is told by
    // the check byte of the encryption header.
    UnzipFailure open(const unz_file_info64& info, const char* password);
    // Fills `buffer` unless the data ends; `produced` 0 means the end.
    UnzipFailure read(uint8_t* buffer, uint32_t size, uint32_t& produced);
    // After the end: the size and the CRC-32 against the declared ones.
    UnzipFailure finish();
    // For a caller that sums the CRC-32 of the data itself, on another
    // thread: read() then leaves it, and finish() takes the caller's.
    void leaveCrc() { crcLeft = true; }
    void setCrc(uint32_t value) { crc = value; }

    bool isEncrypted() const { return encrypted; }
    uint64_t producedBytes() const { return produced; }
    uint64_t declaredBytes() const { return declared; }
    uint32_t producedCrc() const { return crc; }
    uint32_t declaredCrc() const { return expectedCrc; }
    bool hasDictionary() const { return buffers.dictionary != nullptr; }

private:
    // Raw bytes of the entry, decrypted; 0 at the end of its compressed data.
    UnzipFailure readRaw(uint8_t* buffer, uint32_t size, uint32_t& got);
    UnzipFailure inflateInto(uint8_t* buffer, uint32_t size, uint32_t& count);
    UnzipFailure decodeZstdInto(uint8_t* buffer, uint32_t size, uint32_t& count);
    UnzipFailure chooseZstdDecoder();
    static UnzipFailure ReadRaw(void* reader, uint8_t* buffer, uint32_t size, uint32_t& got);
    void decrypt(uint8_t* buffer, uint32_t size);
    void updateKeys(uint8_t plain);

    unzFile archive;
    InflateBuffers& buffers;
    bool opened = false;
    bool encrypted = false;
    uLong method = kMethodStored;
    bool streamEnded = false;
    bool inputEnded = false;
    bool crcLeft = false;
    z_stream* stream = nullptr;
    ZSTD_DCtx* zstd = nullptr;
    ZSTD_inBuffer zstdInput{};
    size_t zstdFrameLeft = 0;  // 0 between frames: the data may end there
    bool zstdChosen = false;
    std::unique_ptr<FrameDecoder> frames;  // when the entry has several frames
    uint8_t* input = nullptr;
    uint32_t keys[3] = {};
    const z_crc_t* crcTable = nullptr;
    uint64_t produced = 0;
    uint64_t declared = 0;
    uint32_t crc = 0;
    uint32_t expectedCrc = 0;
};

} // namespace archive_internal
