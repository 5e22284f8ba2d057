/*
 * Tests the process-wide registry that finds libraries by name in a fixed list of directories,
 * loads them on first use and caches the addresses of their procedures. findLibrary registers a
 * file without loading it, getProcedure loads a registered one, and releaseAll frees everything so
 * that the next instance() starts anew. The fixture gives each test a current directory of its
 * own, which must be set before the registry is first used, because the search list is fixed then.
 * Files that only have to be found are plain text; tests that load something copy a real probe
 * library. Libraries have to be released before their files and folders can be deleted, which
 * decides the order of many steps here.
 */
#include "libraries/library_manager.h"

#include "common/module.h"
#include "engine/process_state.h"

#include "common/strings.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// In this statically linked program the engine's own module is the test
// program, so its folder is the engine's directory.
std::wstring ProgramDirectory()
{
    wchar_t name[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, name, MAX_PATH);
    // A path that does not fit is cut off and the buffer's size returned, so a length of MAX_PATH
    // counts as a failure too.
    if (length == 0 || length >= MAX_PATH)
        throw std::runtime_error("no program file name");
    const std::wstring path(name, length);
    // Cuts off the backslash as well: C:\t\tests.exe gives C:\t. Callers add their own.
    return path.substr(0, path.find_last_of(L'\\'));
}

// The probe lies in a subfolder of the program's directory, so a search does not come upon it by
// itself; each test copies it to where it should be found.
std::wstring ProbeLibrary()
{
    return ProgramDirectory() + L"\\" + Utf8ToWide(LIBRARY_PROBE_FOLDER) + L"\\" + Utf8ToWide(LIBRARY_PROBE_NAME);
}

// The same for another file of the probe folder, used for the dependent library and its
// dependency.
std::wstring ProbeFolderFile(const char* name)
{
    return ProgramDirectory() + L"\\" + Utf8ToWide(LIBRARY_PROBE_FOLDER) + L"\\" + Utf8ToWide(name);
}

// Overwrites an existing target, which tests rely on to turn a text placeholder into a real
// library. A failed copy throws, so that a test does not go on and blame the registry for a
// missing file.
void CopyProbeTo(const std::wstring& target, const std::wstring& source = ProbeLibrary())
{
    if (!CopyFileW(source.c_str(), target.c_str(), FALSE))
        throw std::runtime_error("cannot copy the probe library to " + WideToUtf8(target));
}

// Deletes the file at the end of the scope, also when an assertion leaves the test early. A
// library loaded from it has to be released before that, or the file stays.
struct FileRemover {
    explicit FileRemover(std::wstring path) : path(std::move(path)) {}
    ~FileRemover() { DeleteFileW(path.c_str()); }
    // A copy would delete the same path a second time.
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;
    std::wstring path;
};

// A chain of folders below `base` whose path is at least `length`
// characters long. Such paths need the extended form to be created and
// removed; removed with its folders when it goes.
class LongDirectory {
public:
    // Each round adds a backslash and up to 100 characters, which keeps every folder name within
    // the file system's limit. From a base of 60 to a length of 1000, nine rounds reach 969 and
    // the last adds a backslash and 31 characters, ending at 1001.
    LongDirectory(const std::wstring& base, size_t length) : path(base)
    {
        while (path.size() < length) {
            path += L"\\" + std::wstring(std::min<size_t>(100, length - path.size()), L'd');
            if (!CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr))
                throw std::runtime_error("cannot create a long folder");
            // Noted only once it exists, so the destructor removes just the folders made here and
            // never the base.
            created.push_back(path);
        }
    }
    ~LongDirectory()
    {
        // Deepest folder first, because RemoveDirectoryW removes only empty ones.
        for (auto folder = created.rbegin(); folder != created.rend(); ++folder)
            RemoveDirectoryW((L"\\\\?\\" + *folder).c_str());
    }
    LongDirectory(const LongDirectory&) = delete;
    LongDirectory& operator=(const LongDirectory&) = delete;

    const std::wstring& Path() const { return path; }

private:
    std::wstring path;
    std::vector<std::wstring> created;
};

using ProbeFunction = int (*)();
// What the probe library's exported function returns; calling through a found address and getting
// this number proves that the address is the right one.
constexpr int ProbeValue = 4711;

// A file in the engine's directory, removed when the test ends. Other test
// programs run in that folder at the same time, so its name carries the
// process id.
class EngineDirectoryFile {
public:
    // path is built from name, so name has to be declared first: members are initialized in the
    // order of their declaration.
    explicit EngineDirectoryFile(const std::wstring& base)
        : name(L"library_manager_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" + base),
          path(ProgramDirectory() + L"\\" + name)
    {
        // Enough to be found and registered; an attempt to load it fails.
        WriteTextFile(path, "not a library");
    }
    ~EngineDirectoryFile() { DeleteFileW(path.c_str()); }
    EngineDirectoryFile(const EngineDirectoryFile&) = delete;
    EngineDirectoryFile& operator=(const EngineDirectoryFile&) = delete;

    // In UTF-8, the form in which the registry takes and returns names.
    std::string Name() const { return WideToUtf8(name); }
    std::string Path() const { return WideToUtf8(path); }

private:
    std::wstring name;
    std::wstring path;
};

// The registry is created once per process. Every case sets a folder of its
// own as the current directory before the first instance() and releases the
// registry at the end, so no case depends on another having run before it.
class LibraryManagerTest : public testing::Test {
protected:
    // Does not touch the registry, so that a test can still put files into the folder or choose
    // another current directory before the first use.
    void SetUp() override
    {
        wchar_t previous[MAX_PATH] = {};
        ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
        saved = previous;
        ASSERT_TRUE(SetCurrentDirectoryW(folder.Path().c_str()));
    }
    void TearDown() override
    {
        // Loaded libraries must be freed before the folders can be removed.
        LibraryManager::releaseAll();
        // Windows does not remove a folder that is a process's current directory, and the
        // TempFolder member is destroyed right after this.
        SetCurrentDirectoryW(saved.c_str());
    }

    // Asks for the instance on every call, so it also works after a test has released the
    // registry.
    static LibraryManager& Registry() { return LibraryManager::instance(); }
    // at() throws for a name that is not registered, which fails the test instead of adding an
    // empty entry. The reference is good only until releaseAll.
    static const LibraryManager::LibraryEntry& Entry(const std::string& fileName)
    {
        return Registry().Libraries().at(fileName);
    }

    TempFolder folder;
    std::wstring saved;
};

TEST_F(LibraryManagerTest, EngineDirectoryComesBeforeTheCurrentDirectory)
{
    // The same name in both directories, so only the order of the search decides which file is
    // taken.
    const EngineDirectoryFile inBoth(L"both.dll");
    WriteTextFile(folder / Utf8ToWide(inBoth.Name()), "not a library");
    WriteTextFile(folder / L"OnlyHere.dll", "not a library");

    const std::string engineDirectory = WideToUtf8(ProgramDirectory());
    EXPECT_EQ(Registry().SearchDirectories(), (std::list<std::string>{engineDirectory, WideToUtf8(folder.Path())}));

    ASSERT_TRUE(Registry().findLibrary(inBoth.Name()));
    EXPECT_EQ(Entry(inBoth.Name()).directory, engineDirectory);
    EXPECT_EQ(Entry(inBoth.Name()).fullPath, inBoth.Path());
    EXPECT_EQ(Entry(inBoth.Name()).requestCount, 1u);
    // Finding a library does not load it.
    EXPECT_EQ(Entry(inBoth.Name()).handle, nullptr);

    ASSERT_TRUE(Registry().findLibrary("OnlyHere.dll"));
    EXPECT_EQ(Entry("OnlyHere.dll").directory, WideToUtf8(folder.Path()));
    EXPECT_EQ(Entry("OnlyHere.dll").fullPath, folder.Utf8(L"OnlyHere.dll"));
}

TEST_F(LibraryManagerTest, CurrentDirectoryEqualToTheEngineDirectoryIsSearchedOnce)
{
    // Set before the first use of the registry, so both directories are the same when the list is
    // made.
    ASSERT_TRUE(SetCurrentDirectoryW(ProgramDirectory().c_str()));
    EXPECT_EQ(Registry().SearchDirectories(), std::list<std::string>{WideToUtf8(ProgramDirectory())});
}

TEST_F(LibraryManagerTest, SearchDirectoriesAreFixedAtCreation)
{
    // Creates the registry while the fixture's folder is still the current directory.
    Registry();
    TempFolder later;
    WriteTextFile(later / L"Later.dll", "not a library");
    ASSERT_TRUE(SetCurrentDirectoryW(later.Path().c_str()));

    EXPECT_FALSE(Registry().findLibrary("Later.dll"));
    EXPECT_EQ(Registry().SearchDirectories().size(), 2u);
    // later is destroyed at the end of this body, before TearDown runs, so the current directory
    // has to leave it here.
    ASSERT_TRUE(SetCurrentDirectoryW(folder.Path().c_str()));
}

TEST_F(LibraryManagerTest, AddSearchDirectoryKeepsAbsoluteFormsWithoutDuplicates)
{
    const std::string engineDirectory = WideToUtf8(ProgramDirectory());
    const std::string current = WideToUtf8(folder.Path());

    // The folder does not exist; a directory is taken into the list without a check for that.
    Registry().addSearchDirectory("sub");
    Registry().addSearchDirectory(".");
    Registry().addSearchDirectory(current);
    Registry().addSearchDirectory(engineDirectory);
    Registry().addSearchDirectory("sub");
    // Its absolute form does not fit the 1024-character buffer.
    Registry().addSearchDirectory(std::string(1100, 'a'));

    // Of the six calls only the first adds an entry: "." and the two full paths are in the list
    // already, the second "sub" is a repeat, and the last is too long.
    EXPECT_EQ(Registry().SearchDirectories(),
              (std::list<std::string>{engineDirectory, current, current + "\\sub"}));
}

TEST_F(LibraryManagerTest, RegisteredNameIsNotSearchedAgain)
{
    WriteTextFile(folder / L"Gone.dll", "not a library");
    ASSERT_TRUE(Registry().findLibrary("Gone.dll"));
    ASSERT_TRUE(DeleteFileW((folder / L"Gone.dll").c_str()));

    EXPECT_TRUE(Registry().findLibrary("Gone.dll"));
    EXPECT_TRUE(Registry().findLibrary("Gone.dll"));
    // One request that searched and two answered from the entry all count, although the file is
    // gone by then.
    EXPECT_EQ(Entry("Gone.dll").requestCount, 3u);
    EXPECT_EQ(Registry().Libraries().size(), 1u);
}

TEST_F(LibraryManagerTest, NameNotFoundIsNotRegisteredAndIsSearchedAgain)
{
    // A miss leaves no trace, so a file that turns up later can still be found.
    EXPECT_FALSE(Registry().findLibrary("Late.dll"));
    EXPECT_TRUE(Registry().Libraries().empty());

    WriteTextFile(folder / L"Late.dll", "not a library");
    EXPECT_TRUE(Registry().findLibrary("Late.dll"));
    EXPECT_EQ(Entry("Late.dll").requestCount, 1u);
}

TEST_F(LibraryManagerTest, NamesDifferingInCaseAreEntriesLoadedAndFreedOnTheirOwn)
{
    CopyProbeTo(folder / L"CaseProbe.dll");
    ASSERT_TRUE(Registry().findLibrary("CaseProbe.dll"));
    // The file system ignores case and finds the same file, while the registry keeps its entries
    // by the exact spelling.
    ASSERT_TRUE(Registry().findLibrary("caseprobe.dll"));
    EXPECT_EQ(Registry().Libraries().size(), 2u);
    EXPECT_EQ(Entry("CaseProbe.dll").requestCount, 1u);
    EXPECT_EQ(Entry("caseprobe.dll").requestCount, 1u);

    EXPECT_NE(Registry().getProcedure("CaseProbe.dll", "ProbeValue"), nullptr);
    EXPECT_NE(Registry().getProcedure("caseprobe.dll", "ProbeValue"), nullptr);
    EXPECT_NE(Entry("CaseProbe.dll").handle, nullptr);
    EXPECT_NE(Entry("caseprobe.dll").handle, nullptr);

    // Both loads hold a reference to one module; it goes only once both are freed.
    const std::wstring path = folder / L"CaseProbe.dll";
    LibraryManager::releaseAll();
    // Null only if both references were given back; with one load left over, the module would
    // still be there.
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
}

TEST_F(LibraryManagerTest, GetProcedureForANameNeverFoundIsNullWithoutSearching)
{
    CopyProbeTo(folder / L"Unsearched.dll");

    // The library exists and could be loaded, so the null result shows that getProcedure relies on
    // an earlier findLibrary.
    EXPECT_EQ(Registry().getProcedure("Unsearched.dll", "ProbeValue"), nullptr);
    EXPECT_TRUE(Registry().Libraries().empty());
    EXPECT_EQ(GetModuleHandleW((folder / L"Unsearched.dll").c_str()), nullptr);
}

TEST_F(LibraryManagerTest, FoundProcedureIsCached)
{
    CopyProbeTo(folder / L"Probe.dll");
    ASSERT_TRUE(Registry().findLibrary("Probe.dll"));

    const FARPROC first = Registry().getProcedure("Probe.dll", "ProbeValue");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Registry().getProcedure("Probe.dll", "ProbeValue"), first);
    // The way through void* is there because FARPROC and ProbeFunction are different function
    // types.
    EXPECT_EQ(reinterpret_cast<ProbeFunction>(reinterpret_cast<void*>(first))(), ProbeValue);

    const LibraryManager::LibraryEntry& entry = Entry("Probe.dll");
    // Compares with the module Windows knows under the full path, so a library of the same name
    // from elsewhere would not pass.
    EXPECT_EQ(entry.handle, GetModuleHandleW((folder / L"Probe.dll").c_str()));
    EXPECT_EQ(entry.procedures, (std::map<std::string, FARPROC>{{"ProbeValue", first}}));
}

TEST_F(LibraryManagerTest, MissingProcedureIsNotCached)
{
    CopyProbeTo(folder / L"Probe.dll");
    ASSERT_TRUE(Registry().findLibrary("Probe.dll"));

    EXPECT_EQ(Registry().getProcedure("Probe.dll", "NoSuchProcedure"), nullptr);
    EXPECT_EQ(Registry().getProcedure("Probe.dll", "NoSuchProcedure"), nullptr);
    // The library is loaded; only the address is absent.
    EXPECT_NE(Entry("Probe.dll").handle, nullptr);
    EXPECT_TRUE(Entry("Probe.dll").procedures.empty());
}

// A library name is a file name in a search directory, never a way out of it.
TEST_F(LibraryManagerTest, NameHoldingAFolderIsNeitherFoundNorLoaded)
{
    ASSERT_TRUE(CreateDirectoryW((folder / L"sub").c_str(), nullptr));
    // Real libraries at the places the names lead to, so that a refusal comes from the name and
    // not from a missing file.
    CopyProbeTo(folder / L"sub\\Probe.dll");
    CopyProbeTo(folder / L"..Probe.dll");
    // The last part of the folder's path. With a folder C:\T\x1 the third name becomes
    // "..\x1\sub\Probe.dll", which leaves the folder and comes back to a file that exists.
    const std::string escaped = WideToUtf8(folder.Path().substr(folder.Path().find_last_of(L'\\') + 1));
    // Both kinds of slash, a way through the parent folder, a full path, a drive without a slash,
    // and a name that merely starts with two dots.
    for (const std::string& name : {std::string("sub\\Probe.dll"), std::string("sub/Probe.dll"),
                                    "..\\" + escaped + "\\sub\\Probe.dll", WideToUtf8(folder / L"sub\\Probe.dll"),
                                    std::string("C:Probe.dll"), std::string("..Probe.dll")}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Registry().findLibrary(name));
        EXPECT_EQ(Registry().getProcedure(name, "ProbeValue"), nullptr);
        // count() instead of Entry(), which throws for a name that is not registered.
        EXPECT_EQ(Registry().Libraries().count(name), 0u);
    }
    EXPECT_TRUE(LibraryManager::isPlainName("Probe.dll"));
    // Dots inside a name are allowed; only the forms above are refused.
    EXPECT_TRUE(LibraryManager::isPlainName("Probe.v2.dll"));
}

// The current directory holds command libraries, not their dependencies.
TEST_F(LibraryManagerTest, DependencyInTheCurrentDirectoryIsNotLoaded)
{
    const EngineDirectoryFile dependent(L"dependent.dll");
    // Replaces the placeholder text with the real dependent library under the same name.
    CopyProbeTo(Utf8ToWide(dependent.Path()), ProbeFolderFile(LIBRARY_DEPENDENT_NAME));
    // The current directory is one of the registry's search directories, yet Windows must not look
    // there for what the library itself needs.
    CopyProbeTo(folder / Utf8ToWide(LIBRARY_DEPENDENCY_NAME), ProbeFolderFile(LIBRARY_DEPENDENCY_NAME));
    ASSERT_TRUE(Registry().findLibrary(dependent.Name()));
    // Null because the load fails for lack of the dependency, not because the procedure is
    // missing; the null handle below confirms it.
    EXPECT_EQ(Registry().getProcedure(dependent.Name(), "ProbeValue"), nullptr);
    EXPECT_EQ(Entry(dependent.Name()).handle, nullptr);

    // Beside the library, the same dependency is found.
    const FileRemover beside(ProgramDirectory() + L"\\" + Utf8ToWide(LIBRARY_DEPENDENCY_NAME));
    // The remover already exists at this point, so the copy is deleted however the test ends.
    CopyProbeTo(beside.path, ProbeFolderFile(LIBRARY_DEPENDENCY_NAME));
    // Works without another findLibrary: the entry is still registered and the failed load is
    // tried again.
    const auto probe = ProcedureAs<ProbeFunction>(Registry().getProcedure(dependent.Name(), "ProbeValue"));
    ASSERT_NE(probe, nullptr);
    // The number comes from the dependency, passed on by the dependent library, so both were
    // loaded.
    EXPECT_EQ(probe(), 815);
    // Freed before the files go: a loaded library cannot be deleted.
    LibraryManager::releaseAll();
}

TEST_F(LibraryManagerTest, FailedLoadIsRetriedOnTheNextRequest)
{
    WriteTextFile(folder / L"Retry.dll", "not a library");
    ASSERT_TRUE(Registry().findLibrary("Retry.dll"));

    EXPECT_EQ(Registry().getProcedure("Retry.dll", "ProbeValue"), nullptr);
    EXPECT_EQ(Entry("Retry.dll").handle, nullptr);

    // Replaces the text file in place; the entry keeps its path and needs no new search.
    CopyProbeTo(folder / L"Retry.dll");
    EXPECT_NE(Registry().getProcedure("Retry.dll", "ProbeValue"), nullptr);
    EXPECT_NE(Entry("Retry.dll").handle, nullptr);
}

TEST_F(LibraryManagerTest, NamesAndDirectoriesOutsideAsciiAreUtf8)
{
    const std::wstring directory = folder / L"\u00dcbung";
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
    CopyProbeTo(directory + L"\\Pr\u00fcfung.dll");
    ASSERT_TRUE(SetCurrentDirectoryW(directory.c_str()));

    // The literal is split because a hex escape takes every hex digit that follows, and the f of
    // "fung" would become part of it.
    const std::string name = "Pr\xc3\xbc" "fung.dll";
    EXPECT_EQ(Registry().SearchDirectories().back(), WideToUtf8(directory));
    ASSERT_TRUE(Registry().findLibrary(name));
    EXPECT_EQ(Entry(name).fullPath, WideToUtf8(directory + L"\\Pr\u00fcfung.dll"));
    EXPECT_NE(Registry().getProcedure(name, "ProbeValue"), nullptr);
}

TEST_F(LibraryManagerTest, FileWhoseFullPathDoesNotFitTheBufferIsNotFound)
{
    // A directory whose path fits the 1024-character buffer, holding a file
    // whose path does not.
    const LongDirectory directory(folder.Path(), 1000);
    // 44 characters. With a directory of at least 1000 and the backslash between them, the full
    // path has 1045 or more and exceeds 1024.
    const std::wstring fileName = std::wstring(40, L'f') + L".dll";
    // The prefix lifts the MAX_PATH limit, without which a path of this length could not be used
    // here.
    const std::wstring file = L"\\\\?\\" + directory.Path() + L"\\" + fileName;
    ASSERT_TRUE(CopyFileW(ProbeLibrary().c_str(), file.c_str(), FALSE));
    // Declared after the directory and therefore destroyed before it: the file has to go first, as
    // only empty folders can be removed.
    const FileRemover removeFile(file);

    Registry().addSearchDirectory(WideToUtf8(directory.Path()));
    // The directory itself was accepted, so the miss below is due to the length of the file's
    // path.
    ASSERT_EQ(Registry().SearchDirectories().back(), WideToUtf8(directory.Path()));
    EXPECT_FALSE(Registry().findLibrary(WideToUtf8(fileName)));
    EXPECT_TRUE(Registry().Libraries().empty());
}

TEST_F(LibraryManagerTest, TevLibraryInASearchDirectoryIsRegisteredAtCreation)
{
    // Has to be there before the registry is first used, since creation itself looks for it.
    WriteTextFile(folder / L"TEV.dll", "not a library");

    EXPECT_TRUE(Registry().TevLibraryFound());
    EXPECT_EQ(Entry("TEV.dll").directory, WideToUtf8(folder.Path()));
    // The search at creation counts as a request like any other.
    EXPECT_EQ(Entry("TEV.dll").requestCount, 1u);
    EXPECT_EQ(Entry("TEV.dll").handle, nullptr);
}

TEST_F(LibraryManagerTest, CreationSucceedsWithoutTevLibraryAndALaterSearchLooksAgain)
{
    // A precondition: a file of this name beside the program would be found at creation and spoil
    // the test.
    ASSERT_FALSE(FileExists(ProgramDirectory() + L"\\TEV.dll"));

    EXPECT_FALSE(Registry().TevLibraryFound());
    EXPECT_TRUE(Registry().Libraries().empty());
    EXPECT_EQ(Registry().SearchDirectories().size(), 2u);

    WriteTextFile(folder / L"TEV.dll", "not a library");
    EXPECT_TRUE(Registry().findLibrary("TEV.dll"));
}

TEST_F(LibraryManagerTest, ReleaseAllFreesLibrariesAndALaterInstanceStartsAfresh)
{
    const std::wstring path = folder / L"Released.dll";
    CopyProbeTo(path);
    // An entry without a handle, which releaseAll has to cope with as well.
    WriteTextFile(folder / L"NeverLoaded.dll", "not a library");
    ASSERT_TRUE(Registry().findLibrary("Released.dll"));
    ASSERT_TRUE(Registry().findLibrary("NeverLoaded.dll"));
    ASSERT_NE(Registry().getProcedure("Released.dll", "ProbeValue"), nullptr);
    // Shows that the library is really loaded, or the check after the release would prove nothing.
    ASSERT_NE(GetModuleHandleW(path.c_str()), nullptr);

    LibraryManager::releaseAll();
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
    // The file is no longer in use.
    EXPECT_TRUE(DeleteFileW(path.c_str()));

    // A different folder, so that a search list or an entry kept from the old registry would show.
    TempFolder next;
    ASSERT_TRUE(SetCurrentDirectoryW(next.Path().c_str()));
    EXPECT_TRUE(Registry().Libraries().empty());
    EXPECT_EQ(Registry().SearchDirectories().back(), WideToUtf8(next.Path()));
    // The file still exists in the old folder, but that is no longer a search directory.
    EXPECT_FALSE(Registry().findLibrary("NeverLoaded.dll"));

    // The new registry goes before `next` is removed.
    LibraryManager::releaseAll();
    // Leaves next before it is destroyed at the end of the body.
    ASSERT_TRUE(SetCurrentDirectoryW(folder.Path().c_str()));
}

// The engine library's detach: at process exit (a non-null reserved
// pointer) the loader lock is held and libraries may be gone already, so
// nothing is freed; a FreeLibrary of the engine frees them all.
TEST_F(LibraryManagerTest, DetachAtProcessExitFreesNothingWhileAnUnloadFreesEverything)
{
    const std::wstring path = folder / L"Detached.dll";
    CopyProbeTo(path);
    ASSERT_TRUE(Registry().findLibrary("Detached.dll"));
    ASSERT_NE(Registry().getProcedure("Detached.dll", "ProbeValue"), nullptr);

    // Any pointer that is not null stands for the process exit; the variable only supplies an
    // address.
    int processExit = 0;
    ReleaseProcessState(&processExit);
    EXPECT_NE(GetModuleHandleW(path.c_str()), nullptr);
    // The registry itself is left alone too, with its entry.
    EXPECT_EQ(Registry().Libraries().count("Detached.dll"), 1u);

    ReleaseProcessState(nullptr);
    // TearDown calls releaseAll once more after this, so releasing has to work when nothing is
    // left.
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
}

} // namespace
