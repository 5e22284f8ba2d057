// Extraction on several threads must leave, report and answer exactly what
// extraction on the calling thread alone does: each case runs both ways,
// into two destinations prepared alike, and compares everything a caller
// can see.
#include "archive/zip_handlers.h"

#include "archive_fixture.h"
#include "common/strings.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

using namespace archive_test;

namespace {

// The first run passes a limit of 1, the second this one.
constexpr unsigned kManyThreads = 4;

// The table below fills these fields by position, so their order matters: a case that plants files
// must spell out the key and the cancel point before it, even when it needs neither.
struct ThreadCase {
    const char* description;
    // Runs once for a case; both extractions then read the same archive.
    std::function<void(const std::wstring& archive)> write;
    UnzipFailure reason = UnzipFailure::None;
    size_t files = 0;  // files the destination holds afterwards
    // The password given to the handler, not the one the archive was made with: the case with a
    // wrong key sets them apart. Null when the archive has none.
    const char* key = nullptr;
    // The chunk whose callback cancels, counted from 1; 0 lets the extraction run to its end.
    size_t cancelAt = 0;
    // What the destination holds before, when anything.
    std::function<void(const std::wstring& destination)> plant = nullptr;
    // False where the failure leaves the last error as it happened to be
    // (after a success it is never told).
    bool errorTold = true;
};

void PrintTo(const ThreadCase& threadCase, std::ostream* out)
{
    *out << threadCase.description;
}

// Paths are kept relative to the destination, so outcomes from two different folders can be
// compared member by member.
struct Outcome {
    bool extracted = false;
    UnzipFailure failure = UnzipFailure::None;
    std::wstring text;
    std::string refused;
    DWORD error = 0;
    std::vector<int32_t> chunks;
    std::vector<std::wstring> tree;
    std::map<std::wstring, std::string> contents;
    size_t files = 0;
};

// Answers 0 when no snapshot can be taken.
size_t ThreadsOfThisProcess()
{
    // A thread snapshot covers the whole system whatever process id is passed, hence the check of
    // the owner in the loop.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    size_t count = 0;
    THREADENTRY32 thread{};
    // Thread32First fails unless the structure states its own size.
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread))
        if (thread.th32OwnerProcessID == GetCurrentProcessId())
            ++count;
    CloseHandle(snapshot);
    return count;
}

class UnzipThreads : public testing::TestWithParam<ThreadCase> {
protected:
    // Each run gets a handler and a recorder of its own, so nothing carries over from the run on
    // one thread to the run on many.
    Outcome Extract(unsigned threads, const std::wstring& destination)
    {
        // Planting happens in every run, so both destinations start out alike.
        if (GetParam().plant)
            GetParam().plant(destination);
        UnzipHandler unzip;
        ProgressRecorder recorder{.cancelAt = GetParam().cancelAt};
        unzip.setCallback(ProgressRecorder::Callback, &recorder);
        unzip.setThreadLimit(threads);
        unzip.password = GetParam().key;
        Outcome outcome;
        // Clears what earlier work left, the first run included, so that a stale code is not taken
        // for this extraction's.
        SetLastError(ERROR_SUCCESS);
        outcome.extracted = unzip.extractArchive(archive, destination.c_str());
        // Read before anything else: listing and reading the destination below call the system and
        // may change it.
        outcome.error = GetLastError();
        outcome.failure = unzip.lastFailure();
        outcome.text = unzip.lastFailureText();
        outcome.refused = unzip.lastRefusedEntry();
        outcome.chunks = recorder.chunks;
        outcome.tree = ListTree(destination);
        // Folders are listed with a backslash at their end; only the other paths are read and
        // counted as files.
        for (const std::wstring& path : outcome.tree)
            if (path.back() != L'\\') {
                outcome.contents[path] = ReadBytes(destination + L"\\" + path);
                ++outcome.files;
            }
        return outcome;
    }

    TempFolder temp;
    // Must stay below `temp`: members are initialised in the order of their declaration, and this
    // one is built from it.
    const std::wstring archive = temp / L"Many.zip";
};

TEST_P(UnzipThreads, LeaveWhatOneThreadLeaves)
{
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    if (system.dwNumberOfProcessors < 2)
        GTEST_SKIP() << "one core: extraction keeps to the calling thread";
    const ThreadCase& c = GetParam();
    c.write(archive);
    // Counted once the archive is written and before either extraction, so that a thread left
    // behind by either run shows as a difference.
    const size_t threadsBefore = ThreadsOfThisProcess();
    const Outcome one = Extract(1, temp / L"One");
    const Outcome many = Extract(kManyThreads, temp / L"Many");
    EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore) << "no worker outlives the extraction";

    // The run on one thread is held against the table first. Comparing only the two runs would
    // pass if both were wrong in the same way.
    EXPECT_EQ(one.extracted, c.reason == UnzipFailure::None);
    EXPECT_EQ(one.failure, c.reason) << WideToUtf8(one.text);
    EXPECT_EQ(one.files, c.files);

    EXPECT_EQ(many.extracted, one.extracted);
    EXPECT_EQ(many.failure, one.failure);
    EXPECT_EQ(many.text, one.text);
    EXPECT_EQ(many.refused, one.refused);
    // The error is compared only for a failure that sets one; after a success it means nothing.
    if (!one.extracted && c.errorTold) {
        EXPECT_EQ(many.error, one.error);
    }
    EXPECT_EQ(many.chunks, one.chunks) << "the same chunks, in the same order";
    EXPECT_EQ(many.tree, one.tree);
    // Compared as a plain truth value because EXPECT_EQ would print the whole contents, megabytes
    // of them, on a mismatch.
    EXPECT_TRUE(many.contents == one.contents) << "the same bytes in every file";
}

// Sizes around the chunk and the write buffer, and one of several writes.
std::vector<TestEntry> ManyEntries(size_t count, const char* key = nullptr)
{
    std::vector<TestEntry> entries;
    // The first seven rounds put a folder entry before their file, so the list starts F0/, file0,
    // F1/, file1 and so on up to index 13. From index 14 on, the entry at n is file n - 7. The
    // cases that insert entries by index rely on this.
    for (size_t i = 0; i < count; ++i) {
        const std::string folder = "F" + std::to_string(i % 7) + "/";
        if (i < 7)
            entries.push_back({.name = folder});
        // File 0 is empty, file 1 has 30011 bytes and file 7 wraps round to 10077. File 3 has
        // 3145745 bytes, which is 48 chunks of 65536 and one of 17.
        const size_t size = i == 3 ? 3 * 1024 * 1024 + 17 : (i * 30011) % 200000;
        // Every third file, beginning with file 0, is stored and the others are deflated, so both
        // ways of reading an entry are used.
        entries.push_back({.name = folder + "file" + std::to_string(i) + ".bin",
                           .content = Pattern(size, static_cast<unsigned>(i + 1)),
                           .password = key,
                           .method = i % 3 == 0 ? 0 : Z_DEFLATED});
    }
    return entries;
}

// Entries of three chunks each (65536, 65536, 28928 bytes), one folder per
// ten, with one entry's data made by `fault`.
void WriteChunkyArchive(const std::wstring& archive, size_t count, size_t faulty,
                        const std::function<RawEntry(std::string name, const std::string& data)>& fault)
{
    std::vector<RawEntry> entries;
    // Entries count from 0. A `faulty` equal to `count` is never reached and leaves every entry
    // whole.
    for (size_t i = 0; i < count; ++i) {
        const std::string name = "D" + std::to_string(i / 10) + "/e" + std::to_string(i) + ".bin";
        const std::string data = Pattern(160000, static_cast<unsigned>(i + 1));
        if (i == faulty)
            entries.push_back(fault(name, data));
        else
            entries.push_back({name, Deflated(data), data.size(), Crc(data)});
    }
    WriteRawArchive(archive, entries);
}

// Fills the place of `fault` in the cancel cases. Their faulty index is 60 of 60 entries, so it is
// never called.
RawEntry Whole(std::string name, const std::string& data)
{
    return {std::move(name), Deflated(data), data.size(), Crc(data)};
}

// A failing case expects just the files completed before the entry that failed. Chunk 33 is the
// third of the eleventh entry (11 * 3): although all its data has been delivered by then,
// cancelling there leaves only 10 files.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnzipThreads,
    testing::Values(
        ThreadCase{"files_of_every_size_in_folders",
                   [](const std::wstring& a) { WriteArchive(a, ManyEntries(120)); }, UnzipFailure::None, 120},
        ThreadCase{"encrypted_entries",
                   [](const std::wstring& a) { WriteArchive(a, ManyEntries(40, "K3yOfTheCode")); },
                   UnzipFailure::None, 40, "K3yOfTheCode"},
        ThreadCase{"encrypted_entries_with_a_wrong_key",
                   [](const std::wstring& a) { WriteArchive(a, ManyEntries(40, "K3yOfTheCode")); },
                   UnzipFailure::WrongPassword, 0, "AnotherKey"},
        // The 25th chunk is the first of the ninth entry.
        ThreadCase{"cancelled_inside_a_later_entry",
                   [](const std::wstring& a) { WriteChunkyArchive(a, 60, 60, Whole); }, UnzipFailure::Cancelled, 8,
                   nullptr, 25},
        ThreadCase{"cancelled_at_the_last_chunk_of_an_entry",
                   [](const std::wstring& a) { WriteChunkyArchive(a, 60, 60, Whole); }, UnzipFailure::Cancelled, 10,
                   nullptr, 33},
        ThreadCase{"crc_differs_in_one_of_many",
                   [](const std::wstring& a) {
                       // One flipped bit makes the recorded checksum wrong while the data still
                       // inflates to its full size. Entries 0 to 24 stay, hence 25 files.
                       WriteChunkyArchive(a, 60, 25, [](std::string name, const std::string& data) {
                           return RawEntry{std::move(name), Deflated(data), data.size(), Crc(data) ^ 1};
                       });
                   },
                   UnzipFailure::ChecksumMismatch, 25},
        ThreadCase{"stream_ends_early_in_one_of_many",
                   [](const std::wstring& a) {
                       // The recorded size is five bytes more than the stream yields, while the
                       // checksum fits the data. Entries 0 to 40 stay.
                       WriteChunkyArchive(a, 60, 41, [](std::string name, const std::string& data) {
                           return RawEntry{std::move(name), Deflated(data), data.size() + 5, Crc(data)};
                       });
                   },
                   UnzipFailure::SizeMismatch, 41},
        ThreadCase{"a_name_that_climbs_among_many",
                   [](const std::wstring& a) {
                       std::vector<TestEntry> entries = ManyEntries(40);
                       // One folder down and two up ends outside the destination. The 30 entries
                       // before it are 7 folders and files 0 to 22, hence 23 files.
                       entries.insert(entries.begin() + 30, TestEntry{.name = "F1/../../Outside.txt", .content = "x"});
                       WriteArchive(a, entries);
                   },
                   UnzipFailure::NameClimbs, 23},
        ThreadCase{"the_same_name_twice",
                   [](const std::wstring& a) {
                       std::vector<TestEntry> entries = ManyEntries(30);
                       // Side by side, so that two workers would race for the name.
                       entries.insert(entries.begin() + 2, TestEntry{.name = "Twice.txt", .content = "first"});
                       // Windows takes names that differ only in letter case for one file, so the
                       // two entries add one file to the 30. Which content remains is settled by
                       // comparing with the run on one thread.
                       entries.insert(entries.begin() + 3, TestEntry{.name = "TWICE.txt", .content = "second, longer"});
                       WriteArchive(a, entries);
                   },
                   UnzipFailure::None, 31},
        // The system drops the dots and blanks that end a name: one file.
        ThreadCase{"the_same_name_with_a_dot_and_a_blank_after_it",
                   [](const std::wstring& a) {
                       std::vector<TestEntry> entries = ManyEntries(30);
                       // Far longer than the two entries that follow under the same name, so a
                       // rest of it left behind them would show in the contents.
                       entries.insert(entries.begin() + 2, TestEntry{.name = "Dotted.txt", .content = Pattern(300000)});
                       entries.insert(entries.begin() + 3, TestEntry{.name = "Dotted.txt.", .content = "second"});
                       entries.insert(entries.begin() + 4, TestEntry{.name = "Dotted.txt ", .content = "third, last"});
                       // The dot is dropped from a folder's name too, so both Inner.txt entries
                       // meet in one file. The five entries add two files to the 30.
                       entries.insert(entries.begin() + 5, TestEntry{.name = "Folder./Inner.txt", .content = "i"});
                       entries.insert(entries.begin() + 6, TestEntry{.name = "Folder/Inner.txt", .content = "j"});
                       WriteArchive(a, entries);
                   },
                   UnzipFailure::None, 32},
        ThreadCase{"files_there_before_are_replaced",
                   [](const std::wstring& a) { WriteArchive(a, ManyEntries(30)); }, UnzipFailure::None, 31, nullptr, 0,
                   [](const std::wstring& d) {
                       // The archive's file5.bin has 150055 bytes, about half of this, so an old
                       // tail that was not cut off would show.
                       WriteTreeFile(d, L"F5\\file5.bin", std::string(300000, 'o'));
                       // No entry has this name; it must survive and makes the count 31.
                       WriteTreeFile(d, L"F5\\Other.txt", "stays");
                   }},
        ThreadCase{"a_file_and_then_a_folder_of_its_name",
                   [](const std::wstring& a) {
                       std::vector<TestEntry> entries = ManyEntries(20);
                       entries.insert(entries.begin() + 4, TestEntry{.name = "Both", .content = Pattern(200000)});
                       // Needs a folder where the entry before has just put a file, which the
                       // system refuses. What stays is file0, file1 and Both, hence three files.
                       entries.insert(entries.begin() + 5, TestEntry{.name = "Both/Inner.txt", .content = "i"});
                       WriteArchive(a, entries);
                   },
                   UnzipFailure::System, 3, nullptr, 0, nullptr, false}),
    [](const auto& info) { return std::string(info.param.description); });

} // namespace
