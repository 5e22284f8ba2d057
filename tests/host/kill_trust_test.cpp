// After a kill, "tevhost recover" and the next operation act only on what
// the killed operation did: not through a link that an ordinary user put
// below the install folder since, not on a journal too large to read, and
// with every registry value name it changed put back as it was.

#include "common/strings.h"
#include "journal/journal.h"

#include "host_fixture.h"
#include "support/folder_link.h"
#include "support/test_names.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Runs tevhost as a child process against state planted on disk or in the registry, then checks
// its exit code, its output and what is left. Two tests go through KilledInstall, which ends an
// install part-way, change or inspect what it left, and then call Recover. The third kills nothing
// and plants a journal file instead. The install folder and the registry key belong to the test,
// and the journal folder is where a killed install and a later recovery meet.
constexpr DWORD kKilled = 0x4B;  // the exit code of a kill point
// Set to a phase and a step number, such as "perform:1", which ends the process once step 1 has
// written its registry value.
constexpr wchar_t kKillSwitch[] = L"TEV_TEST_ONLY_TERMINATE_PROCESS_AT";

// Binary mode keeps line endings as they are. A file that can't be opened gives an empty string,
// which differs from the victim's text and so fails the comparison.
std::string ReadBytes(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class KillTrustTest : public HostFixture {
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        registryKey = L"Software\\TEVTests\\" + code;
        // A run that ended before its TearDown may have left the key. There is usually none, so
        // the result is ignored.
        RegDeleteTreeW(HKEY_CURRENT_USER, registryKey.c_str());
    }
    void TearDown() override
    {
        // A null value deletes the variable, so that no later test in this process starts a host
        // that kills itself.
        SetEnvironmentVariableW(kKillSwitch, nullptr);
        RegDeleteTreeW(HKEY_CURRENT_USER, registryKey.c_str());
        HostFixture::TearDown();
    }

    // The switch is set just around the one run. If it stayed set, the Recover that follows would
    // run under it too.
    HostResult KilledInstall(const std::string& steps, const wchar_t* killAt)
    {
        const std::wstring payload = MakePayload(steps);
        SetEnvironmentVariableW(kKillSwitch, killAt);
        HostResult result = Run({L"install", payload, L"INSTALLDIR=" + installDir, L"REGKEY=" + registryKey, L"--log",
                                 LogPath()});
        SetEnvironmentVariableW(kKillSwitch, nullptr);
        return result;
    }

    HostResult Recover() { return Run({L"recover", L"--log", folder / L"recover.log"}); }

    // Evaluated when the fixture is constructed, before SetUp runs, while registryKey has to wait
    // for SetUp to fill it.
    std::wstring installDir = folder / L"target";
    std::wstring registryKey;
};

TEST_F(KillTrustTest, ALinkPutBelowTheInstallFolderAfterTheKillIsNotFollowed)
{
    // A raw string, so the backslashes of the paths reach the SQL as they stand.
    constexpr char kSteps[] = R"sql(
CREATE TABLE CreateDirectory (sequenceNum INTEGER, path TEXT);
CREATE TABLE InstallFile (sequenceNum INTEGER, source TEXT, target TEXT, mode INTEGER);
INSERT INTO CommandLib VALUES ('CreateDirectory', 'TEVStdCommands', 1);
INSERT INTO CommandLib VALUES ('InstallFile', 'TEVStdCommands', 2);
INSERT INTO ExecuteSeq VALUES (1, 'CreateDirectory', 0);
INSERT INTO CreateDirectory VALUES (1, '[INSTALLDIR]\bin');
INSERT INTO ExecuteSeq VALUES (2, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (2, '[TEV_ASSETS2]\probe.txt', '[INSTALLDIR]\bin\important.txt', 0);
INSERT INTO ExecuteSeq VALUES (3, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (3, '[TEV_ASSETS2]\probe.txt', '[INSTALLDIR]\bin\second.txt', 0);
)sql";
    // The install folder is one its user had made; its bin folder the
    // install's.
    ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(installDir)));
    // The victim's file has the name that step 2 installs. A recovery that took bin\important.txt
    // through the link would reach this one.
    const std::wstring victim = folder / L"victimdir";
    ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(victim)));
    WriteTextFile(victim + L"\\important.txt", "the victim's bytes");
    const HostResult killed = KilledInstall(kSteps, L"perform:3");
    ASSERT_EQ(killed.exitCode, kKilled) << killed.out;

    const std::wstring bin = installDir + L"\\bin", aside = installDir + L"\\bin-aside";
    // Moving the install's own bin aside frees its name for the link and keeps its files for the
    // second recovery.
    ASSERT_TRUE(MoveFileW(bin.c_str(), aside.c_str()));
    {
        // The link lasts as long as this block. The move after it needs the name bin to be free
        // again.
        FolderLink link(bin, victim);
        if (!link.Made()) {
            // Even a skipped test puts the folder back and recovers, so that its journal is not
            // left for a later operation to find.
            MoveFileW(aside.c_str(), bin.c_str());
            Recover();
            GTEST_SKIP() << "no folder link can be planted on this system";
        }
        const HostResult refused = Recover();
        EXPECT_EQ(refused.exitCode, 1603u) << refused.out;
        EXPECT_NE(refused.out.find("is reached through the link"), std::string::npos) << refused.out;
        EXPECT_EQ(ReadBytes(victim + L"\\important.txt"), "the victim's bytes");
    }
    // The journal was kept: once the link is gone, the install is undone.
    ASSERT_TRUE(MoveFileW(aside.c_str(), bin.c_str()));
    const HostResult recovered = Recover();
    EXPECT_EQ(recovered.exitCode, 0u) << recovered.out;
    // Step 1 made bin, so undoing the install takes it away together with the two files.
    EXPECT_FALSE(FileExists(bin));
    EXPECT_EQ(ReadBytes(victim + L"\\important.txt"), "the victim's bytes");
}

TEST_F(KillTrustTest, ARegistryValueNameWithControlCharactersGetsItsOldDataBack)
{
    // SQL's char() builds the control characters, as a raw string has no escapes. The result must
    // equal the name spelled out in C++ below.
    constexpr char kSteps[] = R"sql(
CREATE TABLE RegistryWrite (sequenceNum INTEGER, root TEXT, key TEXT, name TEXT, type TEXT, value TEXT);
INSERT INTO CommandLib VALUES ('RegistryWrite', 'TEVStdCommands', 6);
INSERT INTO ExecuteSeq VALUES (1, 'RegistryWrite', 0);
INSERT INTO RegistryWrite VALUES (1, 'HKCU', '[REGKEY]',
  'n' || char(13) || char(10) || char(9) || char(1) || char(27) || char(31) || char(127) || 'e', 'REG_SZ', 'new');
INSERT INTO ExecuteSeq VALUES (2, 'RegistryWrite', 0);
INSERT INTO RegistryWrite VALUES (2, 'HKCU', '[REGKEY]', 'Other', 'REG_SZ', 'new');
)sql";
    // The literal is split because a hex escape takes every hex digit that follows: "\x7fe" would
    // be one character, not 0x7F and then 'e'.
    const std::wstring name = L"n\r\n\t\x01\x1b\x1f\x7f" L"e";
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, registryKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened,
                              nullptr),
              ERROR_SUCCESS);
    const wchar_t old[] = L"old";
    // The size is in bytes and counts the terminator: four wide characters of two bytes each make
    // 8.
    RegSetValueExW(opened, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(old), sizeof old);
    RegCloseKey(opened);

    const HostResult killed = KilledInstall(kSteps, L"perform:1");
    ASSERT_EQ(killed.exitCode, kKilled) << killed.out;
    // Reads the value afresh at each call. Data that is of another type or longer than the 16
    // characters also reads as "<absent>".
    auto value = [&] {
        wchar_t data[16];
        DWORD size = sizeof data;
        return RegGetValueW(HKEY_CURRENT_USER, registryKey.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, data, &size)
                == ERROR_SUCCESS
            ? std::wstring(data)
            : std::wstring(L"<absent>");
    };
    // Without this the last check would prove nothing, since "old" could simply never have been
    // overwritten.
    ASSERT_EQ(value(), L"new") << "the install wrote the value before it was killed";
    const HostResult recovered = Recover();
    EXPECT_EQ(recovered.exitCode, 0u) << recovered.out;
    EXPECT_EQ(value(), L"old");
}

TEST_F(KillTrustTest, AJournalTooLargeToReadIsNamedAndKeptAndAnInstallGoesOn)
{
    std::wstring link;
    const std::wstring journals = journal::JournalFolder(&link);
    ASSERT_FALSE(journals.empty()) << "the journal folder of the test's lock scope";
    const std::wstring planted = journals + L"\\00000000000000000000-oversized.journal";
    HANDLE file = CreateFileW(planted.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Sparse where the file system allows: nothing of it is written.
    LARGE_INTEGER size;
    // One byte over the limit, the smallest size that is too large.
    size.QuadPart = static_cast<long long>(journal::kMaxJournalBytes) + 1;
    const bool sized = SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    // The handle was opened with no sharing, so it must be closed before tevhost can open the
    // file.
    CloseHandle(file);
    ASSERT_TRUE(sized);

    constexpr char kSteps[] = R"sql(
CREATE TABLE CreateDirectory (sequenceNum INTEGER, path TEXT);
INSERT INTO CommandLib VALUES ('CreateDirectory', 'TEVStdCommands', 1);
INSERT INTO ExecuteSeq VALUES (1, 'CreateDirectory', 0);
INSERT INTO CreateDirectory VALUES (1, '[INSTALLDIR]\made');
)sql";
    const HostResult installed = Run({L"install", MakePayload(kSteps), L"INSTALLDIR=" + installDir, L"--log",
                                      LogPath()});
    EXPECT_EQ(installed.exitCode, 0u) << installed.out;
    EXPECT_TRUE(FileExists(installDir + L"\\made"));
    const HostResult recovered = Recover();
    // The install before it ended well and left nothing to undo, so the failure comes from the
    // planted file.
    EXPECT_EQ(recovered.exitCode, 1603u) << recovered.out;
    EXPECT_NE(recovered.out.find("more than a journal may"), std::string::npos) << recovered.out;
    EXPECT_TRUE(FileExists(planted));
    // Left in place, it would make later recoveries in this lock scope fail as well.
    DeleteFileW(planted.c_str());
}

} // namespace
