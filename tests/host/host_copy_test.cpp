// The uninstaller a product registers, installed from a setup folder in a
// place anyone writes (the test's own folder): a copy in a folder that only
// administrators change, which uninstalls after the setup folder is gone and
// is removed by that uninstall; and the library search of the host, which
// takes nothing planted beside it.

#include "host_fixture.h"

#include "host_copy.h"

#include "common/strings.h"
#include "tev/path.h"

#include "support/probe_payload.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace {

// The trailing backslash lets a product code be appended as it is, and the same subkey serves
// under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// What a setup folder holds beside the payload: the host, what it loads and
// the command libraries.
constexpr const wchar_t* kSetupFiles[] = {
    L"tevhost.exe",     L"TEVEngine.dll",      L"TEVStdCommands.dll",  L"TEVTestCommands.dll",
    L"libstdc++-6.dll", L"libgcc_s_dw2-1.dll", L"libwinpthread-1.dll", L"TokenResolverx64.exe",
};

// The number ties the ExecuteSeq row to its RegisterProduct row. The code column stays empty, and
// the tests find the entry under the payload's own code. The SQL creates the table itself, so a
// payload can hold this step once: a second CREATE TABLE of the same name would fail.
std::string RegisterStep(int sequence, const std::string& scope)
{
    const std::string n = std::to_string(sequence);
    return "CREATE TABLE RegisterProduct (sequenceNum INTEGER, scope TEXT, code TEXT, name TEXT, version TEXT, "
           "publisher TEXT, location TEXT, size TEXT, icon TEXT, help TEXT);"
           "INSERT INTO CommandLib VALUES ('RegisterProduct', 'TEVStdCommands', 8);"
           "INSERT INTO ExecuteSeq VALUES (" + n + ", 'RegisterProduct', 0);"
           "INSERT INTO RegisterProduct VALUES (" + n + ", " + SqlText(scope) + ", '', 'Tool', '2.1', '', '', '', "
           "'', '');";
}

// Every failure gives the text <absent>: a missing key, a missing value, one that is not a string,
// or one that does not fit. The size passed is in bytes, 2048 for the 1024 characters.
std::wstring TextValue(HKEY root, const std::wstring& key, const wchar_t* name)
{
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return L"<absent>";
    return data;
}

// The array and its strings are one block, so a single LocalFree releases them, after the words
// are copied. For the text <absent> the result is one word, <absent>, so a missing value passes a
// check of the count and fails the comparison of paths.
std::vector<std::wstring> Argv(const std::wstring& commandLine)
{
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine.c_str(), &count);
    std::vector<std::wstring> words(argv, argv + count);
    LocalFree(argv);
    return words;
}

// Errors are dropped here, so a test that depends on the folder being gone has to check that
// itself.
void RemoveTree(const std::wstring& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path), ignored);
}

// The files the system deletes at its next start (sources with an empty target).
std::vector<std::wstring> ScheduledDeletions()
{
    DWORD size = 0;
    // The first call asks for the size in bytes only. The value does not exist while no rename or
    // deletion is pending, which gives an empty list.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ,
                     nullptr, nullptr, &size)
        != ERROR_SUCCESS)
        return {};
    std::wstring data(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ,
                     nullptr, data.data(), &size)
        != ERROR_SUCCESS)
        return {};
    std::vector<std::wstring> words;
    // The value is a run of source and target pairs, and a deletion has an empty target. Reading
    // up to the first empty string, as for an ordinary multi-string, would stop at the first
    // deletion, so the whole buffer is split at its nulls.
    for (size_t start = 0; start < data.size();) {
        // Without a further null, find gives npos; the minimum turns that into the end of the
        // data, and the next start lies past it, which ends the loop.
        const size_t end = std::min(data.find(L'\0', start), data.size());
        words.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::wstring> deletions;
    // Words are taken in twos, and a last word without a partner, such as one left by the closing
    // null, is passed over.
    for (size_t i = 0; i + 1 < words.size(); i += 2) {
        if (words[i + 1].empty())
            deletions.push_back(words[i].rfind(L"\\??\\", 0) == 0 ? words[i].substr(4) : words[i]);
    }
    return deletions;
}

// One entry of an access list, copied out so that it outlives the security descriptor. The order
// looks at the SID alone, so a set holds one entry for an account.
struct Ace {
    std::wstring sid;
    ACCESS_MASK mask;
    BYTE flags;
    bool operator<(const Ace& other) const { return sid < other.sid; }
};

std::wstring SidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return L"?";
    std::wstring result = text;
    LocalFree(text);
    return result;
}

std::wstring CurrentUserSidText()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // TOKEN_USER is followed by the SID it points to in the same buffer. A SID takes at most 68
    // bytes, so 256 are enough.
    BYTE buffer[256];
    DWORD size = sizeof buffer;
    const bool read = GetTokenInformation(token, TokenUser, buffer, size, &size) != FALSE;
    CloseHandle(token);
    // The SID lies in the local buffer, so it is turned into text before returning; the token's
    // handle is not needed for that.
    return read ? SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) : L"?";
}

// False also means that the descriptor could not be read. The list points into the descriptor, so
// only the descriptor is freed.
bool DaclIsProtected(const std::wstring& path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor)
        != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool isProtected = GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED);
    LocalFree(descriptor);
    return isProtected;
}

// Whether the file system keeps a protected access list given to a folder
// and reports it back, as Windows does.
bool KeepsProtectedAccessLists(const std::wstring& scratch)
{
    // The probe writes a list with a single entry, full access for the system account, and then
    // asks whether the folder reports it as protected.
    CreateDirectoryW(scratch.c_str(), nullptr);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &size);
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = FILE_ALL_ACCESS;
    entry.grfAccessMode = SET_ACCESS;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
    PACL acl = nullptr;
    if (SetEntriesInAclW(1, &entry, nullptr, &acl) != ERROR_SUCCESS)
        return false;
    // The protected flag is what cuts off the parent's entries. The result of the call is not
    // looked at, because the reading back below decides.
    SetNamedSecurityInfoW(const_cast<wchar_t*>(scratch.c_str()), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                          nullptr);
    LocalFree(acl);
    return DaclIsProtected(scratch);
}

struct Scope {
    const char* name;  // RegisterProduct's scope
    HKEY root;         // where the entry is written
    // Selects the copy's folder through HostCopyFolder, and whether the current user is expected
    // in its access list.
    bool perMachine;
};

// GoogleTest finds this by its name and parameter type, and prints the scope's name in messages
// instead of the bytes of the struct.
void PrintTo(const Scope& scope, std::ostream* out)
{
    *out << scope.name;
}

// Gives each test a complete setup folder of its own and runs the host from there, so that a test
// can delete the folder or add files to it without touching the build's program folder.
class HostCopyTest : public HostFixture {
protected:
    void SetUp() override
    {
        // Must come first: it sets the code from which the name of the registry entry is made.
        HostFixture::SetUp();
        entry = kUninstallKey + code;
        // The base fixture clears files and folders but no registry keys, so an entry left by an
        // interrupted run is removed here.
        RemoveEntry();
        setup = folder / L"setup";
        std::filesystem::create_directories(std::filesystem::path(setup) / L"bin");
        std::filesystem::create_directories(std::filesystem::path(setup) / L"uninstall");
        for (const wchar_t* file : kSetupFiles)
            CopyFileW((ProgramFolder() + L"\\" + file).c_str(), (setup + L"\\bin\\" + file).c_str(), FALSE);
        // The shipped template, where the engine looks for it: two levels above its file.
        const std::wstring shipped = std::filesystem::path(ProgramFolder()).parent_path() / L"uninstall\\Uninstall.db";
        CopyFileW(shipped.c_str(), (setup + L"\\uninstall\\Uninstall.db").c_str(), FALSE);
        host = setup + L"\\bin\\tevhost.exe";
    }
    void TearDown() override
    {
        RemoveEntry();
        HostFixture::TearDown();
    }
    void RemoveEntry() const
    {
        // Both roots are cleared whatever the scope of the test. For a key that does not exist the
        // call just returns an error, which is ignored.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, entry.c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, entry.c_str());
    }

    // The payload lies inside the setup folder, so deleting that folder takes it along. Unlike
    // InstallArguments this passes no template path: the host has to find the template in the
    // setup folder.
    HostResult InstallFromSetup(const std::string& steps)
    {
        const std::wstring payload = MakePayload(steps, L"setup\\payload");
        return RunProgram(host, {L"install", payload, L"INSTALLDIR=" + folder / L"target", L"--log", LogPath()});
    }

    std::wstring entry;
    std::wstring setup;  // the setup folder: bin\, uninstall\, payload\ .
    std::wstring host;   // its tevhost.exe
};

class HostCopyScopeTest : public HostCopyTest, public testing::WithParamInterface<Scope> {};

const Scope kScopes[] = {
    {"machine", HKEY_LOCAL_MACHINE, true},
    {"user", HKEY_CURRENT_USER, false},
};

// The scope's name becomes the end of the test's name, as in
// Scopes/HostCopyScopeTest.<test>/machine. GoogleTest requires such names to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Scopes, HostCopyScopeTest, testing::ValuesIn(kScopes),
                         [](const testing::TestParamInfo<Scope>& info) { return std::string(info.param.name); });

TEST_P(HostCopyScopeTest, TheRegisteredUninstallerIsACopyThatUninstallsOnceTheSetupFolderIsGone)
{
    const Scope scope = GetParam();
    const HostResult install = InstallFromSetup(RegisterStep(1, scope.name) + ProbeStep(2, "after"));
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;

    const std::wstring copy = HostCopyFolder(code, scope.perMachine);
    const std::wstring copiedHost = copy + L"\\bin\\tevhost.exe";
    for (const wchar_t* name : {L"UninstallString", L"QuietUninstallString"}) {
        // The strings are split as Windows would split them, so a path with spaces that was
        // registered without quotes would show up as a wrong first word.
        const std::vector<std::wstring> words = Argv(TextValue(scope.root, entry, name));
        ASSERT_GE(words.size(), 1u) << WideToUtf8(name);
        EXPECT_TRUE(SamePath(words[0], copiedHost)) << WideToUtf8(name) << ": " << WideToUtf8(words[0]);
    }
    for (const wchar_t* file : kSetupFiles)
        EXPECT_TRUE(FileExists(copy + L"\\bin\\" + file)) << WideToUtf8(file);
    EXPECT_TRUE(FileExists(copy + L"\\uninstall\\Uninstall.db"));
    // Nothing of the payload: the uninstall does not need it.
    EXPECT_FALSE(FileExists(copy + L"\\bin\\Install.db"));

    // From here on the uninstall has neither the first host nor the payload. The check that
    // follows is an ASSERT because with the folder still there the rest would prove nothing.
    RemoveTree(setup);
    ASSERT_FALSE(FileExists(setup));
    std::vector<std::wstring> uninstall = Argv(TextValue(scope.root, entry, L"QuietUninstallString"));
    const std::wstring log = folder / L"uninstall.log";
    // The registered command is run as it stands: word 0 is the program, the others are its
    // arguments. Only a log is added, which is read further down.
    std::vector<std::wstring> arguments(uninstall.begin() + 1, uninstall.end());
    arguments.insert(arguments.end(), {L"--log", log});
    const HostResult result = RunProgram(uninstall[0], arguments);
    ASSERT_EQ(result.exitCode, 0u) << result.out << result.err;
    EXPECT_EQ(TextValue(scope.root, entry, L"DisplayName"), L"<absent>");
    EXPECT_FALSE(FileExists(UninstallDatabase()));

    // The copy's folder is gone at once; what the running uninstaller held
    // was moved aside and is deleted at the next start of the system, or
    // by the next operation (another test's may have run meanwhile).
    EXPECT_FALSE(FileExists(copy));
    const std::string movedTo = "the files in use were moved to ";
    const std::vector<std::string> lines = ReadLines(log);
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& each) { return each.find(movedTo) != std::string::npos; });
    // Without such a line no files were reported as moved aside, and there is nothing more to
    // check.
    if (line == lines.end())
        return;
    const std::string rest = line->substr(line->find(movedTo) + movedTo.size());
    // From "moved to C:\x, deleted at the next start" this leaves C:\x.
    const std::wstring aside = Utf8ToWide(rest.substr(0, rest.find(", deleted at the next start")));
    const std::vector<std::wstring> scheduled = ScheduledDeletions();
    auto isScheduled = [&](const std::wstring& path) {
        return std::any_of(scheduled.begin(), scheduled.end(), [&](const std::wstring& each) { return SamePath(each, path); });
    };
    EXPECT_TRUE(isScheduled(aside)) << WideToUtf8(aside);
    std::error_code gone;
    // The folder's files must be listed as well as the folder, since Windows removes a folder at
    // the next start only if it is empty by then. If the folder is already gone, the error code
    // keeps the iterator from throwing and the loop does not run.
    for (const auto& file : std::filesystem::directory_iterator(std::filesystem::path(aside), gone))
        EXPECT_TRUE(isScheduled(file.path().wstring())) << file.path().string();

    // The next operation deletes what is no longer in use.
    const HostResult next = Run({L"uninstall", L"--code", code, L"--log", folder / L"next.log"});
    // The product is already uninstalled, so this exit code is expected; the run is made for the
    // clean-up it does along the way.
    EXPECT_EQ(next.exitCode, 1605u) << next.out << next.err;
    EXPECT_FALSE(FileExists(aside));
}

TEST_P(HostCopyScopeTest, TheCopysFolderGivesFullControlToSystemAndAdministratorsAloneAndInheritsNothing)
{
    const Scope scope = GetParam();
    const HostResult install = InstallFromSetup(RegisterStep(1, scope.name));
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;

    const std::wstring copy = HostCopyFolder(code, scope.perMachine);
    ASSERT_TRUE(FileExists(copy));
    // Tried on a separate folder, so that a file system unable to keep such a list skips the test,
    // while a copy with a wrong list still fails it.
    if (!KeepsProtectedAccessLists(folder / L"probe"))
        GTEST_SKIP() << "Wine keeps no access list of a file's own: it reports one made from the Unix mode bits";

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(copy.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the folder inherits its parent's entries";
    std::set<Ace> aces;
    ASSERT_NE(dacl, nullptr);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &raw));
        const auto* header = static_cast<ACE_HEADER*>(raw);
        // The cast below holds for this type of entry only, and an entry that denies access would
        // be a failure anyway.
        ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        // The SID is stored inside the entry, beginning at SidStart, so the address of that field
        // is the SID's address. The text is made before the descriptor, which holds the list, is
        // freed.
        aces.insert({SidText(&allowed->SidStart), allowed->Mask, header->AceFlags});
    }
    LocalFree(descriptor);

    // The well-known SIDs of the local system account and the Administrators group. A copy made
    // for one user also grants access to that user, added below.
    std::set<std::wstring> expected{L"S-1-5-18", L"S-1-5-32-544"};
    if (!scope.perMachine)
        expected.insert(CurrentUserSidText());
    std::set<std::wstring> found;
    for (const Ace& ace : aces) {
        found.insert(ace.sid);
        EXPECT_EQ(ace.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << WideToUtf8(ace.sid);
        // The exact value is wanted: files and subfolders take the entry over, and the flag of an
        // entry that was itself inherited is not set.
        EXPECT_EQ(ace.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << WideToUtf8(ace.sid);
    }
    EXPECT_EQ(found, expected);
}

TEST_F(HostCopyTest, ARolledBackInstallLeavesNoCopy)
{
    const HostResult install = InstallFromSetup(RegisterStep(1, "machine") + ProbeStep(2, "fails", {.perform = "fail"}));
    ASSERT_EQ(install.exitCode, 1603u) << install.out << install.err;
    // The copy was made for the registration, which the rollback took back.
    const std::vector<std::string> lines = LogLines();
    // Shows that a copy existed at all; otherwise its absence below would also hold for an install
    // that never made one.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("The product's uninstaller is the copy ") != std::string::npos;
    }));
    EXPECT_EQ(TextValue(HKEY_LOCAL_MACHINE, entry, L"DisplayName"), L"<absent>");
    EXPECT_FALSE(FileExists(HostCopyFolder(code, true)));
    EXPECT_FALSE(FileExists(HostCopyFolder(code, false)));
}

TEST_F(HostCopyTest, AnInstallWhoseUninstallerCannotBeCopiedIsNotRun)
{
    // A file where the copy's folder would be.
    const std::wstring blocked = HostCopyFolder(code, true);
    // The parent may not exist yet, and without it the blocking file could not be written.
    std::filesystem::create_directories(std::filesystem::path(blocked).parent_path());
    WriteTextFile(blocked, "in the way");
    const HostResult install = InstallFromSetup(RegisterStep(1, "machine") + ProbeStep(2, "after"));
    // Removed before the first ASSERT, which would leave the test and the file behind.
    DeleteFileW(blocked.c_str());
    ASSERT_EQ(install.exitCode, 1603u) << install.out << install.err;
    EXPECT_NE(install.out.find("Cannot make the uninstaller's copy in " + WideToUtf8(blocked)), std::string::npos)
        << install.out;
    EXPECT_EQ(TextValue(HKEY_LOCAL_MACHINE, entry, L"DisplayName"), L"<absent>");
    // No uninstall database and no target folder: the install stopped before any of its steps
    // changed the machine.
    EXPECT_FALSE(FileExists(UninstallDatabase()));
    EXPECT_FALSE(FileExists(folder / L"target"));
}

TEST_F(HostCopyTest, AnUpgradeRemovesTheCopyOfTheProductItReplaces)
{
    ASSERT_EQ(InstallFromSetup(RegisterStep(1, "machine")).exitCode, 0u);
    const std::wstring older = code;
    const std::wstring newer = code + L"-2";
    // Besides clearing leftovers this records the second code, so that TearDown removes its traces
    // too.
    RemoveTraces(newer);
    const std::wstring payload = MakePayload(RegisterStep(1, "machine"), L"setup\\payload-2", newer);
    const HostResult upgrade = RunProgram(host, {L"install", payload, L"INSTALLDIR=" + folder / L"target", L"--upgrade",
                                                 older, L"--log", folder / L"upgrade.log"});
    // TearDown deletes the registry entry of the first code only, so the second one goes here,
    // ahead of the ASSERT that may end the test.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kUninstallKey + newer).c_str());
    ASSERT_EQ(upgrade.exitCode, 0u) << upgrade.out << upgrade.err;
    EXPECT_FALSE(FileExists(HostCopyFolder(older, true)));
    EXPECT_TRUE(FileExists(HostCopyFolder(newer, true) + L"\\bin\\tevhost.exe"));
}

TEST_F(HostCopyTest, ALibraryLoadedByNameAloneIsNotTakenFromBesideTheHost)
{
    // A DLL of that name beside the host, as a download folder may hold one.
    const std::wstring planted = L"TEVPlanted.dll";
    // An existing library is copied under a new name, so a search that included the host's folder
    // would find it.
    ASSERT_TRUE(CopyFileW((ProgramFolder() + L"\\TEVTestNoEntry.dll").c_str(), (setup + L"\\bin\\" + planted).c_str(),
                          FALSE));
    const HostResult install =
        InstallFromSetup(ProbeStep(1, "loader", {.perform = "load:" + WideToUtf8(planted)}));
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    const std::vector<std::string> lines = LogLines();
    // Matches the probe's line whatever it loaded, so that a failure below can print what was
    // found.
    const auto loaded = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("probe loader loaded") != std::string::npos;
    });
    ASSERT_NE(loaded, lines.end());
    EXPECT_NE(loaded->find("probe loader loaded nothing"), std::string::npos) << *loaded;
}

} // namespace
