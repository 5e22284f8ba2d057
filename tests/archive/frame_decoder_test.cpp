// zstd entries as tevpack writes them. Several frames, decoded on several
// workers: the file is the frames' content in their order whatever thread
// decoded each, and a frame or a frame table that is not what tevpack
// writes is damage, with nothing of the file left. Entries compressed with
// the archive's dictionary: each readable alone, the dictionary itself no
// file, and a dictionary missing or not the entry's is told as such.
#include "archive/frame_decoder.h"
#include "archive/zip_handlers.h"

#include "archive_fixture.h"
#include "common/strings.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using namespace archive_test;

namespace {

constexpr size_t kFrameBytes = 16384;

void Put32(std::string& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xff);
}

struct Frames {
    std::vector<std::string> frames;
    std::vector<uint32_t> contents;

    std::string Joined() const
    {
        std::string all;
        for (const std::string& frame : frames)
            all += frame;
        return all;
    }
    // zstd's seekable table as tevpack writes it: a skippable frame with
    // each frame's compressed and content size, the count, a descriptor
    // without checksums and the format's magic number.
    std::string Table() const
    {
        std::string body;
        for (size_t i = 0; i < frames.size(); ++i) {
            Put32(body, static_cast<uint32_t>(frames[i].size()));
            Put32(body, contents[i]);
        }
        Put32(body, static_cast<uint32_t>(frames.size()));
        body += '\0';
        Put32(body, 0x8F92EAB1u);
        return SkippableFrame(body);
    }
};

Frames Cut(const std::string& content, size_t frameSize)
{
    Frames cut;
    for (size_t at = 0; at < content.size(); at += frameSize) {
        const std::string piece = content.substr(at, frameSize);
        cut.frames.push_back(Zstded(piece, piece.size()));
        cut.contents.push_back(static_cast<uint32_t>(piece.size()));
    }
    return cut;
}

// Every frame unlike the others, so that frames out of order show.
std::string Text(size_t size, unsigned seed)
{
    std::string text;
    for (size_t line = 0; text.size() < size; ++line)
        text += "frame " + std::to_string(text.size() / kFrameBytes) + " line " + std::to_string(line * seed % 9973)
            + " of entry " + std::to_string(seed) + "\n";
    text.resize(size);
    return text;
}

RawEntry Entry(const std::string& name, const std::string& content, const std::string& data)
{
    return {name, data, content.size(), Crc(content), kZstdMethod};
}

struct FrameCase {
    const char* description;
    // The archive's entries and, by name, the content each must give.
    std::function<std::vector<std::pair<RawEntry, std::string>>()> entries;
    UnzipFailure reason = UnzipFailure::None;
};

void PrintTo(const FrameCase& frameCase, std::ostream* out)
{
    *out << frameCase.description;
}

// One entry of frames and table as `mend` leaves them, beside a good one.
std::vector<std::pair<RawEntry, std::string>> Mended(const std::function<std::string(Frames&)>& mend)
{
    const std::string good = Text(5 * kFrameBytes, 3);
    const std::string bad = Text(24 * kFrameBytes + 999, 7);
    Frames frames = Cut(bad, kFrameBytes);
    return {{Entry("A/good.txt", good, Cut(good, kFrameBytes).Joined()), good},
            {Entry("B/bad.txt", bad, mend(frames)), bad}};
}

class FrameDecoding : public testing::TestWithParam<std::tuple<FrameCase, unsigned>> {
protected:
    void TearDown() override { archive_internal::ResetFrameWorkers(); }

    TempFolder temp;
};

TEST_P(FrameDecoding, GivesTheFramesInOrderOrDamage)
{
    const auto& [c, workers] = GetParam();
    archive_internal::SetFrameWorkers(workers);
    const auto entries = c.entries();
    std::vector<RawEntry> raw;
    for (const auto& [entry, content] : entries)
        raw.push_back(entry);
    const std::wstring archive = temp / L"Frames.zip";
    const std::wstring destination = temp / L"Out";
    WriteRawArchive(archive, raw);

    // Several entries at once, each with its frames on workers: the
    // process's frame budget is shared between them.
    UnzipHandler unzip;
    unzip.setThreadLimit(4);
    SetLastError(ERROR_SUCCESS);
    const bool extracted = unzip.extractArchive(archive, destination.c_str());
    const DWORD error = GetLastError();
    EXPECT_EQ(extracted, c.reason == UnzipFailure::None) << WideToUtf8(unzip.lastFailureText());
    EXPECT_EQ(unzip.lastFailure(), c.reason) << WideToUtf8(unzip.lastFailureText());
    if (c.reason != UnzipFailure::None) {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_CORRUPT));
        EXPECT_EQ(unzip.lastFailureText(), L"The compressed data of entry 'B\\bad.txt' is damaged.");
        EXPECT_EQ(GetFileAttributesW((destination + L"\\B\\bad.txt").c_str()), INVALID_FILE_ATTRIBUTES)
            << "nothing of a damaged entry is left";
        return;
    }
    for (const auto& [entry, content] : entries) {
        SCOPED_TRACE(entry.name);
        std::wstring path = destination + L"\\" + Utf8ToWide(entry.name);
        std::replace(path.begin(), path.end(), L'/', L'\\');
        EXPECT_TRUE(ReadBytes(path) == content) << "the same bytes, in the same order";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameDecoding,
    testing::Combine(
        testing::Values(
            FrameCase{"frames_with_their_table_and_without",
                      [] {
                          const std::string many = Text(40 * kFrameBytes + 5, 1);
                          const std::string untabled = Text(9 * kFrameBytes, 2);
                          const std::string last = Text(kFrameBytes + 1, 4);
                          const Frames frames = Cut(many, kFrameBytes);
                          // The last frame holds one byte: the smallest frame after a full one.
                          return std::vector<std::pair<RawEntry, std::string>>{
                              {Entry("many.txt", many, frames.Joined() + frames.Table()), many},
                              {Entry("untabled.txt", untabled, Cut(untabled, kFrameBytes).Joined()), untabled},
                              {Entry("last.txt", last, Cut(last, kFrameBytes).Joined()), last},
                              {Entry("one.txt", "one frame", Zstded("one frame", 100)), "one frame"}};
                      }},
            FrameCase{"many_entries_of_many_frames_at_once",
                      [] {
                          std::vector<std::pair<RawEntry, std::string>> entries;
                          for (unsigned i = 0; i < 8; ++i) {
                              const std::string content = Text((10 + i) * kFrameBytes + i, 11 + i);
                              const Frames frames = Cut(content, kFrameBytes);
                              entries.push_back({Entry("e" + std::to_string(i) + ".txt", content,
                                                       frames.Joined() + frames.Table()),
                                                 content});
                          }
                          return entries;
                      }},
            FrameCase{"damaged_frame_in_the_middle",
                      [] {
                          return Mended([](Frames& f) {
                              std::string& frame = f.frames[12];
                              for (size_t i = frame.size() / 2; i < frame.size() / 2 + 8; ++i)
                                  frame[i] = static_cast<char>(frame[i] ^ 0x5a);
                              return f.Joined() + f.Table();
                          });
                      },
                      UnzipFailure::DamagedData},
            FrameCase{"data_ends_inside_a_frame",
                      [] {
                          return Mended([](Frames& f) {
                              const std::string all = f.Joined();
                              return all.substr(0, all.size() - f.frames.back().size() - 5);
                          });
                      },
                      UnzipFailure::DamagedData},
            FrameCase{"bytes_between_frames_that_are_no_frame",
                      [] {
                          return Mended([](Frames& f) {
                              f.frames[6] += "not a frame";
                              return f.Joined();
                          });
                      },
                      UnzipFailure::DamagedData},
            FrameCase{"table_that_lies_about_a_frame_size",
                      [] {
                          return Mended([](Frames& f) {
                              const std::string frames = f.Joined();
                              f.frames[9] += ' ';  // seen only by the table
                              return frames + f.Table();
                          });
                      },
                      UnzipFailure::DamagedData},
            FrameCase{"table_that_lies_about_a_content_size",
                      [] {
                          return Mended([](Frames& f) {
                              const std::string frames = f.Joined();
                              f.contents[3] -= 1;
                              return frames + f.Table();
                          });
                      },
                      UnzipFailure::DamagedData},
            FrameCase{"table_of_fewer_frames",
                      [] {
                          return Mended([](Frames& f) {
                              const std::string frames = f.Joined();
                              f.frames.pop_back();
                              f.contents.pop_back();
                              return frames + f.Table();
                          });
                      },
                      UnzipFailure::DamagedData}),
        testing::Values(0u, 1u, 3u)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).description) + "_" + std::to_string(std::get<1>(info.param))
            + "_workers";
    });

// A dictionary trained on texts like those of `seed`; seeds give
// dictionaries of other IDs.
std::string Dictionary(unsigned seed)
{
    std::string samples;
    std::vector<size_t> sizes;
    for (unsigned i = 0; i < 200; ++i) {
        const std::string sample = Text(1500, seed * 1000 + i % 37);
        samples += sample;
        sizes.push_back(sample.size());
    }
    std::string dictionary(16384, '\0');
    const size_t made = ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), samples.data(), sizes.data(),
                                              static_cast<unsigned>(sizes.size()));
    if (ZDICT_isError(made))
        throw std::runtime_error(ZDICT_getErrorName(made));
    dictionary.resize(made);
    return dictionary;
}

// `content` in frames of `frameSize`, each compressed with `dictionary`.
std::string WithDictionary(const std::string& content, size_t frameSize, const std::string& dictionary)
{
    ZSTD_CCtx* context = ZSTD_createCCtx();
    std::string out;
    for (size_t at = 0; at < content.size(); at += frameSize) {
        const size_t size = std::min(frameSize, content.size() - at);
        std::string frame(ZSTD_compressBound(size), '\0');
        const size_t written = ZSTD_compress_usingDict(context, frame.data(), frame.size(), content.data() + at, size,
                                                       dictionary.data(), dictionary.size(), 3);
        if (ZSTD_isError(written))
            throw std::runtime_error(ZSTD_getErrorName(written));
        out.append(frame, 0, written);
    }
    ZSTD_freeCCtx(context);
    return out;
}

constexpr char kDictionaryName[] = ".zstd-dictionary";

struct DictionaryCase {
    const char* description;
    // The dictionary entry's content; empty for none.
    std::string stored;
    UnzipFailure reason = UnzipFailure::None;
    const wchar_t* text = L"";
};

void PrintTo(const DictionaryCase& dictionaryCase, std::ostream* out)
{
    *out << dictionaryCase.description;
}

class DictionaryEntries : public testing::TestWithParam<std::tuple<DictionaryCase, unsigned>> {
protected:
    TempFolder temp;
};

TEST_P(DictionaryEntries, AreReadWithTheArchivesDictionary)
{
    const auto& [c, threads] = GetParam();
    const std::string dictionary = Dictionary(1);
    const std::string small = Text(3000, 5);
    const std::string large = Text(6 * kFrameBytes + 10, 6);
    std::vector<RawEntry> entries = {
        Entry("A/small.txt", small, WithDictionary(small, small.size(), dictionary)),
        Entry("A/large.txt", large, WithDictionary(large, kFrameBytes, dictionary)),
        Entry("B/plain.txt", "without a dictionary", Zstded("without a dictionary", 100))};
    if (!c.stored.empty())
        entries.push_back({kDictionaryName, c.stored, c.stored.size(), Crc(c.stored), 0});
    const std::wstring archive = temp / L"Dictionary.zip";
    const std::wstring destination = temp / L"Out";
    WriteRawArchive(archive, entries);

    UnzipHandler unzip;
    unzip.setThreadLimit(threads);
    SetLastError(ERROR_SUCCESS);
    const bool extracted = unzip.extractArchive(archive, destination.c_str());
    EXPECT_EQ(extracted, c.reason == UnzipFailure::None) << WideToUtf8(unzip.lastFailureText());
    EXPECT_EQ(unzip.lastFailure(), c.reason);
    if (c.reason != UnzipFailure::None) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
        EXPECT_EQ(unzip.lastFailureText(), c.text);
        return;
    }
    EXPECT_TRUE(ReadBytes(destination + L"\\A\\small.txt") == small);
    EXPECT_TRUE(ReadBytes(destination + L"\\A\\large.txt") == large);
    EXPECT_EQ(ReadBytes(destination + L"\\B\\plain.txt"), "without a dictionary");
    EXPECT_EQ(GetFileAttributesW((destination + L"\\.zstd-dictionary").c_str()), INVALID_FILE_ATTRIBUTES)
        << "the dictionary is the archive's, not a file of it";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DictionaryEntries,
    testing::Combine(
        testing::Values(DictionaryCase{"the_entries_dictionary", Dictionary(1)},
                        DictionaryCase{"none", "", UnzipFailure::WrongDictionary,
                                       L"Entry 'A\\small.txt' was compressed with a zstd dictionary that the "
                                       L"archive does not hold."},
                        DictionaryCase{"another_one", Dictionary(2), UnzipFailure::WrongDictionary,
                                       L"Entry 'A\\small.txt' was compressed with another zstd dictionary than the "
                                       L"archive's."},
                        // A file of that name that holds no dictionary is a file.
                        DictionaryCase{"a_file_of_that_name", "not a dictionary", UnzipFailure::WrongDictionary,
                                       L"Entry 'A\\small.txt' was compressed with a zstd dictionary that the "
                                       L"archive does not hold."}),
        testing::Values(1u, 4u)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).description) + "_" + std::to_string(std::get<1>(info.param))
            + "_threads";
    });

// A file that happens to have the dictionary's name, in an archive without
// zstd entries, is extracted like any other.
TEST(DictionaryName, OfAFileThatHoldsNoDictionaryIsAFile)
{
    TempFolder temp;
    const std::wstring archive = temp / L"Named.zip";
    WriteRawArchive(archive, {{kDictionaryName, "plain text", 10, Crc("plain text"), 0}});
    UnzipHandler unzip;
    ASSERT_TRUE(unzip.extractArchive(archive, (temp / L"Out").c_str())) << WideToUtf8(unzip.lastFailureText());
    EXPECT_EQ(ReadBytes(temp / L"Out\\.zstd-dictionary"), "plain text");
}

} // namespace
