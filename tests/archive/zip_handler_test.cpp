/*
 * Packs small folder trees with ZipHandler and checks the archives from several sides: their
 * listing, the raw deflate streams, a round trip through UnzipHandler and the verdict of Info-ZIP.
 * Most tests follow one path: MakeTree writes files under the temporary folder, zipFolder puts an
 * archive beside them, and a helper reads it back for comparison. DeflateInBlocks rebuilds with
 * plain zlib the streams that the archive must hold. The number of deflate workers and the job
 * made to fail are set through free functions, not on the handler, so a guard object puts them
 * back when its scope ends. Failures are judged by the last error, which has to be read before
 * another system call replaces it.
 */
#include "archive/zip_handlers.h"

#include "archive/block_deflate.h"
#include "archive/file_functions.h"
#include "archive_fixture.h"
#include "common/strings.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <unzip.h>
#include <zlib.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace archive_internal;
using namespace archive_test;

namespace {

using TreeFiles = std::vector<std::pair<std::wstring, std::string>>;

// The parent of `root` must exist, since CreateDirectoryW makes one level only. A root that is
// already there is kept and added to, because the result is ignored.
void MakeTree(const std::wstring& root, const TreeFiles& files)
{
    CreateDirectoryW(root.c_str(), nullptr);
    for (const auto& [relative, content] : files)
        WriteTreeFile(root, relative, content);
}

// A failed ASSERT here leaves only this helper, not the test that called it.
void SetLastWriteTime(const std::wstring& path, const SYSTEMTIME& local)
{
    FILETIME localTime;
    FILETIME utc;
    // The conversion applies the time zone offset in force now, not the one of the given date. The
    // expected local time comes out as long as it is converted back by the same rule.
    ASSERT_TRUE(SystemTimeToFileTime(&local, &localTime) && LocalFileTimeToFileTime(&localTime, &utc));
    // The right to write attributes is all that SetFileTime needs.
    const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &utc));
    CloseHandle(file);
}

class ZipTest : public testing::Test {
protected:
    std::wstring Tree() const { return temp / L"Files\\Tree"; }
    std::wstring TreeArchive() const { return temp / L"Files\\Tree.zip"; }

    // Tree() lies one level below this folder, and MakeTree does not make missing parents of its
    // root.
    void SetUp() override { MakeFolders(temp.Path(), {L"Files"}); }

    // Declared before the handler and therefore destroyed after it.
    TempFolder temp;
    ZipHandler zip;
};

struct NamingCase {
    const char* description;
    std::wstring folder;
    std::wstring archive;
    std::string prefix;
};

void PrintTo(const NamingCase& naming, std::ostream* out)
{
    *out << naming.description;
}

class ZipFolderNaming : public ZipTest, public testing::WithParamInterface<NamingCase> {};

TEST_P(ZipFolderNaming, PutsTheArchiveBesideTheFolderWithEntriesNamedAfterIt)
{
    MakeTree(temp / GetParam().folder, {{L"a.txt", "a"}, {L"Sub\\b.txt", "bb"}});
    ASSERT_TRUE(zip.zipFolder(temp / GetParam().folder));
    // The order counts as well: files of a subfolder are expected before those of the folder
    // itself.
    EXPECT_EQ(EntryNames(temp / GetParam().archive),
              (std::vector<std::string>{GetParam().prefix + "Sub\\b.txt", GetParam().prefix + "a.txt"}));
}

// In the dotted case ".1" is treated as an extension and replaced in the archive's name, giving
// A.zip, while the entries keep the folder's full name, A.1.
INSTANTIATE_TEST_SUITE_P(Folders, ZipFolderNaming,
                         testing::Values(NamingCase{"plain", L"Files\\A1B2", L"Files\\A1B2.zip", "A1B2\\"},
                                         NamingCase{"dotted", L"Files\\A.1", L"Files\\A.zip", "A.1\\"}),
                         [](const auto& info) { return std::string(info.param.description); });

TEST_F(ZipTest, WritesDeflatedEntriesWithTheFilesAttributesAndLocalTime)
{
    const std::string content = Pattern(100000);
    MakeTree(Tree(), {{L"data.bin", content}, {L"readonly.txt", "r"}});
    // The third field is the day of the week, which the conversion ignores: this is 4 March 2021,
    // 05:06:08. The second is even because DOS times count in steps of two seconds.
    SetLastWriteTime(Tree() + L"\\data.bin", {2021, 3, 0, 4, 5, 6, 8, 0});
    ASSERT_TRUE(SetFileAttributesW((Tree() + L"\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));

    ASSERT_TRUE(zip.zipFolder(Tree()));
    const std::vector<ZipEntryInfo> entries = ListArchive(TreeArchive());
    ASSERT_EQ(entries.size(), 2u);
    for (const ZipEntryInfo& entry : entries) {
        // Entry names begin with the packed folder, "Tree\", so putting "Files\" before them gives
        // the file on disk.
        const std::wstring file = temp / (L"Files\\" + Utf8ToWide(entry.name));
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.compressionMethod, static_cast<uint32_t>(Z_DEFLATED));
        EXPECT_EQ(entry.versionNeeded, 20u);
        EXPECT_EQ(entry.flags, 0u);
        EXPECT_EQ(entry.externalAttributes, GetFileAttributesW(file.c_str()));
        const std::string bytes = ReadBytes(file);
        EXPECT_EQ(entry.uncompressedSize, bytes.size());
        EXPECT_EQ(entry.crc, crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
        if (std::string(entry.name) == "Tree\\data.bin") {
            EXPECT_EQ(entry.dosDate, DosDate(2021, 3, 4, 5, 6, 8));
            // Asked of the big file only: a single byte grows when it is deflated.
            EXPECT_LT(entry.compressedSize, entry.uncompressedSize);
        } else {
            // The comparison with the disk above would also hold if the file had never become
            // read-only; this shows that the attribute was really there.
            EXPECT_NE(entry.externalAttributes & FILE_ATTRIBUTE_READONLY, 0u);
        }
    }
}

// What an entry must hold: its data cut into blocks of kBlockBytes, each
// deflated by a stream of its own set up as minizip sets one up for an
// entry, primed with the 32 KiB before the block and ended with a sync flush
// (the last one with the stream's end), fed in chunks of 65536 bytes. An
// entry of one block is thus exactly what minizip makes when it deflates
// the entry itself. The internal attributes mark text as zlib judged the
// first block.
struct ExpectedDeflate {
    std::string data;
    uint32_t internalAttributes = 0;
};

ExpectedDeflate DeflateInBlocks(const std::string& content)
{
    ExpectedDeflate expected;
    size_t start = 0;
    // The body runs at least once, so empty content still yields a finished stream rather than no
    // data at all.
    do {
        const size_t end = std::min(content.size(), start + kBlockBytes);
        z_stream stream{};
        // Negative window bits ask for raw deflate data without zlib's header and trailer, which
        // is the form a zip entry holds.
        EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        // The first block has nothing before it. For later ones `start` is at least kBlockBytes,
        // which must not be less than 32768 or the dictionary would begin before the content.
        if (start != 0) {
            EXPECT_EQ(deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(content.data() + start - 32768),
                                           32768),
                      Z_OK);
        }
        // A sync flush ends on a byte boundary without ending the stream, so the blocks can simply
        // be joined. Content of kBlockBytes + 1 gives one block ended this way and a block of one
        // byte ended with Z_FINISH.
        const int flush = end == content.size() ? Z_FINISH : Z_SYNC_FLUSH;
        unsigned char out[65536];
        size_t at = start;
        int answer = Z_OK;
        bool flushed = false;
        while (!flushed) {
            const size_t chunk = std::min<size_t>(65536, end - at);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data() + at));
            stream.avail_in = static_cast<uInt>(chunk);
            at += chunk;
            // The flush goes with the block's last chunk only; an earlier one would put extra
            // markers into the stream.
            const int now = at == end ? flush : Z_NO_FLUSH;
            // A full output buffer may mean that more is waiting, so deflate is called again with
            // the input it has left. Room left in the buffer means that the chunk is used up.
            do {
                stream.next_out = out;
                stream.avail_out = sizeof out;
                answer = deflate(&stream, now);
                expected.data.append(reinterpret_cast<char*>(out), sizeof out - stream.avail_out);
            } while (stream.avail_out == 0);
            // After Z_FINISH zlib has to report the end of the stream. After a sync flush the room
            // left in the buffer already shows that it is complete. For any other chunk this stays
            // false and the next one is fed.
            flushed = now == Z_FINISH ? answer == Z_STREAM_END : now == Z_SYNC_FLUSH;
        }
        if (start == 0)
            expected.internalAttributes = stream.data_type == Z_TEXT ? 1 : 0;
        deflateEnd(&stream);
        start = end;
    } while (start < content.size());
    return expected;
}

// Each line carries the text's length so far, modulo 7919, so lines resemble each other without
// being equal. The last line is cut to give exactly `size` bytes.
std::string RepeatingText(size_t size)
{
    std::string text;
    while (text.size() < size)
        text += "line " + std::to_string(text.size() % 7919) + " of a text that repeats itself\n";
    text.resize(size);
    return text;
}

// The stream of each entry, from an archive read straight with minizip.
std::vector<std::pair<std::string, std::pair<std::string, uint32_t>>> StoredStreams(const std::wstring& path)
{
    // Each item is the entry's name with its compressed bytes and its internal attributes.
    std::vector<std::pair<std::string, std::pair<std::string, uint32_t>>> streams;
    zlib_filefunc_def functions = WideFileFunctions();
    // minizip only hands the path on to the open function in the table, so a wide string can
    // travel through its narrow parameter.
    unzFile archive = unzOpen2(reinterpret_cast<const char*>(path.c_str()), &functions);
    EXPECT_NE(archive, nullptr);
    if (archive == nullptr)
        return streams;
    // A read error ends the loop just as the end of the list does; the test notices by the number
    // of entries it has checked.
    for (int at = unzGoToFirstFile(archive); at == UNZ_OK; at = unzGoToNextFile(archive)) {
        char name[260] = {};
        unz_file_info info{};
        EXPECT_EQ(unzGetCurrentFileInfo(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
        int method = 0;
        int level = 0;
        // The last argument asks for raw data: reads give the compressed bytes as stored instead
        // of inflating them.
        EXPECT_EQ(unzOpenCurrentFile2(archive, &method, &level, 1), UNZ_OK);
        std::string stored(info.compressed_size, '\0');
        if (!stored.empty()) {
            EXPECT_EQ(unzReadCurrentFile(archive, stored.data(), static_cast<unsigned>(stored.size())),
                      static_cast<int>(stored.size()));
        }
        unzCloseCurrentFile(archive);
        streams.push_back({name, {stored, static_cast<uint32_t>(info.internal_fa)}});
    }
    unzClose(archive);
    return streams;
}

// The deflate streams of a call are reset for every entry and shared by
// several threads: each entry must still be what its own streams make, and
// an entry of one block what a single stream makes.
TEST_F(ZipTest, DeflatesEachEntryInBlocksOfItsOwn)
{
    // The sizes lie on and around the block limits: exactly one block, one byte more, exactly two,
    // and two with a tail. Text and binary files are mixed because the internal attributes depend
    // on the kind of data.
    const TreeFiles files = {{L"a.txt", RepeatingText(300000)},
                             {L"b.bin", Pattern(150000)},
                             {L"c.txt", "short"},
                             {L"d.txt", ""},
                             {L"one_block.txt", RepeatingText(kBlockBytes)},
                             {L"one_block_and_a_byte.bin", Pattern(kBlockBytes + 1)},
                             {L"two_blocks.bin", Pattern(2 * kBlockBytes, 2)},
                             {L"blocks_of_text.txt", RepeatingText(2 * kBlockBytes + 70000)}};
    MakeTree(Tree(), files);
    ASSERT_TRUE(zip.zipFolder(Tree()));

    size_t checked = 0;
    for (const auto& [name, stored] : StoredStreams(TreeArchive())) {
        // Drops the five characters of "Tree\" to get back to the names in `files`.
        const std::wstring wide = Utf8ToWide(name).substr(5);
        const auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == wide; });
        ASSERT_NE(file, files.end()) << name;
        SCOPED_TRACE(name);
        const ExpectedDeflate expected = DeflateInBlocks(file->second);
        EXPECT_EQ(stored.first, expected.data);
        EXPECT_EQ(stored.second, expected.internalAttributes);
        ++checked;
    }
    // The loop looks only at entries that exist, so an empty or shortened archive would pass
    // without this count.
    EXPECT_EQ(checked, files.size());
}

// Workers (0: all on the calling thread) for as long as it lives.
class DeflateWorkersSet {
public:
    explicit DeflateWorkersSet(unsigned workers) { SetDeflateWorkers(workers); }
    // Also switches off the failing job, so a test that leaves early through an ASSERT does not
    // pass it on to the next one.
    ~DeflateWorkersSet()
    {
        ResetDeflateWorkers();
        FailDeflateJob(0);
    }
    // A copy would reset the workers when it goes, while the other guard is still in use.
    DeflateWorkersSet(const DeflateWorkersSet&) = delete;
    DeflateWorkersSet& operator=(const DeflateWorkersSet&) = delete;
};

// Mixes files of several blocks with an empty one and forty small ones of 4096 to 7879 bytes. The
// failure cases need a tree with enough jobs for the fortieth to be reached.
TreeFiles MixedTree()
{
    TreeFiles files = {{L"big.txt", RepeatingText(3 * kBlockBytes + 12345)},
                       {L"two_blocks.bin", Pattern(2 * kBlockBytes, 3)},
                       {L"Sub\\block_and_a_byte.bin", Pattern(kBlockBytes + 1, 4)},
                       {L"Sub\\empty.txt", ""}};
    for (int i = 0; i < 40; ++i)
        files.push_back({L"Small\\f" + std::to_wstring(i) + L".txt", RepeatingText(4096 + 97 * i)});
    return files;
}

TEST_F(ZipTest, WritesTheSameBytesWhateverTheNumberOfThreads)
{
    MakeTree(Tree(), MixedTree());
    std::string alone;
    {
        const DeflateWorkersSet workers(0);
        ASSERT_TRUE(zip.zipFolder(Tree()));
        // Read at once, because the runs below write their archives to the same path.
        alone = ReadBytes(TreeArchive());
    }
    // Without this, archives that all came out empty would count as equal.
    ASSERT_FALSE(alone.empty());
    for (unsigned count : {1u, 3u, kMaxWorkers}) {
        SCOPED_TRACE(count);
        // Lives for one round only, so each count is reset before the next is set.
        const DeflateWorkersSet workers(count);
        ASSERT_TRUE(zip.zipFolder(Tree()));
        EXPECT_TRUE(ReadBytes(TreeArchive()) == alone) << "the archive differs from one made on one thread";
    }
}

struct CancelCase {
    const char* description;
    size_t cancelAt;  // the chunk whose callback cancels; 0: none
};

void PrintTo(const CancelCase& cancel, std::ostream* out)
{
    *out << cancel.description;
}

class ZipCancel : public ZipTest, public testing::WithParamInterface<CancelCase> {};

// One entry of several blocks, cut short at various points while workers
// still deflate the blocks before; the handler is whole again afterwards.
TEST_P(ZipCancel, StopsAfterTheChunkThatCancelsInABigEntry)
{
    const std::string content = Pattern(3 * kBlockBytes + 100);
    MakeTree(Tree(), {{L"big.bin", content}});
    // The chunks of a full run: whole ones for the three blocks and the 100 bytes left. This holds
    // because kBlockBytes is a multiple of 65536.
    std::vector<int32_t> all(3 * kBlockBytes / 65536, 65536);
    all.push_back(100);
    const DeflateWorkersSet workers(4);

    ProgressRecorder recorder{.cancelAt = GetParam().cancelAt};
    zip.setCallback(ProgressRecorder::Callback, &recorder);
    const bool zipped = zip.zipFolder(Tree());
    if (GetParam().cancelAt == 0) {
        EXPECT_TRUE(zipped);
        EXPECT_EQ(recorder.chunks, all);
    } else {
        EXPECT_FALSE(zipped);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
        // The cancelling chunk is itself reported and none after it: with a cancel at 1 the list
        // is a single 65536.
        EXPECT_EQ(recorder.chunks, std::vector<int32_t>(all.begin(), all.begin() + GetParam().cancelAt));
        // Its entries up to the cancel would pass for the whole folder.
        EXPECT_FALSE(FileExists(TreeArchive()));
    }

    // The same handler and workers are used again, now without the recorder, so anything the
    // cancelled run left in them would spoil this archive.
    zip.setCallback(nullptr, nullptr);
    ASSERT_TRUE(zip.zipFolder(Tree()));
    UnzipHandler unzip;
    ASSERT_TRUE(unzip.extractArchive(TreeArchive(), (temp / L"Out").c_str()));
    EXPECT_TRUE(ReadBytes(temp / L"Out\\Tree\\big.bin") == content);
}

// A block takes kBlockBytes / 65536 chunks, so that chunk completes the first block and the next
// opens the second. The last point is the chunk of 100 bytes, after three full blocks.
INSTANTIATE_TEST_SUITE_P(
    Points, ZipCancel,
    testing::Values(CancelCase{"never", 0}, CancelCase{"first_chunk", 1},
                    CancelCase{"chunk_that_fills_the_first_block", kBlockBytes / 65536},
                    CancelCase{"first_chunk_of_the_second_block", kBlockBytes / 65536 + 1},
                    CancelCase{"inside_the_third_block", 2 * kBlockBytes / 65536 + 7},
                    CancelCase{"last_chunk", 3 * kBlockBytes / 65536 + 1}),
    [](const auto& info) { return std::string(info.param.description); });

struct WorkerFailureCase {
    const char* description;
    unsigned workers;
    unsigned failingJob;  // counted from the first job the zip hands out
};

void PrintTo(const WorkerFailureCase& failure, std::ostream* out)
{
    *out << failure.description;
}

// Joins the zip fixture with the cases below, which make a job fail with and without workers.
class ZipWorkerFailure : public ZipTest, public testing::WithParamInterface<WorkerFailureCase> {};

// A block that a worker cannot deflate fails the zip with the worker's
// error, wherever it lies, without leaving a thread behind or a job that
// the next call would meet.
TEST_P(ZipWorkerFailure, FailsTheZipWithTheWorkersError)
{
    MakeTree(Tree(), MixedTree());
    const DeflateWorkersSet workers(GetParam().workers);
    // Set just before the zip, since jobs are counted from the first one it hands out.
    FailDeflateJob(GetParam().failingJob);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(zip.zipFolder(Tree()));
    // The last error was cleared above, so this code can only come from the failed zip, even when
    // the job ran on another thread.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(FileExists(TreeArchive()));

    // Turns the failure off but keeps the handler and the workers, so the next zip shows whether
    // they recovered.
    FailDeflateJob(0);
    ASSERT_TRUE(zip.zipFolder(Tree()));
    const std::vector<ZipEntryInfo> entries = ListArchive(TreeArchive());
    // One entry for each file: a job left over from the failed run must neither add an entry nor
    // take the place of one.
    EXPECT_EQ(entries.size(), MixedTree().size());
}

// With no workers the calling thread deflates the blocks itself, and the failing job must be
// reported in the same way there.
INSTANTIATE_TEST_SUITE_P(Jobs, ZipWorkerFailure,
                         testing::Values(WorkerFailureCase{"first_job_on_the_calling_thread", 0, 1},
                                         WorkerFailureCase{"later_job_on_the_calling_thread", 0, 9},
                                         WorkerFailureCase{"first_job_on_workers", 4, 1},
                                         WorkerFailureCase{"later_job_on_workers", 4, 9},
                                         WorkerFailureCase{"late_job_on_workers", 4, 40}),
                         [](const auto& info) { return std::string(info.param.description); });

TEST_F(ZipTest, GivesATreeBackByteForByte)
{
    const std::wstring nonAscii = L"Gr\u00FC\u00DFe \u65E5\u672C.txt";
    MakeTree(Tree(), {{L".dot", "named with a dot"},
                      {nonAscii, "not ascii"},
                      {L"a\\empty.txt", ""},
                      {L"a\\b\\middle.txt", "m"},
                      {L"a\\b\\c\\deep.bin", Pattern(200000)},
                      {L"a\\blocks.txt", RepeatingText(2 * kBlockBytes + 5)}});
    ASSERT_TRUE(zip.zipFolder(Tree()));
    const std::vector<std::string> names = EntryNames(TreeArchive());
    EXPECT_NE(std::find(names.begin(), names.end(), WideToUtf8(L"Tree\\" + nonAscii)), names.end())
        << "names are stored as UTF-8";

    // As the patch files come back: beside the archive, where the folder was.
    const std::wstring original = temp / L"Files\\Original";
    // Moves the source away so that extraction has to make the tree anew. The entries carry
    // "Tree\" in their names, so unpacking into Files puts it back at its old path.
    ASSERT_TRUE(MoveFileW(Tree().c_str(), original.c_str()));
    UnzipHandler unzip;
    ASSERT_TRUE(unzip.extractArchive(TreeArchive(), (temp / L"Files").c_str()));
    const std::vector<std::wstring> tree = ListTree(original);
    // Stops the test when the lists differ, because the loop below reads each path of one tree in
    // the other as well.
    ASSERT_EQ(ListTree(Tree()), tree);
    for (const std::wstring& path : tree) {
        if (!path.ends_with(L'\\')) {
            EXPECT_EQ(ReadBytes(Tree() + L"\\" + path), ReadBytes(original + L"\\" + path)) << WideToUtf8(path);
        }
    }
}

// The two sides differ on purpose of the test: packing nothing is a success, while unpacking an
// archive without entries is a failure that callers have to expect.
TEST_F(ZipTest, MakesAnArchiveWithoutEntriesOfAnEmptyFolderWhichThenFailsToExtract)
{
    MakeFolders(temp.Path(), {L"Files\\Empty"});
    ASSERT_TRUE(zip.zipFolder(temp / L"Files\\Empty"));
    EXPECT_TRUE(ListArchive(temp / L"Files\\Empty.zip").empty());
    UnzipHandler unzip;
    EXPECT_FALSE(unzip.extractArchive(temp / L"Files\\Empty.zip", (temp / L"Out").c_str()));
}

TEST_F(ZipTest, ReportsEveryChunkReadWithTheCallersContext)
{
    MakeTree(Tree(), {{L"big.bin", Pattern(2 * 65536 + 100)}});
    ProgressRecorder recorder;
    zip.setCallback(ProgressRecorder::Callback, &recorder);
    ASSERT_TRUE(zip.zipFolder(Tree()));
    // The last chunk is reported with the bytes really read, 100, not with the size of the buffer.
    EXPECT_EQ(recorder.chunks, (std::vector<int32_t>{65536, 65536, 100}));
    EXPECT_EQ(recorder.states, std::vector<int32_t>(3, 2));
}

TEST_F(ZipTest, StopsAfterTheChunkWhoseCallbackCancels)
{
    MakeTree(Tree(), {{L"big.bin", Pattern(2 * 65536 + 100)}});
    // The file would take three chunks; cancelling at the first must keep the other two from being
    // reported.
    ProgressRecorder recorder{.cancelAt = 1};
    zip.setCallback(ProgressRecorder::Callback, &recorder);
    EXPECT_FALSE(zip.zipFolder(Tree()));
    EXPECT_EQ(recorder.chunks, std::vector<int32_t>{65536});
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
}

TEST_F(ZipTest, FailsWhenAFileCannotBeRead)
{
    MakeTree(Tree(), {{L"a.txt", "a"}, {L"locked.txt", "locked"}});
    // A share mode of 0 refuses every other open while this handle lives, so the zip can list the
    // file but not read it.
    const HANDLE lock =
        CreateFileW((Tree() + L"\\locked.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(zip.zipFolder(Tree()));
    // Asked before the archive is looked for and the lock closed, as both call the system.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(FileExists(TreeArchive()));
    CloseHandle(lock);
}

// An entry's name comes from where the file lies relative to the archive, so each case builds its
// path from the archive's folder.
struct AddFileCase {
    const char* description;
    std::function<std::wstring(const std::wstring& base)> path;  // base: the archive's folder, with a backslash
    bool added;
    std::string name;
    DWORD error = ERROR_SUCCESS;  // the last error when not added
};

void PrintTo(const AddFileCase& add, std::ostream* out)
{
    *out << add.description;
}

class ZipAddFile : public ZipTest, public testing::WithParamInterface<AddFileCase> {};

TEST_P(ZipAddFile, NamesEntriesRelativeToTheArchivesFolder)
{
    const std::wstring base = temp / L"Inner\\";
    MakeTree(temp / L"Inner", {{L"File.txt", "f"}, {L"Sub\\File.txt", "s"}});
    WriteBytes(temp / L"Outside.txt", "o");
    // The archive lies in Inner, which makes Inner the base for relative paths and the limit that
    // no file may lie outside of.
    ASSERT_TRUE(zip.open(base + L"Test.zip"));
    EXPECT_EQ(zip.addFile(GetParam().path(base)), GetParam().added);
    if (!GetParam().added) {
        EXPECT_EQ(GetLastError(), GetParam().error);
    }
    // An archive's directory is written when it is closed, so the entries can be listed only after
    // this.
    ASSERT_TRUE(zip.close());
    // A refused file must leave an archive that is still readable and has no entries.
    EXPECT_EQ(EntryNames(base + L"Test.zip"),
              GetParam().added ? std::vector<std::string>{GetParam().name} : std::vector<std::string>{});
}

std::wstring Upper(std::wstring text)
{
    // Changes the characters in place; the string is a copy, so the caller's stays as it was.
    CharUpperW(text.data());
    return text;
}

// Letter case is ignored when a path is matched with the archive's folder, yet the entry keeps the
// spelling of the part after it. Sub\..\..\Outside.txt goes one folder down and two up and is
// refused. The absolute path outside is made by cutting the six characters of "Inner\" off the
// base. The missing file has an acceptable name, hence its different error.
INSTANTIATE_TEST_SUITE_P(
    Paths, ZipAddFile,
    testing::Values(
        AddFileCase{"relative", [](const std::wstring&) { return L"File.txt"; }, true, "File.txt"},
        AddFileCase{"relative_to_the_current_folder", [](const std::wstring&) { return L".\\File.txt"; }, true,
                    "File.txt"},
        AddFileCase{"relative_in_a_folder", [](const std::wstring&) { return L"Sub\\File.txt"; }, true,
                    "Sub\\File.txt"},
        AddFileCase{"absolute", [](const std::wstring& base) { return base + L"Sub\\File.txt"; }, true,
                    "Sub\\File.txt"},
        AddFileCase{"absolute_in_other_letter_case",
                    [](const std::wstring& base) { return Upper(base) + L"Sub\\File.txt"; }, true, "Sub\\File.txt"},
        AddFileCase{"climbing", [](const std::wstring&) { return L"..\\Outside.txt"; }, false, "", ERROR_INVALID_NAME},
        AddFileCase{"climbing_from_a_folder", [](const std::wstring&) { return L"Sub\\..\\..\\Outside.txt"; }, false,
                    "", ERROR_INVALID_NAME},
        AddFileCase{"absolute_outside",
                    [](const std::wstring& base) { return base.substr(0, base.size() - 6) + L"Outside.txt"; }, false,
                    "", ERROR_INVALID_NAME},
        AddFileCase{"missing", [](const std::wstring&) { return L"Missing.txt"; }, false, "", ERROR_FILE_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.description); });

TEST_F(ZipTest, NeverFollowsALinkToAFolder)
{
    MakeTree(temp / L"Outside", {{L"secret.txt", "secret"}});
    MakeTree(Tree(), {{L"own.txt", "own"}, {L"Sub\\sub.txt", "sub"}});
    const FolderLink out(Tree() + L"\\ToOutside", temp / L"Outside");
    // Leads back to the root of the tree, so a walk that followed it would go round in circles.
    const FolderLink loop(Tree() + L"\\Sub\\Loop", Tree());
    if (!out.Made() || !loop.Made())
        GTEST_SKIP() << "no symbolic link to a folder can be made here";

    ASSERT_TRUE(zip.zipFolder(Tree()));
    // Neither link appears as an entry, nor does anything behind one.
    EXPECT_EQ(EntryNames(TreeArchive()), (std::vector<std::string>{"Tree\\Sub\\sub.txt", "Tree\\own.txt"}));
    FolderCounts counts;
    ASSERT_TRUE(countFolder(Tree(), counts));
    // Counting keeps to the same rule: own.txt and sub.txt with three bytes each, and Sub as the
    // one folder. The links and the root are not counted.
    EXPECT_EQ(counts.files, 2u);
    EXPECT_EQ(counts.folders, 1u);
    EXPECT_EQ(counts.bytes, 6u);
}

class CountFolderForms : public ZipTest, public testing::WithParamInterface<const wchar_t*> {};

TEST_P(CountFolderForms, CountsFilesFoldersAndBytesOfTheWholeTree)
{
    MakeTree(Tree(), {{L"a.txt", std::string(10, 'a')}, {L"Sub\\b.bin", Pattern(70000)}, {L"Sub\\Deeper\\c.txt", ""}});
    MakeFolders(Tree(), {L"Empty"});
    // Starts from values other than zero to show that the call replaces them: adding to them would
    // give 10 files instead of 3.
    FolderCounts counts{.files = 7, .folders = 7, .bytes = 7};
    ASSERT_TRUE(countFolder(Tree() + GetParam(), counts));
    EXPECT_EQ(counts.files, 3u);
    // Sub, Sub\Deeper and Empty; the root itself does not count.
    EXPECT_EQ(counts.folders, 3u);
    EXPECT_EQ(counts.bytes, 70010u);
}

INSTANTIATE_TEST_SUITE_P(Paths, CountFolderForms, testing::Values(L"", L"\\"),
                         [](const auto& info) { return std::string(*info.param == L'\0' ? "plain" : "trailing_backslash"); });

TEST_F(ZipTest, CountsNothingOfAMissingFolder)
{
    FolderCounts counts;
    // Only the answer is checked here, so what the counts hold after a failure is left open.
    EXPECT_FALSE(countFolder(temp / L"Missing", counts));
}

TEST_F(ZipTest, WritesArchivesThatInfoZipAccepts)
{
    // Wine shows the Unix root as drive Z:. Elsewhere the test is skipped, as it also is where the
    // tool is missing.
    const UnixSide unix;
    if (!unix.Available())
        GTEST_SKIP() << "no Unix shell behind a Z: drive: not running under Wine";
    if (GetFileAttributesW(L"Z:\\usr\\bin\\unzip") == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "Info-ZIP unzip is not installed on the Unix side";
    MakeTree(Tree(), {{L".dot", "d"},
                      {L"Gr\u00FC\u00DFe.txt", "g"},
                      {L"a\\b\\deep.bin", Pattern(200000)},
                      {L"a\\blocks.bin", Pattern(2 * kBlockBytes + 5)},
                      {L"a\\empty.txt", ""}});
    ASSERT_TRUE(zip.zipFolder(Tree()));
    const std::string archive = unix.UnixName(TreeArchive());
    ASSERT_FALSE(archive.empty());
    // With -t the tool inflates every entry and checks its checksum without writing files; an exit
    // code of 0 means that it found nothing wrong.
    EXPECT_EQ(unix.Run("/usr/bin/unzip -t '" + archive + "'"), 0);

    // The tool's verdict is seen: a damaged copy is rejected.
    std::string bytes = ReadBytes(TreeArchive());
    // XOR with a value other than zero changes the byte whatever it was. Without this
    // counter-check, a command that never ran the tool properly could pass for an accepted
    // archive.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    WriteBytes(temp / L"Files\\Damaged.zip", bytes);
    EXPECT_NE(unix.Run("/usr/bin/unzip -t '" + unix.UnixName(temp / L"Files\\Damaged.zip") + "'"), 0);
}

struct LengthCase {
    const char* description;
    std::function<bool(ZipHandler& zip, const std::wstring& base)> act;  // base: an existing folder, with a backslash
    bool succeeds;
};

void PrintTo(const LengthCase& length, std::ostream* out)
{
    *out << length.description;
}

class ZipPathLength : public ZipTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(ZipPathLength, BeyondTheBuffersFailsCleanly)
{
    const std::wstring base = temp.Path() + L"\\";
    // Cleared first, so that the code checked below comes from the call under test.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetParam().act(zip, base), GetParam().succeeds);
    if (!GetParam().succeeds) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    }
}

// `base` followed by a name that makes the path `length` characters long, ending in `end`.
std::wstring PathOfLength(const std::wstring& base, size_t length, const std::wstring& end)
{
    // `length` must be at least the length of `base` and `end` together, as the unsigned
    // subtraction would wrap otherwise. The padding forms a single path component.
    return base + std::wstring(length - base.size() - end.size(), L'p') + end;
}

bool AddInArchive(ZipHandler& zip, const std::wstring& base, const std::wstring& relative)
{
    // A failed open ends the expression, so the last error is then the one open left.
    return zip.open(base + L"Test.zip") && zip.addFile(relative);
}

// `bytes` measures the entry's name in UTF-8, which is a limit of its own beside the path's length
// in characters.
bool AddLongName(ZipHandler& zip, const std::wstring& base, size_t bytes)
{
    std::wstring name = Utf8ToWide(LongUtf8Name(bytes));
    std::replace(name.begin(), name.end(), L'/', L'\\');
    // The file has to exist, since the case of 259 bytes must really add it and not fail for want
    // of a file.
    WriteTreeFile(base + L"Long", name, "x");
    return zip.open(base + L"Long\\Test.zip") && zip.addFile(name);
}

// A path of 259 characters and its closing null fill a buffer of 260. A folder path of 255
// characters gives an archive path of 259 once ".zip" is added, and one of 256 goes past the
// limit. Those folders are not created, and the shorter one is expected to succeed all the same.
INSTANTIATE_TEST_SUITE_P(
    Limits, ZipPathLength,
    testing::Values(
        LengthCase{"archive_of_260_characters",
                   [](ZipHandler& zip, const std::wstring& base) { return zip.open(PathOfLength(base, 260, L".zip")); },
                   false},
        LengthCase{"folder_whose_archive_has_259_characters",
                   [](ZipHandler& zip, const std::wstring& base) { return zip.zipFolder(PathOfLength(base, 255, L"")); },
                   true},
        LengthCase{"folder_whose_archive_has_260_characters",
                   [](ZipHandler& zip, const std::wstring& base) { return zip.zipFolder(PathOfLength(base, 256, L"")); },
                   false},
        LengthCase{"file_of_260_characters",
                   [](ZipHandler& zip, const std::wstring& base) {
                       // Passes only the part after the base, so the name given is short of the
                       // limit and the full path reaches 260.
                       return AddInArchive(zip, base, PathOfLength(base, 260, L".txt").substr(base.size()));
                   },
                   false},
        LengthCase{"entry_name_of_259_bytes",
                   [](ZipHandler& zip, const std::wstring& base) { return AddLongName(zip, base, 259); }, true},
        LengthCase{"entry_name_of_260_bytes",
                   [](ZipHandler& zip, const std::wstring& base) { return AddLongName(zip, base, 260); }, false}),
    [](const auto& info) { return std::string(info.param.description); });

} // namespace
