/*
 * Streams entries to a file or a string as a zip archive, deflated or zstd-compressed, optionally
 * encrypted, with 64-bit records where 32-bit fields run out. Control runs from the two public
 * writers into Write, which may train a shared zstd dictionary, sorts the entries, writes each
 * through WriteEntry, then appends the directory and end records. An entry is read once for its
 * CRC and size, again for compression, and a third time if compression did not pay and it must be
 * stored. A Sink tracks the logical end of the archive, and a Written record carries each entry's
 * final values from its local header to its directory record.
 */
#include "zip_writer.h"

#include "utf8_path.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>

#include <zdict.h>
#include <zlib.h>
#include <zstd.h>

namespace tevpack {
namespace {

constexpr uint16_t kVersion = 20;    // 2.0: deflate, encryption
constexpr uint16_t kVersion64 = 45;  // 4.5: the 64-bit extension
constexpr uint16_t kVersionZstd = 63;  // 6.3: zstd
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodZstd = 93;
constexpr uint16_t kFlagEncrypted = 1;
constexpr uint16_t kFlagUtf8 = 1 << 11;
// A 32-bit field holding this value, or a 16-bit one holding kNone16, tells a reader to take the
// real number from the 64-bit records. A real value equal to the mark therefore needs the 64-bit
// form too, which is why the tests against it use >=.
constexpr uint32_t kNone32 = 0xffffffffu;
constexpr uint16_t kNone16 = 0xffffu;
// An entry this large may not fit 32 bits once stored and encrypted.
constexpr uint64_t kLarge = 0xffff0000u;
// One read's worth of content, 1 MiB. It bounds memory for large files and keeps every length
// handed to zlib within its 32-bit uInt.
constexpr size_t kChunk = 1 << 20;

// Zip fields are little-endian whatever the host is, so bytes are shifted out one at a time. Bits
// above the low 16 are dropped without notice. Put32 and Put64 build on this: 0x04034b50 comes out
// as 50 4b 03 04.
void Put16(std::string& out, uint32_t value)
{
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

void Put32(std::string& out, uint32_t value)
{
    Put16(out, value & 0xffff);
    Put16(out, value >> 16);
}

void Put64(std::string& out, uint64_t value)
{
    Put32(out, static_cast<uint32_t>(value & 0xffffffffu));
    Put32(out, static_cast<uint32_t>(value >> 32));
}

// Continues a running CRC, so content can be fed in chunks. Start from crc32(0L, Z_NULL, 0) and
// pass each result back in. The size is narrowed to uInt, so pieces must stay below 4 GiB.
uint32_t Crc(uint32_t crc, const char* data, size_t size)
{
    return static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// Where the archive's bytes go. The end may move back (an entry written
// again stored), and a header already written is mended in place.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool Write(const char* data, size_t size) = 0;
    // Overwrites bytes already written and leaves End() where it was. The patch must lie wholly
    // before the end.
    virtual bool WriteAt(uint64_t offset, const std::string& bytes) = 0;
    virtual void MoveEndBackTo(uint64_t offset) = 0;
    uint64_t End() const { return end; }
    bool Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }

protected:
    // The logical end, where the next Write lands and from which entry and directory offsets are
    // taken. In a file it can lie before the physical end once the end has moved back.
    uint64_t end = 0;
};

class StringSink : public Sink {
public:
    bool Write(const char* data, size_t size) override
    {
        bytes.append(data, size);
        end = bytes.size();
        return true;
    }
    bool WriteAt(uint64_t offset, const std::string& patch) override
    {
        // Replaces as many bytes as the patch has, so the length stays the same and later offsets
        // remain valid.
        bytes.replace(static_cast<size_t>(offset), patch.size(), patch);
        return true;
    }
    void MoveEndBackTo(uint64_t offset) override
    {
        bytes.resize(static_cast<size_t>(offset));
        end = offset;
    }
    std::string bytes;
};

class FileSink : public Sink {
public:
    explicit FileSink(const std::filesystem::path& path) : path(path), out(path, std::ios::binary | std::ios::trunc) {}
    bool IsOpen() const { return out.is_open(); }
    bool Write(const char* data, size_t size) override
    {
        out.write(data, static_cast<std::streamsize>(size));
        // Counted here rather than asked of the stream, because WriteAt moves the stream's
        // position about.
        end += size;
        return static_cast<bool>(out);
    }
    bool WriteAt(uint64_t offset, const std::string& patch) override
    {
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(patch.data(), static_cast<std::streamsize>(patch.size()));
        // Without this seek the next Write would land right after the patch and overwrite the
        // entry's body.
        out.seekp(static_cast<std::streamoff>(end));
        return static_cast<bool>(out);
    }
    void MoveEndBackTo(uint64_t offset) override
    {
        // Only the position moves. The old bytes stay in the file until later writes cover them or
        // Close cuts them off.
        out.seekp(static_cast<std::streamoff>(offset));
        end = offset;
    }
    // What lies beyond the end, from an entry written again, goes.
    bool Close()
    {
        // Closing flushes the buffer, so it must come before the resize, which works on the path.
        // A failed flush marks the stream, and out.good() below reports it.
        out.close();
        std::error_code error;
        std::filesystem::resize_file(path, end, error);
        return out.good() && !error;
    }

private:
    std::filesystem::path path;
    std::ofstream out;
};

// An entry's content, chunk by chunk, as often as asked.
class Content {
public:
    explicit Content(const ZipEntry& entry) : entry(entry) {}
    // Rewinds by opening afresh, which also drops the end-of-file state of the previous pass. Each
    // pass over the content must begin with this call.
    bool Open()
    {
        at = 0;
        if (entry.file.empty())
            return true;
        in = std::make_unique<std::ifstream>(entry.file, std::ios::binary);
        return in->is_open();
    }
    // False at the end or on a read error (then Failed()).
    bool Next(std::string& chunk)
    {
        if (entry.file.empty()) {
            // The start is clamped to the data's size because assign throws when it lies beyond
            // the end. At the end the chunk comes out empty, which stops the caller's loop.
            chunk.assign(entry.data, std::min<size_t>(at, entry.data.size()), kChunk);
            at += chunk.size();
            return !chunk.empty();
        }
        chunk.resize(kChunk);
        in->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read is usually short and sets the stream's fail bit, so the byte count decides
        // what was read, not the stream's state.
        chunk.resize(static_cast<size_t>(in->gcount()));
        return !chunk.empty();
    }
    // Tests bad() alone, since reaching the end sets only the eof and fail bits. Ask this after
    // Next returns false to tell a read error from the end.
    bool Failed() const { return in && in->bad(); }

private:
    const ZipEntry& entry;
    std::unique_ptr<std::ifstream> in;
    size_t at = 0;
};

// The traditional zip encryption's three keys.
class Cipher {
public:
    explicit Cipher(const std::string& password)
    {
        for (char c : password)
            Update(static_cast<uint8_t>(c));
    }
    void Encrypt(std::string& bytes)
    {
        for (char& c : bytes) {
            // The mask comes from the keys as they stand before this byte. A reader must compute
            // the same mask before it knows the plain byte, so Update has to follow and has to be
            // given the plain byte, not the encrypted one.
            const uint32_t temp = (keys[2] | 2) & 0xffff;
            const uint8_t mask = static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
            const uint8_t plain = static_cast<uint8_t>(c);
            Update(plain);
            c = static_cast<char>(plain ^ mask);
        }
    }

private:
    std::array<uint32_t, 3> keys{0x12345678u, 0x23456789u, 0x34567890u};
    // One bare table step. zlib's crc32 inverts the value on the way in and out, which this cipher
    // does not do, so it cannot be used here.
    static uint32_t CrcByte(uint32_t crc, uint8_t byte)
    {
        static const z_crc_t* table = get_crc_table();
        return table[(crc ^ byte) & 0xff] ^ (crc >> 8);
    }
    void Update(uint8_t c)
    {
        keys[0] = CrcByte(keys[0], c);
        // Unsigned arithmetic wraps modulo 2^32, and the cipher relies on that. The three keys
        // must be updated in this order, as each uses the new value of the one before.
        keys[1] = (keys[1] + (keys[0] & 0xff)) * 134775813u + 1;
        keys[2] = CrcByte(keys[2], static_cast<uint8_t>(keys[1] >> 24));
    }
};

// Eleven filler bytes from the entry's name and CRC, then the check byte
// the reader compares: the CRC's high byte.
std::string EncryptionHeader(const std::string& name, uint32_t crc)
{
    std::string seedText = name + std::string(reinterpret_cast<const char*>(&crc), sizeof crc);
    uint32_t seed = Crc(static_cast<uint32_t>(crc32(0L, Z_NULL, 0)), seedText.data(), seedText.size());
    std::string header;
    for (int i = 0; i < 11; ++i) {
        seed = seed * 1103515245u + 12345u;
        header += static_cast<char>((seed >> 16) & 0xff);
    }
    header += static_cast<char>(crc >> 24);
    return header;
}

// Writes the body of one entry: deflated, or stored; the bytes it wrote.
// A deflated body that grows as large as the content stops early: it will
// be stored.
class BodyWriter {
public:
    // With a password the 12-byte header goes out at once, as the cipher's first bytes. Written()
    // then starts at 12 rather than 0, so the compressors note it as overhead before comparing
    // sizes.
    BodyWriter(Sink& sink, const std::string& password, const std::string& name, uint32_t crc)
        : sink(sink), cipher(password.empty() ? nullptr : std::make_unique<Cipher>(password))
    {
        if (cipher) {
            std::string header = EncryptionHeader(name, crc);
            Emit(header);
        }
    }
    // Encrypts `bytes` in place, so the caller's buffer no longer holds the content afterwards and
    // must be refilled, not reused. The count takes in the encryption header, as the entry's
    // compressed size must.
    bool Emit(std::string& bytes)
    {
        if (cipher)
            cipher->Encrypt(bytes);
        written += bytes.size();
        return sink.Write(bytes);
    }
    uint64_t Written() const { return written; }

private:
    Sink& sink;
    std::unique_ptr<Cipher> cipher;
    uint64_t written = 0;
};

// NotSmaller is no error: it leaves `error` untouched and tells WriteEntry to move the end back
// and store the content instead.
enum class Outcome { Written, NotSmaller, Failed };

// Streams the content through zlib into `body`. `size` is the measured content size and serves
// only to judge whether deflating pays.
Outcome Deflated(const ZipEntry& entry, Content& content, BodyWriter& body, uint64_t size, std::string& error)
{
    z_stream stream{};
    // Negative window bits ask for a raw deflate stream without zlib's own header and checksum.
    // Zip expects that form and keeps the CRC in its headers.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        error = "cannot deflate '" + entry.name + "'";
        return Outcome::Failed;
    }
    const uint64_t overhead = body.Written();
    std::string chunk, out(kChunk, '\0');
    Outcome outcome = Outcome::Written;
    if (!content.Open()) {
        deflateEnd(&stream);
        error = "cannot read " + Utf8(entry.file);
        return Outcome::Failed;
    }
    bool more = content.Next(chunk);
    for (;;) {
        stream.next_in = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_in = static_cast<uInt>(more ? chunk.size() : 0);
        // The end of the content is known only when Next returns nothing, so finishing takes one
        // more round with no input.
        const int flush = more ? Z_NO_FLUSH : Z_FINISH;
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            status = deflate(&stream, flush);
            std::string produced(out.data(), out.size() - stream.avail_out);
            if (!produced.empty() && !body.Emit(produced)) {
                error = "cannot write the archive";
                outcome = Outcome::Failed;
            }
        } while (outcome == Outcome::Written && stream.avail_out == 0 && status != Z_STREAM_END);
        if (outcome != Outcome::Written || status == Z_STREAM_END)
            break;
        if (body.Written() - overhead >= size) {
            outcome = Outcome::NotSmaller;
            break;
        }
        more = content.Next(chunk);
        if (content.Failed()) {
            error = "cannot read " + Utf8(entry.file);
            outcome = Outcome::Failed;
            break;
        }
    }
    deflateEnd(&stream);
    // The break at the stream's end skips the check inside the loop, and the last flush may have
    // added much. Small files are judged here: a single byte deflates to three, so it is stored.
    if (outcome == Outcome::Written && body.Written() - overhead >= size)
        outcome = Outcome::NotSmaller;
    return outcome;
}

// The frames of zstd, each `frameBytes` of content or what is left, then,
// when there are several, the skippable frame of their table (zstd's seekable format: per frame its
// compressed and its content size, then the count, a descriptor without
// checksums, and the format's magic number).
class ZstdFrames {
public:
    ZstdFrames(int level, uint64_t frameBytes, const ZSTD_CDict* dictionary)
        : context(ZSTD_createCCtx()), out(ZSTD_CStreamOutSize(), '\0'), frameBytes(frameBytes)
    {
        // These settings stay with the context from frame to frame. The dictionary is only
        // referenced, so it must outlive this object. A rejected setting leaves Ready() false, and
        // Add must not be called then.
        ok = context != nullptr && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level))
            && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1))
            && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0))
            && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, kZstdWindowLog))
            && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1))
            && (dictionary == nullptr || !ZSTD_isError(ZSTD_CCtx_refCDict(context, dictionary)));
    }
    ~ZstdFrames() { ZSTD_freeCCtx(context); }
    ZstdFrames(const ZstdFrames&) = delete;
    ZstdFrames& operator=(const ZstdFrames&) = delete;
    bool Ready() const { return ok; }

    // Compresses `data`, the next bytes of an entry of `size` in all.
    bool Add(const char* data, size_t length, uint64_t size, BodyWriter& body)
    {
        while (length > 0) {
            if (frameIn == 0) {
                frameStart = body.Written();
                frameSize = std::min<uint64_t>(frameBytes, size - consumed);
                // The pledge holds for one frame only, so it is made anew at each start. It puts
                // the content size in the frame's header, and zstd reports an error if the frame
                // ends with a different amount.
                if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context, frameSize)))
                    return false;
            }
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, frameSize - frameIn));
            const bool ends = frameIn + piece == frameSize;
            if (!Compress(data, piece, ends ? ZSTD_e_end : ZSTD_e_continue, body))
                return false;
            data += piece;
            length -= piece;
            frameIn += piece;
            consumed += piece;
            if (ends) {
                // Ending a frame flushes all its output, so only now does the difference in
                // Written() give its full compressed size.
                table.push_back({static_cast<uint32_t>(body.Written() - frameStart), static_cast<uint32_t>(frameSize)});
                frameIn = 0;
            }
        }
        return true;
    }

    // Call once after the last Add. The table goes through Emit like the frames, so it is
    // encrypted with them and counts towards the compressed size.
    bool Finish(BodyWriter& body)
    {
        // One frame needs no table, and small files are most files.
        if (table.size() < 2)
            return true;
        std::string seekTable;
        Put32(seekTable, 0x184D2A5E);
        // The frame's size leaves out its own first 8 bytes: 8 for each table row, then 4 for the
        // count, 1 for the descriptor and 4 for the closing number. Three frames give 3 * 8 + 9 =
        // 33.
        Put32(seekTable, static_cast<uint32_t>(table.size() * 8 + 9));
        for (const auto& [compressed, content] : table) {
            Put32(seekTable, compressed);
            Put32(seekTable, content);
        }
        Put32(seekTable, static_cast<uint32_t>(table.size()));
        seekTable += '\0';
        Put32(seekTable, 0x8F92EAB1);
        return body.Emit(seekTable);
    }

private:
    bool Compress(const char* data, size_t length, ZSTD_EndDirective mode, BodyWriter& body)
    {
        ZSTD_inBuffer input{data, length, 0};
        for (;;) {
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            const size_t left = ZSTD_compressStream2(context, &output, &input, mode);
            if (ZSTD_isError(left))
                return false;
            std::string produced(out.data(), output.pos);
            if (!produced.empty() && !body.Emit(produced))
                return false;
            // zstd may keep input inside the context, so the two modes finish differently:
            // continuing is done once the input is taken, ending only once nothing is left to
            // flush.
            if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size)
                return true;
        }
    }

    ZSTD_CCtx* context;
    std::string out;  // what the compressor gives, before it is written
    bool ok = false;
    const uint64_t frameBytes;
    uint64_t consumed = 0;
    uint64_t frameIn = 0;
    uint64_t frameSize = 0;
    uint64_t frameStart = 0;
    std::vector<std::pair<uint32_t, uint32_t>> table;
};

// The zstd counterpart of Deflated, with the same outcomes. It gives up after any chunk that
// brings the output up to the content's size.
Outcome Zstded(const ZipEntry& entry, Content& content, BodyWriter& body, uint64_t size,
               const Compression& compression, const ZSTD_CDict* dictionary, std::string& error)
{
    ZstdFrames frames(compression.zstdLevel, compression.zstdFrameBytes, dictionary);
    if (!frames.Ready()) {
        error = "cannot compress '" + entry.name + "' with zstd at level " + std::to_string(compression.zstdLevel);
        return Outcome::Failed;
    }
    const uint64_t overhead = body.Written();
    if (!content.Open()) {
        error = "cannot read " + Utf8(entry.file);
        return Outcome::Failed;
    }
    std::string chunk;
    while (content.Next(chunk)) {
        if (!frames.Add(chunk.data(), chunk.size(), size, body)) {
            error = "cannot write the archive";
            return Outcome::Failed;
        }
        if (body.Written() - overhead >= size)
            return Outcome::NotSmaller;
    }
    if (content.Failed()) {
        error = "cannot read " + Utf8(entry.file);
        return Outcome::Failed;
    }
    if (!frames.Finish(body)) {
        error = "cannot write the archive";
        return Outcome::Failed;
    }
    // The seek table counts too: it can tip a barely smaller body over to being stored.
    return body.Written() - overhead >= size ? Outcome::NotSmaller : Outcome::Written;
}

// Copies the content unchanged apart from encryption. Emit encrypts the chunk in place, which does
// no harm because Next refills it.
bool Stored(const ZipEntry& entry, Content& content, BodyWriter& body, std::string& error)
{
    std::string chunk;
    if (!content.Open()) {
        error = "cannot read " + Utf8(entry.file);
        return false;
    }
    while (content.Next(chunk)) {
        if (!body.Emit(chunk)) {
            error = "cannot write the archive";
            return false;
        }
    }
    if (content.Failed())
        error = "cannot read " + Utf8(entry.file);
    return !content.Failed();
}

// Filled in by WriteEntry in two steps: CRC, size, offset, flags and `large` before the body, then
// method, compressed size and version after it. `large` governs both headers, so it must not
// change in between.
struct Written {
    uint16_t version = kVersion;  // needed to extract
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    bool large = false;
};

// The content's CRC and size, read once before it is written: an encrypted
// entry's header is made from the CRC.
bool MeasureContent(const ZipEntry& entry, Content& content, uint32_t& crc, uint64_t& size, std::string& error)
{
    std::string chunk;
    crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    size = 0;
    if (!content.Open()) {
        error = "cannot read " + Utf8(entry.file);
        return false;
    }
    while (content.Next(chunk)) {
        crc = Crc(crc, chunk.data(), chunk.size());
        size += chunk.size();
    }
    if (content.Failed()) {
        error = "cannot read " + Utf8(entry.file);
        return false;
    }
    // Only a file is checked against the size its entry recorded earlier; for content in memory
    // entry.size is not consulted.
    if (!entry.file.empty() && size != entry.size) {
        error = Utf8(entry.file) + " changed while the payload was built";
        return false;
    }
    return true;
}

// The local header as far as it is known before the body: the method and
// the compressed size are mended by MendLocalHeader once it is written.
std::string LocalHeader(const ZipEntry& entry, const Written& w, bool zstd)
{
    std::string header;
    Put32(header, 0x04034b50);
    Put16(header, zstd ? kVersionZstd : w.large ? kVersion64 : kVersion);
    Put16(header, w.flags);
    Put16(header, kMethodDeflate);
    // The time, in the low half, comes before the date.
    Put16(header, entry.dosDateTime & 0xffff);
    Put16(header, entry.dosDateTime >> 16);
    Put32(header, w.crc);
    Put32(header, 0);
    Put32(header, w.large ? kNone32 : static_cast<uint32_t>(w.size));
    Put16(header, static_cast<uint32_t>(entry.name.size()));
    Put16(header, w.large ? 20 : 0);
    header += entry.name;
    if (w.large) {
        Put16(header, 0x0001);
        // Sixteen bytes of 64-bit sizes follow, content size first. With the 4 bytes of tag and
        // length they make up the 20 announced above. The compressed size is a zero placeholder.
        Put16(header, 16);
        Put64(header, w.size);
        Put64(header, 0);
    }
    return header;
}

bool MendLocalHeader(Sink& sink, const ZipEntry& entry, const Written& w)
{
    std::string method;
    Put16(method, w.version);
    Put16(method, w.flags);
    Put16(method, w.method);
    std::string compressed;
    Put32(compressed, w.large ? kNone32 : static_cast<uint32_t>(w.compressed));
    // Version, flags and method are neighbours from byte 4 of the header, and the compressed size
    // is at byte 18. These offsets follow from the order in LocalHeader and must change with it.
    bool mended = sink.WriteAt(w.offset + 4, method) && sink.WriteAt(w.offset + 18, compressed);
    if (w.large) {
        std::string extraSize;
        Put64(extraSize, w.compressed);
        // Past the 30 fixed bytes and the name, 12 skips the tag, the length and the content size.
        // For a five-byte name this is byte 47 of the header.
        mended = mended && sink.WriteAt(w.offset + 30 + entry.name.size() + 12, extraSize);
    }
    return mended;
}

// Measures, writes a provisional header, tries the chosen compression, falls back to storing, then
// mends the header. On success `w` holds all that DirectoryRecord needs.
bool WriteEntry(Sink& sink, const ZipEntry& entry, const std::string& password, const Compression& compression,
                const ZSTD_CDict* dictionary, Written& w, std::string& error)
{
    Content content(entry);
    uint32_t crc = 0;
    uint64_t size = 0;
    if (!MeasureContent(entry, content, crc, size, error))
        return false;
    w.crc = crc;
    w.size = size;
    // Decided before the body is written, because the 64-bit extra field takes up room in the
    // header and cannot be added later.
    w.large = size >= kLarge;
    w.offset = sink.End();
    if (std::any_of(entry.name.begin(), entry.name.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; }))
        w.flags |= kFlagUtf8;
    if (!password.empty())
        w.flags |= kFlagEncrypted;

    const bool zstd = compression.method == Compression::Method::Zstd;
    if (!sink.Write(LocalHeader(entry, w, zstd))) {
        error = "cannot write the archive";
        return false;
    }
    const uint64_t bodyStart = sink.End();

    w.method = zstd ? kMethodZstd : kMethodDeflate;
    // An empty entry skips compression and goes straight to being stored. With a password its body
    // is still the 12-byte encryption header, so its compressed size is 12 and not 0.
    Outcome outcome = Outcome::NotSmaller;
    if (size != 0) {
        BodyWriter body(sink, password, entry.name, crc);
        outcome = zstd ? Zstded(entry, content, body, size, compression,
                                dictionary != nullptr && size <= kDictionaryFileBytes ? dictionary : nullptr, error)
                       : Deflated(entry, content, body, size, error);
        w.compressed = body.Written();
    }
    if (outcome == Outcome::Failed)
        return false;
    if (outcome == Outcome::NotSmaller) {
        sink.MoveEndBackTo(bodyStart);
        // A new BodyWriter restarts the cipher and the count and writes the encryption header
        // again, since the first one was dropped with the failed attempt.
        BodyWriter body(sink, password, entry.name, crc);
        if (!Stored(entry, content, body, error))
            return false;
        w.method = kMethodStored;
        w.compressed = body.Written();
    }
    w.version = w.method == kMethodZstd ? kVersionZstd : w.large ? kVersion64 : kVersion;
    if (!MendLocalHeader(sink, entry, w)) {
        error = "cannot write the archive";
        return false;
    }
    return true;
}

// Repeats the entry's final values for the directory, adding where its local header begins. It
// must run after WriteEntry has filled `w`.
void DirectoryRecord(std::string& directory, const ZipEntry& entry, const Written& w)
{
    const bool farOffset = w.offset >= kNone32;
    std::string extra;
    // The extra field holds just the values whose 32-bit fields carry the mark, in the format's
    // fixed order: 8 bytes for a far offset alone, 16 for a large entry, 24 for both.
    if (w.large || farOffset) {
        std::string fields;
        if (w.large) {
            Put64(fields, w.size);
            Put64(fields, w.compressed);
        }
        if (farOffset)
            Put64(fields, w.offset);
        Put16(extra, 0x0001);
        Put16(extra, static_cast<uint32_t>(fields.size()));
        extra += fields;
    }
    const uint16_t version = std::max(w.version, extra.empty() ? kVersion : kVersion64);
    Put32(directory, 0x02014b50);
    Put16(directory, version);  // made by MS-DOS: attributes are DOS ones
    Put16(directory, version);
    Put16(directory, w.flags);
    Put16(directory, w.method);
    Put16(directory, entry.dosDateTime & 0xffff);
    Put16(directory, entry.dosDateTime >> 16);
    Put32(directory, w.crc);
    Put32(directory, w.large ? kNone32 : static_cast<uint32_t>(w.compressed));
    Put32(directory, w.large ? kNone32 : static_cast<uint32_t>(w.size));
    Put16(directory, static_cast<uint32_t>(entry.name.size()));
    Put16(directory, static_cast<uint32_t>(extra.size()));
    Put16(directory, 0);  // comment
    Put16(directory, 0);  // disk
    Put16(directory, 0);  // internal attributes
    Put32(directory, 0);  // external attributes: a normal file
    Put32(directory, farOffset ? kNone32 : static_cast<uint32_t>(w.offset));
    directory += entry.name;
    directory += extra;
}

void EndRecords(std::string& out, uint64_t count, uint64_t directorySize, uint64_t directoryOffset)
{
    // One value out of range brings in the 64-bit record and its locator. In the classic record
    // below, each field is marked on its own, so those that fit keep their real values.
    const bool large = count >= kNone16 || directorySize >= kNone32 || directoryOffset >= kNone32;
    if (large) {
        // The 64-bit record begins where the directory ends: a directory of 200 bytes at 1000 puts
        // it at 1200. This holds only if these records are written right after the directory.
        const uint64_t record = directoryOffset + directorySize;
        Put32(out, 0x06064b50);
        Put64(out, 44);  // the size of the rest of the record
        Put16(out, kVersion64);
        Put16(out, kVersion64);
        Put32(out, 0);
        Put32(out, 0);
        Put64(out, count);
        Put64(out, count);
        Put64(out, directorySize);
        Put64(out, directoryOffset);
        Put32(out, 0x07064b50);
        Put32(out, 0);
        Put64(out, record);
        Put32(out, 1);
    }
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, count >= kNone16 ? kNone16 : static_cast<uint32_t>(count));
    Put16(out, count >= kNone16 ? kNone16 : static_cast<uint32_t>(count));
    Put32(out, directorySize >= kNone32 ? kNone32 : static_cast<uint32_t>(directorySize));
    Put32(out, directoryOffset >= kNone32 ? kNone32 : static_cast<uint32_t>(directoryOffset));
    Put16(out, 0);
}

// The small files' content, at most about a hundred times the dictionary
// (what zstd's trainer is made for): evenly spread over the files where
// there are more.
bool DictionarySamples(const std::vector<ZipEntry>& entries, std::string& samples, std::vector<size_t>& sizes,
                       std::string& error)
{
    std::vector<const ZipEntry*> small;
    for (const ZipEntry& entry : entries) {
        const uint64_t size = entry.file.empty() ? entry.data.size() : entry.size;
        if (size > 0 && size <= kDictionaryFileBytes)
            small.push_back(&entry);
    }
    // Too few files is no error; the samples stay empty and the archive does without a dictionary.
    if (small.size() < kDictionarySamples)
        return true;
    uint64_t total = 0;
    for (const ZipEntry* entry : small)
        total += entry->file.empty() ? entry->data.size() : entry->size;
    const uint64_t wanted = 100 * uint64_t{kDictionaryBytes};
    // The division rounds down and is kept at 1 or more, since a step of 0 would never end the
    // loop. A total 3.5 times what is wanted gives a step of 3, so every third file is read.
    const size_t step = static_cast<size_t>(std::max<uint64_t>(1, total / wanted));
    for (size_t i = 0; i < small.size(); i += step) {
        Content content(*small[i]);
        if (!content.Open()) {
            error = "cannot read " + Utf8(small[i]->file);
            return false;
        }
        const size_t before = samples.size();
        std::string chunk;
        while (content.Next(chunk))
            samples += chunk;
        if (content.Failed()) {
            error = "cannot read " + Utf8(small[i]->file);
            return false;
        }
        // The trainer takes all samples in one run of bytes and tells them apart by these sizes,
        // so they must keep the order of the content.
        sizes.push_back(samples.size() - before);
    }
    return true;
}

// The dictionary of the archive's small files, or none where they are too
// few or zstd's trainer finds nothing to learn from them.
bool TrainDictionary(const std::vector<ZipEntry>& entries, std::string& dictionary, std::string& error)
{
    std::string samples;
    std::vector<size_t> sizes;
    if (!DictionarySamples(entries, samples, sizes, error))
        return false;
    // Checked again because stepping over files can leave fewer samples than there were small
    // files.
    if (sizes.size() < kDictionarySamples)
        return true;
    dictionary.resize(kDictionaryBytes);
    const size_t made =
        ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), samples.data(), sizes.data(), static_cast<unsigned>(sizes.size()));
    // The buffer was sized for the largest dictionary; it is cut to what was made, or emptied when
    // training failed, which Write takes as no dictionary.
    dictionary.resize(ZDICT_isError(made) ? 0 : made);
    return true;
}

// Writes the whole archive to `sink`. It changes `entries` by adding the dictionary and sorting,
// so both callers hand over their own copy.
bool Write(std::vector<ZipEntry>& entries, const std::string& password, const Compression& compression, Sink& sink,
           std::string& error)
{
    std::unique_ptr<ZSTD_CDict, size_t (*)(ZSTD_CDict*)> dictionary(nullptr, ZSTD_freeCDict);
    if (compression.method == Compression::Method::Zstd && compression.zstdDictionary) {
        std::string trained;
        if (!TrainDictionary(entries, trained, error))
            return false;
        if (!trained.empty()) {
            // Made before `trained` is moved into its entry; zstd keeps its own copy of the bytes.
            // The level is given here as well because a prepared dictionary carries its own
            // compression settings.
            dictionary.reset(ZSTD_createCDict(trained.data(), trained.size(), compression.zstdLevel));
            if (!dictionary) {
                error = "cannot compress with the zstd dictionary of the archive";
                return false;
            }
            ZipEntry entry;
            entry.name = kZstdDictionaryEntry;
            entry.data = std::move(trained);
            entries.push_back(std::move(entry));
        }
    }
    // Sorting by name makes the archive's order independent of the order the entries came in, as
    // long as names differ. It must follow the push so that the dictionary takes its place too.
    std::sort(entries.begin(), entries.end(), [](const ZipEntry& a, const ZipEntry& b) { return a.name < b.name; });
    std::string directory;
    for (const ZipEntry& entry : entries) {
        Written w;
        const bool isDictionary = dictionary && entry.name == kZstdDictionaryEntry && entry.file.empty();
        // The dictionary's own entry is compressed without it, since a reader must unpack that
        // entry before it has the dictionary.
        if (!WriteEntry(sink, entry, password, compression, isDictionary ? nullptr : dictionary.get(), w, error))
            return false;
        DirectoryRecord(directory, entry, w);
    }
    const uint64_t directoryOffset = sink.End();
    std::string end;
    EndRecords(end, entries.size(), directory.size(), directoryOffset);
    if (!sink.Write(directory) || !sink.Write(end)) {
        error = "cannot write the archive";
        return false;
    }
    return true;
}

} // namespace

// Packs a time as zip stores it, the date in the high half and the clock in the low. It is
// converted as UTC, so the build machine's time zone has no effect. Times after `latest` are
// lowered to it, and those outside the format's years are clamped to its first or last moment.
uint32_t DosDateTime(std::time_t time, std::optional<std::time_t> latest)
{
    if (latest && time > *latest)
        time = *latest;
    std::tm parts{};
#ifdef _WIN32
    const bool converted = gmtime_s(&parts, &time) == 0;
#else
    const bool converted = gmtime_r(&time, &parts) != nullptr;
#endif
    if (!converted || parts.tm_year < 80)
        return 0x00210000;  // 1980-01-01 00:00
    if (parts.tm_year > 207)
        return (((127u << 9) | (12u << 5) | 31u) << 16) | (23u << 11) | (59u << 5) | 29u;  // 2107-12-31 23:59:58
    // tm_year counts from 1900 and the format from 1980, hence the 80. tm_mon starts at 0 but the
    // format's months at 1.
    const uint32_t date = static_cast<uint32_t>(((parts.tm_year - 80) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
    // Five bits are left for the seconds, so they are kept in steps of two: 10:20:31 becomes
    // 0x528f and reads back as 10:20:30.
    const uint32_t clock = static_cast<uint32_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
    return (date << 16) | clock;
}

// Empties an existing file at `out` as soon as it is opened. `entries` is taken by value because
// Write alters it.
bool WriteZipFile(std::vector<ZipEntry> entries, const std::string& password, const std::filesystem::path& out,
                  std::string& error, const Compression& compression)
{
    FileSink sink(out);
    if (!sink.IsOpen()) {
        error = "cannot write " + Utf8(out);
        return false;
    }
    const bool written = Write(entries, password, compression, sink, error);
    // Close runs even after a failure, but its error is reported only if writing succeeded, so the
    // first cause is not overwritten.
    if (!sink.Close() && written) {
        error = "cannot write " + Utf8(out);
        return false;
    }
    return written;
}

// An empty string means failure, with the reason in `error`. It cannot be mistaken for an archive,
// since even one without entries has the 22-byte end record.
std::string WriteZip(std::vector<ZipEntry> entries, const std::string& password, std::string& error,
                     const Compression& compression)
{
    StringSink sink;
    if (!Write(entries, password, compression, sink, error))
        return {};
    return sink.bytes;
}

} // namespace tevpack
