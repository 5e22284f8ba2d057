/*
 * Builds a tiny 32-bit Windows program in memory and follows how a setup file is made from it. The
 * SHA-256 code comes first, because the header of the setup section carries such a digest.
 * AddSection's result is then read back field by field, SetupSection's bytes are walked entry by
 * entry, and WriteSetupFile joins a kit and a payload on disk. The constants from kPe to kTable
 * describe the layout SmallestProgram writes, so the two must change together, along with the
 * numbers the tests expect.
 */
#include "setup_file_writer.h"

#include "sha256.h"
#include "workspace.h"

#include "setup_file_format.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the lowest byte first, as the PE format stores numbers. Each byte is widened before its
// shift, since a plain uint8_t would become a signed int and a high byte moved by 24 could
// overflow it. Nothing checks the range: at + 3 must lie inside the bytes.
uint32_t Get32(const Bytes& bytes, size_t at)
{
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16
        | uint32_t{bytes[at + 3]} << 24;
}

// The counterpart of Get32: 0x1000 is written as 00 10 00 00. It overwrites and does not grow the
// bytes, so the four places must exist.
void Put32(Bytes& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Where things lie in the smallest program below.
constexpr size_t kPe = 0x40;
// Each part starts where the one before it ends: the signature takes 4 bytes, so this is 0x44, the
// optional header follows at 0x58 and the section table at 0x138.
constexpr size_t kCoff = kPe + 4;
constexpr size_t kOptional = kCoff + 20;
constexpr size_t kTable = kOptional + 0xe0;

// A 32-bit program of one section, ".text" at 0x1000, 0x200 bytes of file
// from 0x200: what the linker makes, without the code.
Bytes SmallestProgram()
{
    // 0x200 bytes of headers and 0x200 of section. Whatever is not set below stays zero, which
    // also means no symbol table, no signature and no checksum.
    Bytes image(0x400, 0);
    image[0] = 'M', image[1] = 'Z';
    // The loader finds the PE signature through this field, so it must agree with kPe.
    Put32(image, 0x3c, kPe);
    std::memcpy(&image[kPe], "PE\0\0", 4);
    image[kCoff] = 0x4c, image[kCoff + 1] = 0x01;  // i386
    image[kCoff + 2] = 1;                            // one section
    image[kCoff + 16] = 0xe0;                        // optional header size
    // 0x10b marks the 32-bit form of the optional header. The 64-bit form is 0x20b, which is why
    // one of the refusal cases changes just the second byte.
    image[kOptional] = 0x0b, image[kOptional + 1] = 0x01;
    Put32(image, kOptional + 32, 0x1000);  // section alignment
    Put32(image, kOptional + 36, 0x200);   // file alignment
    Put32(image, kOptional + 56, 0x2000);  // image size
    Put32(image, kOptional + 60, 0x200);   // headers size
    Put32(image, kOptional + 92, 16);      // data directories
    std::memcpy(&image[kTable], ".text", 5);
    // In order: size in memory, address in memory, size in the file, place in the file. The 0x10
    // bytes in memory round up to one page of 0x1000, so the next free address is 0x2000.
    Put32(image, kTable + 8, 0x10);
    Put32(image, kTable + 12, 0x1000);
    Put32(image, kTable + 16, 0x200);
    Put32(image, kTable + 20, 0x200);
    return image;
}

// Hashes the text in pieces of pieceSize, the last one shorter where it does not divide evenly. An
// empty text adds nothing and gives the digest of no input. A pieceSize of 0 would loop without
// end.
std::string Hex(const std::string& text, size_t pieceSize)
{
    tevpack::Sha256 hash;
    for (size_t at = 0; at < text.size(); at += pieceSize)
        hash.Add(text.data() + at, std::min(pieceSize, text.size() - at));
    return tevpack::HexDigest(hash.Finish());
}

} // namespace

// The published test vectors, fed whole and in pieces that straddle the
// 64-byte blocks.
TEST(Sha256Test, GivesThePublishedDigests)
{
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& item : cases)
        for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1} << 20})
            EXPECT_EQ(Hex(item.text, piece), item.digest) << item.text.size() << " bytes in pieces of " << piece;
}

TEST(SetupSectionTest, AddsTheSectionAfterTheLastAndSetsTheImageAnew)
{
    Bytes image = SmallestProgram();
    const Bytes content(100, 0x5a);
    std::string error;
    ASSERT_TRUE(tevpack::AddSection(image, ".tevset", content, error)) << error;

    EXPECT_EQ(image[kCoff + 2], 2);
    // A section header is 40 bytes long, so the second one follows at 0x160 and still ends below
    // the 0x200 bytes the headers may fill.
    const size_t added = kTable + 40;
    // The name field has 8 bytes and .tevset fills 7, so a zero ends the string here. A name of
    // the full 8 would read on into the virtual size.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[added])), ".tevset");
    EXPECT_EQ(Get32(image, added + 8), 100u);       // virtual size: the content
    EXPECT_EQ(Get32(image, added + 12), 0x2000u);   // after .text, aligned
    EXPECT_EQ(Get32(image, added + 16), 0x200u);    // raw size, aligned
    EXPECT_EQ(Get32(image, added + 20), 0x400u);    // at the old end of the file
    // The flags for initialised data and for reading, with neither writing nor running allowed.
    EXPECT_EQ(Get32(image, added + 36), 0x40000040u);
    // The old size 0x2000 plus one page for the 100 bytes of content.
    EXPECT_EQ(Get32(image, kOptional + 56), 0x3000u);
    EXPECT_EQ(Get32(image, kOptional + 8), 0x200u);  // initialised data
    ASSERT_EQ(image.size(), 0x600u);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), image.begin() + 0x400));
    EXPECT_NE(Get32(image, kOptional + 64), 0u) << "the checksum";

    // The image now has the section, so adding it again must fail and not give a second one.
    EXPECT_FALSE(tevpack::AddSection(image, ".tevset", content, error));
    EXPECT_NE(error.find("holds a setup already"), std::string::npos) << error;
}

// The section must be the last thing in the file and a signature must
// come after it: anything in the way is refused, and the program is left
// as it was.
TEST(SetupSectionTest, RefusesAProgramItCannotExtendSafely)
{
    // Each change spoils one thing in an otherwise good program. The signature entry is the fifth
    // data directory of 8 bytes, and the directories start 96 bytes into the optional header. For
    // the missing room, the headers are made to end 60 bytes after the table starts: one header of
    // 40 fits and the 20 left are too few for another.
    const struct {
        const char* what;
        void (*change)(Bytes&);
        const char* said;
    } cases[] = {
        {"not a program", [](Bytes& image) { image[0] = 'X'; }, "not a Windows program"},
        {"64-bit", [](Bytes& image) { image[kOptional + 1] = 0x02; }, "not a 32-bit"},
        {"signed", [](Bytes& image) { Put32(image, kOptional + 96 + 8 * 4, 0x400); }, "signed"},
        {"symbol table", [](Bytes& image) { Put32(image, kCoff + 8, 0x300); }, "symbol table"},
        {"bytes after the last section", [](Bytes& image) { image.push_back(1); }, "after its last section"},
        {"no room for a header", [](Bytes& image) { Put32(image, kOptional + 60, kTable + 40 + 20); },
         "no room"},
    };
    for (const auto& item : cases) {
        Bytes image = SmallestProgram();
        item.change(image);
        // Copied after the change, so the comparison below is with the program as it was handed
        // over.
        const Bytes before = image;
        std::string error;
        EXPECT_FALSE(tevpack::AddSection(image, ".tevset", Bytes(10, 1), error)) << item.what;
        EXPECT_NE(error.find(item.said), std::string::npos) << item.what << ": " << error;
        EXPECT_EQ(image, before) << item.what;
    }
}

TEST(SetupSectionTest, RecordsTheDigestOfTheBodyAndDeflatesOnlyWhatShrinks)
{
    // Noise that deflate cannot shrink, made from a fixed seed so that each run has the same
    // bytes. The top byte is taken because the low bits of such a generator repeat after short
    // periods.
    Bytes random(4096);
    uint32_t seed = 7;
    for (uint8_t& byte : random)
        byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    const Bytes section = tevpack::SetupSection({{"a.txt", Bytes(5000, 'a')}, {"payload\\r.bin", random}, {"e", {}}});

    // Must hold before the header fields are read, as Get32 does not check the size.
    ASSERT_GT(section.size(), setup_file::kHeaderSize);
    EXPECT_EQ(std::memcmp(section.data(), setup_file::kMagic, 8), 0);
    EXPECT_EQ(Get32(section, setup_file::kEntryCountOffset), 3u);
    const uint64_t bodySize = Get32(section, setup_file::kBodySizeOffset);
    ASSERT_EQ(bodySize, section.size() - setup_file::kHeaderSize);
    tevpack::Sha256 hash;
    // The digest covers what follows the header and not the header itself, which has to hold the
    // digest.
    hash.Add(section.data() + setup_file::kHeaderSize, bodySize);
    const std::array<uint8_t, 32> digest = hash.Finish();
    EXPECT_EQ(std::memcmp(digest.data(), section.data() + setup_file::kDigestOffset, 32), 0);

    size_t at = setup_file::kHeaderSize;
    const struct {
        const char* name;
        uint32_t flags;
        uint64_t size;
    } expected[] = {{"a.txt", setup_file::kDeflated, 5000}, {"payload\\r.bin", 0, 4096}, {"e", 0, 0}};
    for (const auto& entry : expected) {
        // An entry is the name's size, flags, stored size and full size at 0, 4, 8 and 16, then
        // the name at 24 and the data right after it. The sizes have 8 bytes each, of which the
        // low 4 are enough here.
        const uint32_t nameSize = Get32(section, at);
        const uint64_t stored = Get32(section, at + 8);
        EXPECT_EQ(std::string(section.begin() + at + 24, section.begin() + at + 24 + nameSize), entry.name);
        EXPECT_EQ(Get32(section, at + 4), entry.flags) << entry.name;
        EXPECT_EQ(Get32(section, at + 16), entry.size) << entry.name;
        if (entry.flags == 0)
            EXPECT_EQ(stored, entry.size) << entry.name;
        else
            EXPECT_LT(stored, entry.size) << entry.name;
        // No padding lies between entries: the second one takes 24 + 13 + 4096 = 4133 bytes. A
        // wrong stored size would send the next reads astray.
        at += 24 + nameSize + stored;
    }
    // The last entry has to end exactly where the section does.
    EXPECT_EQ(at, section.size());
}

class SetupFileTest : public Workspace {
protected:
    void WriteKit()
    {
        const Bytes stub = SmallestProgram();
        // Built from a pair of iterators because the program is full of zeros, and a C string
        // would end at the first.
        Write(std::string("kit/") + setup_file::kStubName, std::string(stub.begin(), stub.end()));
        Write("kit/tevsetup.exe", "the setup");
        Write("kit/Uninstall.db", "the template");
        Write("payload/Install.db", "the database");
        Write("payload/sub/b.txt", "below");
    }
    Bytes Made(const std::string& name) const
    {
        std::ifstream in(root / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(SetupFileTest, TheSameKitAndPayloadGiveTheSameBytes)
{
    WriteKit();
    std::string error;
    ASSERT_TRUE(tevpack::WriteSetupFile(root / "kit", root / "payload", root / "one.exe", error)) << error;
    ASSERT_TRUE(tevpack::WriteSetupFile(root / "kit", root / "payload", root / "two.exe", error)) << error;
    // The output name differs between the two runs, so neither it nor the time of writing may get
    // into the bytes.
    EXPECT_EQ(Made("one.exe"), Made("two.exe"));
    EXPECT_FALSE(std::filesystem::exists(root / "one.exe.partial"));

    // The kit's files by name, the stub not among them, then the payload's.
    const Bytes file = Made("one.exe");
    // Names are stored as plain text in front of their data, so a search finds them even where the
    // data is deflated.
    auto at = [&](const std::string& name) { return std::search(file.begin(), file.end(), name.begin(), name.end()); };
    const std::vector<std::string> order{"Uninstall.db", "tevsetup.exe", "payload\\Install.db", "payload\\sub\\b.txt"};
    for (size_t i = 0; i + 1 < order.size(); ++i)
        EXPECT_LT(at(order[i]), at(order[i + 1])) << order[i] << " before " << order[i + 1];
    // A name that is not found gives the end, which lies after every other place. The loop would
    // accept that for the last name, so it is checked by itself.
    EXPECT_EQ(at(order.back()) == file.end(), false);
    EXPECT_EQ(at(setup_file::kStubName), file.end());
}

TEST_F(SetupFileTest, AKitWithoutTheSetupProgramWritesNothing)
{
    WriteKit();
    std::filesystem::remove(root / "kit/tevsetup.exe");
    std::string error;
    EXPECT_FALSE(tevpack::WriteSetupFile(root / "kit", root / "payload", root / "one.exe", error));
    EXPECT_NE(error.find("holds no tevsetup.exe"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(root / "one.exe"));
    // The unfinished file must not be left behind either.
    EXPECT_FALSE(std::filesystem::exists(root / "one.exe.partial"));
}
