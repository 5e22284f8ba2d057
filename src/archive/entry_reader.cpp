#include "archive/entry_reader.h"

#include "archive/archive_support.h"

#include <zstd_errors.h>

namespace archive_internal {

namespace {

constexpr uLong kEncryptedFlag = 1;
constexpr uLong kDataDescriptorFlag = 8;
constexpr uint32_t kEncryptionHeaderSize = 12;

} // namespace

InflateBuffers::~InflateBuffers()
{
    if (ready)
        inflateEnd(&stream);
    ZSTD_freeDCtx(zstd);
}

ZSTD_DCtx* InflateBuffers::beginZstd()
{
    if (zstd == nullptr) {
        zstd = ZSTD_createDCtx();
        // tevpack's window; a frame asking for more is refused, not given
        // the memory.
        if (zstd != nullptr && ZSTD_isError(ZSTD_DCtx_setParameter(zstd, ZSTD_d_windowLogMax, kMaxWindowLog))) {
            ZSTD_freeDCtx(zstd);
            zstd = nullptr;
        }
    }
    if (zstd != nullptr && ZSTD_isError(ZSTD_DCtx_reset(zstd, ZSTD_reset_session_only)))
        return nullptr;
    return zstd;
}

z_stream* InflateBuffers::begin()
{
    // What the last entry left unread is not the next one's.
    stream.next_in = Z_NULL;
    stream.avail_in = 0;
    if (ready)
        return inflateReset(&stream) == Z_OK ? &stream : nullptr;
    // Negative window bits mean raw deflate, as zip entries carry no zlib header. On failure ready
    // stays false, and the next entry tries again.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return nullptr;
    ready = true;
    return &stream;
}

uint8_t* InflateBuffers::input()
{
    // Allocated at the first deflated entry and left unfilled, since inflate reads only the bytes
    // that avail_in counts.
    if (!inputBytes)
        inputBytes = std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
    return inputBytes.get();
}

EntryReader::EntryReader(unzFile archive, InflateBuffers& buffers) : archive(archive), buffers(buffers) {}

EntryReader::~EntryReader()
{
    LastErrorKept kept;
    if (opened)
        unzCloseCurrentFile(archive);
}

UnzipFailure EntryReader::open(const unz_file_info64& info, const char* password)
{
    if (info.compression_method != kMethodStored && info.compression_method != kMethodDeflate
        && info.compression_method != kMethodZstd)
        return UnzipFailure::UnsupportedMethod;
    encrypted = (info.flag & kEncryptedFlag) != 0;
    if (encrypted && password == nullptr)
        return UnzipFailure::MissingPassword;
    int rawMethod = 0;
    int level = 0;
    if (unzOpenCurrentFile2(archive, &rawMethod, &level, 1) != UNZ_OK)
        return UnzipFailure::DamagedHeader;
    opened = true;
    declared = info.uncompressed_size;
    expectedCrc = static_cast<uint32_t>(info.crc);
    crc = static_cast<uint32_t>(crc32(0, nullptr, 0));

    if (encrypted) {
        // The traditional zip encryption: three keys stirred by the password,
        // then a 12-byte header whose last byte repeats the CRC's high byte,
        // or the time's when the sizes follow the data.
        crcTable = get_crc_table();
        keys[0] = 0x12345678;
        keys[1] = 0x23456789;
        keys[2] = 0x34567890;
        for (const char* c = password; *c != '\0'; ++c)
            updateKeys(static_cast<uint8_t>(*c));
        uint8_t header[kEncryptionHeaderSize];
        uint32_t got = 0;
        const UnzipFailure failure = readRaw(header, kEncryptionHeaderSize, got);
        if (failure != UnzipFailure::None)
            return failure;
        if (got != kEncryptionHeaderSize)
            return UnzipFailure::Truncated;
        const uint8_t check = (info.flag & kDataDescriptorFlag) != 0 ? static_cast<uint8_t>(info.dosDate >> 8)
                                                                      : static_cast<uint8_t>(info.crc >> 24);
        if (header[kEncryptionHeaderSize - 1] != check)
            return UnzipFailure::WrongPassword;
    }

    method = info.compression_method;
    if (method == kMethodDeflate) {
        input = buffers.input();
        stream = buffers.begin();
        if (stream == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return UnzipFailure::System;
        }
    } else if (method == kMethodZstd) {
        input = buffers.input();
        zstd = buffers.beginZstd();
        zstdInput = {input, 0, 0};
        if (zstd == nullptr || ZSTD_isError(ZSTD_DCtx_refDDict(zstd, buffers.dictionary))) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return UnzipFailure::System;
        }
    }
    return UnzipFailure::None;
}

UnzipFailure EntryReader::readRaw(uint8_t* buffer, uint32_t size, uint32_t& got)
{
    got = 0;
    const int read = unzReadCurrentFile(archive, buffer, size);
    // minizip answers Z_ERRNO when the archive file gave fewer bytes than
    // the entry's compressed size.
    if (read == UNZ_ERRNO)
        return UnzipFailure::Truncated;
    if (read < 0)
        return UnzipFailure::DamagedData;
    // Zero bytes without a failure means that the entry's data is used up.
    got = static_cast<uint32_t>(read);
    if (encrypted)
        decrypt(buffer, got);
    return UnzipFailure::None;
}

UnzipFailure EntryReader::inflateInto(uint8_t* buffer, uint32_t size, uint32_t& count)
{
    stream->next_out = buffer;
    stream->avail_out = size;
    while (stream->avail_out > 0) {
        if (stream->avail_in == 0 && !inputEnded) {
            uint32_t got = 0;
            const UnzipFailure failure = readRaw(input, kChunkSize, got);
            if (failure != UnzipFailure::None)
                return failure;
            inputEnded = got == 0;
            stream->next_in = input;
            stream->avail_in = got;
        }
        const int answer = inflate(stream, Z_NO_FLUSH);
        if (answer == Z_STREAM_END) {
            streamEnded = true;
            break;
        }
        // No progress with all input used: the stream lacks its end.
        if (answer != Z_OK)
            return UnzipFailure::DamagedData;
    }
    count = size - stream->avail_out;
    return UnzipFailure::None;
}

UnzipFailure EntryReader::ReadRaw(void* reader, uint8_t* buffer, uint32_t size, uint32_t& got)
{
    return static_cast<EntryReader*>(reader)->readRaw(buffer, size, got);
}

// An entry whose first frame holds less than the entry declares has more
// frames: they are independent (tevpack writes them so), and go to a
// FrameDecoder. A frame too large for one (not tevpack's) and an entry of
// one frame, most entries, are decoded here as they stream in.
UnzipFailure EntryReader::chooseZstdDecoder()
{
    zstdChosen = true;
    uint32_t got = 0;
    if (const UnzipFailure failure = readRaw(input, kChunkSize, got); failure != UnzipFailure::None)
        return failure;
    inputEnded = got == 0;
    zstdInput = {input, got, 0};
    const unsigned long long first = ZSTD_getFrameContentSize(input, got);
    if (first == ZSTD_CONTENTSIZE_UNKNOWN || first == ZSTD_CONTENTSIZE_ERROR || first >= declared
        || first > kMaxFrameBytes)
        return UnzipFailure::None;
    try {
        frames = std::make_unique<FrameDecoder>(ReadRaw, this, input, got, buffers.dictionary);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return UnzipFailure::System;
    }
    return UnzipFailure::None;
}

// One frame after another (tevpack writes independent frames, and a
// skippable frame with their table at the end, which the decoder passes
// over); the data may end only between two frames.
UnzipFailure EntryReader::decodeZstdInto(uint8_t* buffer, uint32_t size, uint32_t& count)
{
    if (!zstdChosen) {
        if (const UnzipFailure failure = chooseZstdDecoder(); failure != UnzipFailure::None)
            return failure;
    }
    if (frames) {
        const UnzipFailure failure = frames->read(buffer, size, count);
        streamEnded = failure == UnzipFailure::None && count == 0;
        return failure;
    }
    ZSTD_outBuffer output{buffer, size, 0};
    while (output.pos < output.size) {
        const bool inputUsed = zstdInput.pos == zstdInput.size;
        if (inputUsed && !inputEnded) {
            uint32_t got = 0;
            const UnzipFailure failure = readRaw(input, kChunkSize, got);
            if (failure != UnzipFailure::None)
                return failure;
            inputEnded = got == 0;
            zstdInput = {input, got, 0};
            continue;
        }
        if (inputUsed && zstdFrameLeft == 0) {
            streamEnded = true;
            break;
        }
        // With the input used up, the decoder may still hold a frame's end.
        const size_t before = output.pos;
        const size_t answer = ZSTD_decompressStream(zstd, &output, &zstdInput);
        if (ZSTD_isError(answer))
            return ZstdFailure(answer);
        zstdFrameLeft = answer;
        if (inputUsed && answer != 0 && output.pos == before)
            return UnzipFailure::DamagedData;  // the data ends inside a frame
    }
    count = static_cast<uint32_t>(output.pos);
    return UnzipFailure::None;
}

UnzipFailure EntryReader::read(uint8_t* buffer, uint32_t size, uint32_t& count)
{
    count = 0;
    UnzipFailure failure = UnzipFailure::None;
    if (method == kMethodStored)
        failure = readRaw(buffer, size, count);
    else if (!streamEnded)
        failure = method == kMethodDeflate ? inflateInto(buffer, size, count) : decodeZstdInto(buffer, size, count);
    if (failure != UnzipFailure::None)
        return failure;
    produced += count;
    if (!crcLeft)
        crc = static_cast<uint32_t>(crc32(crc, buffer, count));
    if (produced > declared)
        return UnzipFailure::SizeMismatch;
    return UnzipFailure::None;
}

UnzipFailure EntryReader::finish()
{
    // read catches only too many bytes; too few show here, once reading is over.
    if (produced != declared)
        return UnzipFailure::SizeMismatch;
    if (crc != expectedCrc)
        return UnzipFailure::ChecksumMismatch;
    return UnzipFailure::None;
}

// Each key is stirred with the new value of the one before, so the three lines cannot change
// places.
void EntryReader::updateKeys(uint8_t plain)
{
    keys[0] = crcTable[(keys[0] ^ plain) & 0xff] ^ (keys[0] >> 8);
    keys[1] = (keys[1] + (keys[0] & 0xff)) * 134775813 + 1;
    keys[2] = crcTable[(keys[2] ^ (keys[1] >> 24)) & 0xff] ^ (keys[2] >> 8);
}

void EntryReader::decrypt(uint8_t* buffer, uint32_t size)
{
    for (uint32_t i = 0; i < size; ++i) {
        // If the low half of keys[2] is 0x0100, temp is 0x0102; times 0x0103 that makes 0x10506,
        // and the byte is XORed with 0x05. The largest product still fits in 32 bits.
        const uint32_t temp = (keys[2] & 0xffff) | 2;
        buffer[i] = static_cast<uint8_t>(buffer[i] ^ (((temp * (temp ^ 1)) >> 8) & 0xff));
        // Takes the byte already decrypted, so each byte must pass exactly once and in order: a
        // skipped one would spoil all that follow.
        updateKeys(buffer[i]);
    }
}

} // namespace archive_internal
