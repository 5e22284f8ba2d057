#include "std_library.h"

#include "messages.h"

#include "common/strings.h"
#include "moved_aside.h"

#include <string>
#include <vector>

using namespace stdcommands;

namespace {

// A product of tens of thousands of files: its operation moves every one
// aside and keeps it until the end. Under Wine each open handle is a
// descriptor (20,000 of them here), so backups held open one each fail
// with "too many open files" long before the end.
class ManyBackupsTest : public StdCommandsTest {
protected:
    // In folders of 100, as a product lays them out.
    std::vector<std::wstring> MakeFiles(int count)
    {
        std::vector<std::wstring> paths;
        for (int index = 0; index < count; ++index) {
            const std::wstring inner = Path(L"f" + std::to_wstring(index / 100));
            if (index % 100 == 0) {
                EXPECT_TRUE(CreateDirectoryW(inner.c_str(), nullptr)) << GetLastError();
            }
            paths.push_back(inner + L"\\" + std::to_wstring(index) + L".txt");
            WriteTextFile(paths.back(), WideToUtf8(paths.back()));
        }
        return paths;
    }

    std::vector<std::unique_ptr<TEVCommand>> DeleteAll(const std::vector<std::wstring>& paths)
    {
        std::vector<std::unique_ptr<TEVCommand>> commands;
        for (const std::wstring& path : paths) {
            commands.push_back(One(kDeleteFile, {path}));
            if (!commands.back() || !commands.back()->Perform()) {
                ADD_FAILURE() << "deleting " << WideToUtf8(path) << ": " << log.Dump();
                break;
            }
        }
        return commands;
    }

    static DWORD Handles()
    {
        DWORD count = 0;
        GetProcessHandleCount(GetCurrentProcess(), &count);
        return count;
    }
};

TEST_F(ManyBackupsTest, ThirtyThousandDeletionsHoldBoundedHandlesAndRollBack)
{
    const std::vector<std::wstring> paths = MakeFiles(30000);
    const DWORD before = Handles();
    auto commands = DeleteAll(paths);
    ASSERT_EQ(commands.size(), paths.size());
    // The bound, the backup folders held, and some slack for the library.
    EXPECT_LT(Handles(), before + MovedAside::kHeldOpenAtMost + 600);
    EXPECT_FALSE(FileExists(paths.front()));
    EXPECT_FALSE(FileExists(paths.back()));

    for (auto command = commands.rbegin(); command != commands.rend(); ++command)
        ASSERT_TRUE((*command)->Rollback()) << log.Dump();
    size_t wrong = 0;
    for (const std::wstring& path : paths)
        wrong += ReadFileBytes(path) != WideToUtf8(path);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(log.CountCode(code::kRestore), 0) << log.Dump();
}

// Past the bound a backup is no longer open: what lies at its path then is
// put back only when it is still the object moved there, unchanged.
enum class Change { kNone, kReplacedByALookAlike, kGrown, kRemoved };

struct ChangeCase {
    const char* name;
    Change change;
};

void PrintTo(const ChangeCase& test, std::ostream* out)
{
    *out << test.name;
}

class ClosedBackupTest : public ManyBackupsTest, public testing::WithParamInterface<ChangeCase> {};

TEST_P(ClosedBackupTest, IsPutBackOnlyWhenStillWhatWasMoved)
{
    // One past the bound: the last is closed, whatever this process held
    // before.
    const std::vector<std::wstring> paths = MakeFiles(MovedAside::kHeldOpenAtMost + 1);
    auto commands = DeleteAll(paths);
    ASSERT_EQ(commands.size(), paths.size());
    const std::wstring& last = paths.back();
    std::wstring backup;
    const std::string moved = "Moved " + WideToUtf8(last) + " to ";
    for (const LoggedMessage& message : log.messages)
        if (message.text.rfind(moved, 0) == 0)
            backup = Utf8ToWide(message.text.substr(moved.size()));
    ASSERT_FALSE(backup.empty()) << log.Dump();

    const Change change = GetParam().change;
    if (change == Change::kReplacedByALookAlike || change == Change::kRemoved) {
        // Same bytes and same last write time: only its index differs. The
        // look-alike is made while the backup still exists, as one renamed
        // over it would be: a file made after the deletion may get the
        // freed index again (Wine's index is the Unix inode number).
        WIN32_FILE_ATTRIBUTE_DATA data;
        ASSERT_TRUE(GetFileAttributesExW(backup.c_str(), GetFileExInfoStandard, &data));
        const std::wstring lookAlike = backup + L".look-alike";
        if (change == Change::kReplacedByALookAlike) {
            WriteTextFile(lookAlike, WideToUtf8(last));
            const HANDLE file =
                CreateFileW(lookAlike.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            SetFileTime(file, nullptr, nullptr, &data.ftLastWriteTime);
            CloseHandle(file);
        }
        ASSERT_TRUE(DeleteFileW(backup.c_str())) << GetLastError();
        if (change == Change::kReplacedByALookAlike) {
            ASSERT_TRUE(MoveFileW(lookAlike.c_str(), backup.c_str())) << GetLastError();
        }
    } else if (change == Change::kGrown) {
        const HANDLE file = CreateFileW(backup.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, "more", 4, &written, nullptr));
        CloseHandle(file);
    }

    const bool putBack = change == Change::kNone;
    EXPECT_EQ(commands.back()->Rollback(), putBack) << log.Dump();
    EXPECT_EQ(FileExists(last), putBack);
    EXPECT_EQ(log.CountCode(code::kRestore), putBack ? 0 : 1) << log.Dump();
    if (putBack) {
        EXPECT_EQ(ReadFileBytes(last), WideToUtf8(last));
    }
    // The others, held open, go back as ever.
    for (size_t index = commands.size() - 1; index-- > 0;)
        ASSERT_TRUE(commands[index]->Rollback()) << log.Dump();
    EXPECT_EQ(ReadFileBytes(paths.front()), WideToUtf8(paths.front()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedBackupTest,
                         testing::Values(ChangeCase{"Unchanged", Change::kNone},
                                         ChangeCase{"ReplacedByALookAlike", Change::kReplacedByALookAlike},
                                         ChangeCase{"Grown", Change::kGrown},
                                         ChangeCase{"Removed", Change::kRemoved}),
                         [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

} // namespace
