// tev_fuzz: mutated payloads installed and uninstalled through the engine's
// exports, many in one process, one process per batch.
//
//   tev_fuzz run --seed S (--iterations N | --minutes M) --out DIR
//                [--batch N] [--bound SECONDS] [--exclude CLASS,...] [--strict-finish]
//   tev_fuzz replay --out DIR [--verbose] PATH...   case files, or every *.case of folders
//   tev_fuzz show --seed S --index I     the case of one iteration, as text
//   tev_fuzz classes                     the mutation classes
//
// The parent starts each batch as a child process of this program and
// watches it: a batch that dies records a crash with the input of the
// iteration it was running, an iteration that runs over the bound records a
// hang and ends its batch. The child itself records every other finding.
// Exit status: 0 nothing found, 1 findings, 2 bad usage or a seed that does
// not install.

#include "files.h"
#include "fuzz_case.h"
#include "iteration.h"
#include "mutations.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One set of options serves the parent and its children: StartBatch writes what a child needs onto
// its command line, and ParseOptions reads both. Zero in iterations or minutes means not given,
// and wmain wants one of the two for a run.
struct Options {
    std::string mode;
    uint64_t seed = 1;
    uint64_t iterations = 0;
    double minutes = 0;
    // At least 1 after parsing: with a batch of 0 the loop in RunParent would never move past its
    // first index.
    uint64_t batch = 50;
    // Seconds the child's status text may stay the same before StartBatch ends the batch; it
    // limits one iteration, not the whole batch.
    double bound = 30;
    std::set<std::string> excluded;
    bool strictFinish = false;
    bool verbose = false;
    std::wstring out;
    std::vector<std::wstring> paths;
    // child only
    uint64_t first = 0;
    uint64_t count = 0;
    std::wstring status;
    std::wstring fileList;
};

// ctest hands over Unix paths; Wine shows the Unix root as drive Z:.
std::wstring WindowsPath(const std::string& path)
{
    // Example: "/tmp/out/" becomes "Z:/tmp/out/", then "Z:\tmp\out\", then "Z:\tmp\out". The size
    // test keeps the backslash of a bare root such as "Z:\", which without it would mean the
    // drive's current folder.
    std::string converted = path;
    if (!converted.empty() && converted[0] == '/')
        converted = "Z:" + converted;
    std::replace(converted.begin(), converted.end(), '/', '\\');
    while (converted.size() > 3 && converted.back() == '\\')
        converted.pop_back();
    return Wide(converted);
}

// The first word is the mode, which is not checked here: an unknown one ends at the usage text in
// wmain. Options follow in any order, and a word without a leading dash is taken as a path.
bool ParseOptions(const std::vector<std::string>& args, Options& o)
{
    if (args.empty())
        return false;
    o.mode = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        // Steps i onto the value, so that the loop goes on behind it. Each use is guarded by
        // hasValue; an option that lacks its value falls to the last branch and is refused.
        const auto value = [&]() { return args[++i]; };
        try {
            if (a == "--seed" && hasValue)
                o.seed = std::stoull(value());
            else if (a == "--iterations" && hasValue)
                o.iterations = std::stoull(value());
            else if (a == "--minutes" && hasValue)
                o.minutes = std::stod(value());
            else if (a == "--batch" && hasValue)
                o.batch = std::max<uint64_t>(1, std::stoull(value()));
            else if (a == "--bound" && hasValue)
                o.bound = std::stod(value());
            else if (a == "--exclude" && hasValue) {
                std::stringstream list(value());
                for (std::string name; std::getline(list, name, ',');)
                    if (!name.empty())
                        o.excluded.insert(name);
            } else if (a == "--strict-finish")
                o.strictFinish = true;
            else if (a == "--verbose")
                o.verbose = true;
            else if (a == "--out" && hasValue)
                o.out = WindowsPath(value());
            else if (a == "--first" && hasValue)
                o.first = std::stoull(value());
            else if (a == "--count" && hasValue)
                o.count = std::stoull(value());
            else if (a == "--status" && hasValue)
                o.status = WindowsPath(value());
            else if (a == "--files" && hasValue)
                o.fileList = WindowsPath(value());
            else if (a == "--index" && hasValue)
                o.first = std::stoull(value());
            else if (!a.empty() && a[0] != '-')
                o.paths.push_back(WindowsPath(a));
            else
                return false;
        } catch (const std::exception&) {
            // std::stoull and std::stod throw on text that is no number and on a number out of
            // range; both end in the usage text.
            return false;
        }
    }
    // Without this check a misspelt class would go unnoticed and the class that was meant would
    // still run.
    for (const std::string& name : o.excluded)
        if (std::find(MutationClasses().begin(), MutationClasses().end(), name) == MutationClasses().end()) {
            std::fprintf(stderr, "tev_fuzz: no mutation class %s\n", name.c_str());
            return false;
        }
    return true;
}

std::wstring ProgramPath()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

// "Z:\cases\a.case" gives "a.case". Only backslashes count, which WindowsPath has already put in
// place of slashes.
std::string BaseName(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L'\\');
    return Narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

// ---- the child: one batch ---------------------------------------------------------

struct Source {
    std::string name;  // "seed S index I" or the file's path
    FuzzCase fuzzCase;
    // Empty when the case can be run; otherwise RunBatch reports the text as a finding and skips
    // the case.
    std::string error;
};

std::vector<std::wstring> ReadList(const std::wstring& file)
{
    std::string text;
    ReadBytes(file, text);
    std::vector<std::wstring> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(Wide(line));
    return lines;
}

// An empty list means generated cases, where the index picks one from the seed. With a list the
// index picks a file and must be below the list's size, which RunBatch sees to by cutting its end.
Source LoadSource(const Options& o, const std::vector<std::wstring>& files, uint64_t index)
{
    Source source;
    if (files.empty()) {
        source.name = "seed " + std::to_string(o.seed) + " index " + std::to_string(index);
        source.fuzzCase = GenerateCase(o.seed, index, o.excluded);
        return source;
    }
    source.name = Narrow(files[index]);
    std::string text;
    if (!ReadBytes(files[index], text))
        source.error = "cannot be read";
    else if (!ParseCase(text, source.fuzzCase, source.error))
        source.error = "is not a case: " + source.error;
    return source;
}

// A replayed file keeps its own name behind the invariant. A generated case gets a name that tells
// how to make it again: seed 7, index 42 and class none breaking "finish" give
// "finish-none-s7-i42.case".
std::string FindingFileName(const Options& o, const std::vector<std::wstring>& files, uint64_t index,
                            const std::string& invariant, const FuzzCase& c)
{
    if (!files.empty())
        return invariant + "-" + BaseName(files[index]);
    return invariant + "-" + c.mutation + "-s" + std::to_string(o.seed) + "-i" + std::to_string(index) + ".case";
}

// Takes the case by value, as it puts the broken invariant into it before formatting. The log goes
// in line by line, each behind a '#', which the case format reads as a comment. Without an output
// folder nothing is written.
void WriteFinding(const Options& o, const std::string& fileName, FuzzCase c, const std::string& invariant,
                  const std::string& details, const std::string& log)
{
    if (o.out.empty())
        return;
    CreateDirectoryW(o.out.c_str(), nullptr);
    c.invariant = invariant;
    std::string text = "# " + details + "\n" + FormatCase(c) + "# The log of the run:\n";
    std::stringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        text += "# " + line + "\n";
    WriteBytes(o.out + L"\\" + Wide(fileName), text);
}

int RunBatch(const Options& o)
{
    const std::vector<std::wstring> files = o.fileList.empty() ? std::vector<std::wstring>{} : ReadList(o.fileList);
    FuzzEnvironment environment(GetCurrentProcessId());
    std::string log;
    // The unmutated seed is installed first, because later content checks compare with its tree.
    // StartBatch reads exit status 2 as a failed setup, and the whole run stops.
    if (!environment.MakeReference(log)) {
        std::fprintf(stderr, "tev_fuzz: the unmutated seed does not install:\n%s\n", log.c_str());
        return 2;
    }
    uint64_t findings = 0, unbuilt = 0;
    // With 120 files, first 100 and count 50, the end is 120; a generated batch with the same
    // numbers ends at 150.
    const uint64_t end = files.empty() ? o.first + o.count : std::min<uint64_t>(o.first + o.count, files.size());
    for (uint64_t index = o.first; index < end; ++index) {
        // Written before the case runs, so that the file names the index at fault if the process
        // dies, with the counts up to then. Each new text also restarts the parent's clock.
        // StartBatch parses this form, so the two have to change together.
        WriteBytes(o.status, "run " + std::to_string(index) + " " + std::to_string(findings) + " "
                                 + std::to_string(unbuilt) + "\n");
        const Source source = LoadSource(o, files, index);
        if (!source.error.empty()) {
            std::printf("FINDING %s: %s\n", source.name.c_str(), source.error.c_str());
            ++findings;
            continue;
        }
        RunOptions options;
        options.strictFinish = o.strictFinish;
        const Outcome outcome = environment.Run(source.fuzzCase, options);
        if (o.verbose)
            std::printf("==== %s\n%s", source.name.c_str(), outcome.log.c_str());
        // A generated case that cannot be built is only counted. A replayed file that cannot be
        // built is a finding too, as it never reached the engine and so shows nothing.
        if (!outcome.built) {
            ++unbuilt;
            if (!files.empty()) {
                std::printf("FINDING %s: %s\n", source.name.c_str(), outcome.log.c_str());
                ++findings;
            }
            continue;
        }
        if (outcome.findings.empty())
            continue;
        // An iteration counts once, however many rules it broke: the details list them all, and
        // the file is named after the first.
        ++findings;
        std::string details;
        for (const Finding& finding : outcome.findings)
            details += (details.empty() ? "" : "; ") + finding.invariant + ": " + finding.detail;
        std::printf("FINDING %s [%s]: %s\n", source.name.c_str(), source.fuzzCase.mutation.c_str(), details.c_str());
        // Buffered output is lost when a process dies, and a later iteration may kill this one.
        std::fflush(stdout);
        const std::string invariant = outcome.findings.front().invariant;
        WriteFinding(o, FindingFileName(o, files, index, invariant, source.fuzzCase), source.fuzzCase, invariant,
                     details, outcome.log);
    }
    // The word "done" tells the parent that the batch reached its end. Without it the parent takes
    // the batch for lost, even if the exit status is 0.
    WriteBytes(o.status, "done " + std::to_string(end - o.first) + " " + std::to_string(findings) + " "
                             + std::to_string(unbuilt) + "\n");
    std::fflush(stdout);
    return 0;
}

// ---- the parent -------------------------------------------------------------------

std::wstring Quoted(const std::wstring& argument)
{
    // Keeps an argument with blanks in one piece when the child splits its command line; a quote
    // inside it is written as \".
    std::wstring quoted = L"\"";
    for (wchar_t c : argument) {
        if (c == L'"')
            quoted += L'\\';
        quoted += c;
    }
    return quoted + L"\"";
}

// What StartBatch tells RunParent. Either done is set or lost says why not: "crash" and "hang"
// concern one iteration and the run goes on, while "start" and "setup" end the program with status
// 2.
struct BatchResult {
    bool done = false;
    uint64_t next = 0;  // the first index not yet run
    uint64_t findings = 0;
    uint64_t unbuilt = 0;
    std::string lost;  // "crash" or "hang" of the iteration at next - 1
};

BatchResult StartBatch(const Options& o, uint64_t first, uint64_t count, const std::wstring& fileList)
{
    // The parent's process id keeps two runs with the same output folder apart. An old file of
    // that name is deleted first, as its text would be taken for this batch's.
    const std::wstring status = o.out + L"\\status-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    DeleteFileW(status.c_str());
    std::wstring command = Quoted(ProgramPath()) + L" batch --seed " + std::to_wstring(o.seed) + L" --first "
        + std::to_wstring(first) + L" --count " + std::to_wstring(count) + L" --status " + Quoted(status) + L" --out "
        + Quoted(o.out);
    if (!fileList.empty())
        command += L" --files " + Quoted(fileList);
    if (!o.excluded.empty()) {
        std::string list;
        for (const std::string& name : o.excluded)
            list += (list.empty() ? "" : ",") + name;
        command += L" --exclude " + Wide(list);
    }
    if (o.strictFinish)
        command += L" --strict-finish";
    if (o.verbose)
        command += L" --verbose";

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The child inherits these handles and prints straight to the parent's output, so its finding
    // lines need no passing on.
    for (HANDLE handle : {startup.hStdOutput, startup.hStdError})
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION process{};
    BatchResult result;
    result.next = first;
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "tev_fuzz: cannot start a batch (error %lu)\n", GetLastError());
        result.lost = "start";
        return result;
    }
    CloseHandle(process.hThread);
    std::string current;
    ULONGLONG since = GetTickCount64();
    bool hung = false;
    // Looks at the status about five times a second. A changed text means a new iteration and
    // restarts the clock. An empty text means that the child is still preparing its reference,
    // which the bound does not cover.
    while (WaitForSingleObject(process.hProcess, 200) == WAIT_TIMEOUT) {
        std::string text;
        ReadBytes(status, text);
        if (text != current) {
            current = text;
            since = GetTickCount64();
        } else if (!current.empty() && GetTickCount64() - since > static_cast<ULONGLONG>(o.bound * 1000)) {
            TerminateProcess(process.hProcess, 99);
            // TerminateProcess returns before the process is gone, and files the child held open
            // could not be deleted until then.
            WaitForSingleObject(process.hProcess, INFINITE);
            hung = true;
            break;
        }
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    // A child that died never ran the destructor of its environment, so its folders and decoys are
    // removed here, found again from the process id alone.
    RemoveBatchLeftovers(process.dwProcessId);
    std::string text;
    ReadBytes(status, text);
    DeleteFileW(status.c_str());
    unsigned long long ran = 0, findings = 0, unbuilt = 0;
    if (!hung && std::sscanf(text.c_str(), "done %llu %llu %llu", &ran, &findings, &unbuilt) == 3) {
        result.done = true;
        result.next = first + count;
        result.findings = findings;
        result.unbuilt = unbuilt;
        return result;
    }
    if (exitCode == 2 && !hung) {
        result.lost = "setup";
        return result;
    }
    // The iteration the child was in when it died or hung, and what it had
    // found before.
    unsigned long long index = first;
    // Example: a batch from 100 that left "run 117 2 1" lost iteration 117. The next batch starts
    // at 118, and the findings are 3: the two before and the loss itself. If the child died before
    // its first status, sscanf sets nothing and the loss falls on the batch's first index.
    std::sscanf(text.c_str(), "run %llu %llu %llu", &index, &findings, &unbuilt);
    result.next = index + 1;
    result.lost = hung ? "hang" : "crash";
    result.findings = findings + 1;
    result.unbuilt = unbuilt;
    return result;
}

// Runs batch after batch until the count, the list or the time is used up. An empty list means
// generated cases; a time limit applies to those alone and goes before an iteration count.
int RunParent(const Options& o, const std::vector<std::wstring>& files)
{
    if (o.out.empty()) {
        std::fprintf(stderr, "tev_fuzz: --out names the folder for findings\n");
        return 2;
    }
    CreateDirectoryW(o.out.c_str(), nullptr);
    std::wstring fileList;
    if (!files.empty()) {
        // The list goes by file, as a command line is limited in length. ReadList keeps its order,
        // so an index means the same file in parent and child.
        fileList = o.out + L"\\replay-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
        std::string text;
        for (const std::wstring& file : files)
            text += Narrow(file) + "\n";
        WriteBytes(fileList, text);
    }
    const uint64_t total = files.empty() ? o.iterations : files.size();
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(o.minutes * 60000);
    uint64_t next = 0, findings = 0, unbuilt = 0;
    // The clock is read only between batches, so a timed run passes its deadline until the last
    // batch ends. By count, 120 iterations in batches of 50 run as 50, 50 and 20.
    while ((o.minutes > 0 && files.empty()) ? GetTickCount64() < deadline : next < total) {
        const uint64_t count = (o.minutes > 0 && files.empty()) ? o.batch : std::min(o.batch, total - next);
        const BatchResult batch = StartBatch(o, next, count, fileList);
        findings += batch.findings;
        unbuilt += batch.unbuilt;
        if (batch.lost == "start" || batch.lost == "setup")
            return 2;
        if (!batch.lost.empty()) {
            const uint64_t index = batch.next - 1;
            FuzzCase c;
            std::string name;
            if (files.empty()) {
                // The dead child could not write its finding, so the case is made again here. This
                // relies on GenerateCase giving the same case for the same seed, index and
                // exclusions.
                c = GenerateCase(o.seed, index, o.excluded);
                name = batch.lost + "-" + c.mutation + "-s" + std::to_string(o.seed) + "-i" + std::to_string(index)
                    + ".case";
            } else {
                std::string text, error;
                ReadBytes(files[index], text);
                ParseCase(text, c, error);
                name = batch.lost + "-" + BaseName(files[index]);
            }
            c.invariant = batch.lost;
            WriteBytes(o.out + L"\\" + Wide(name),
                       "# the batch " + std::string(batch.lost == "hang" ? "ran over the bound" : "died")
                           + " in this iteration\n" + FormatCase(c));
            std::printf("FINDING %s: %s %s\n", batch.lost.c_str(),
                        files.empty() ? ("seed " + std::to_string(o.seed) + " index " + std::to_string(index)).c_str()
                                      : Narrow(files[index]).c_str(),
                        c.mutation.c_str());
        }
        // After a loss this is the index behind the lost one, so the rest of that batch still gets
        // its turn, in a new process.
        next = batch.next;
    }
    if (!fileList.empty())
        DeleteFileW(fileList.c_str());
    std::printf("tev_fuzz: %llu iterations, %llu with findings, %llu cases not buildable; findings in %s\n",
                static_cast<unsigned long long>(next), static_cast<unsigned long long>(findings),
                static_cast<unsigned long long>(unbuilt), Narrow(o.out).c_str());
    return findings ? 1 : 0;
}

// A folder stands for its own *.case files, not for those of its subfolders. Anything else, even a
// path that does not exist, passes as a file, and the child reports it if it cannot be read.
std::vector<std::wstring> CaseFiles(const std::vector<std::wstring>& paths)
{
    std::vector<std::wstring> files;
    for (const std::wstring& path : paths) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            files.push_back(path);
            continue;
        }
        std::vector<std::wstring> found;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((path + L"\\*.case").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do
                found.push_back(path + L"\\" + data.cFileName);
            while (FindNextFileW(find, &data));
            FindClose(find);
        }
        // File systems list a folder in no promised order; sorting gives each file the same index
        // in every replay. The paths themselves keep the order they were given in.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: tev_fuzz run --seed S (--iterations N | --minutes M) --out DIR [--batch N] [--bound SECONDS]\n"
                 "                    [--exclude CLASS,...] [--strict-finish]\n"
                 "       tev_fuzz replay --out DIR [--strict-finish] [--verbose] PATH...\n"
                 "       tev_fuzz show --seed S --index I\n"
                 "       tev_fuzz classes\n");
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(Narrow(argv[i]));
    Options o;
    if (!ParseOptions(args, o)) {
        Usage();
        return 2;
    }
    // StartBatch uses this mode for its children; the usage text leaves it out.
    if (o.mode == "batch")
        return RunBatch(o);
    if (o.mode == "classes") {
        for (const std::string& name : MutationClasses())
            std::printf("%s\n", name.c_str());
        return 0;
    }
    if (o.mode == "show") {
        // The value of --index arrives in o.first. To see a case of a run, give the run's
        // --exclude list as well, since it is an input of GenerateCase.
        std::printf("%s", FormatCase(GenerateCase(o.seed, o.first, o.excluded)).c_str());
        return 0;
    }
    if (o.mode == "run" && (o.iterations > 0 || o.minutes > 0))
        return RunParent(o, {});
    if (o.mode == "replay" && !o.paths.empty()) {
        const std::vector<std::wstring> files = CaseFiles(o.paths);
        if (files.empty()) {
            std::fprintf(stderr, "tev_fuzz: no case files\n");
            return 2;
        }
        return RunParent(o, files);
    }
    Usage();
    return 2;
}
