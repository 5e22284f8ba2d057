#pragma once

// The journal of one payload operation: what a recovery needs to undo the
// operation, or to finish it, when the process died before its end.
//
// Format: an append-only UTF-8 text file, one entry a line:
//   journal = line* [cut]
//   line    = kind *(TAB field) LF
//   cut     = a last line without its LF: the change it names was never
//             begun, and a reader drops it
//   field   = *(byte other than TAB, LF, backslash and control | escape),
//             strict UTF-8 of the field's UTF-16
//   escape  = "\\" | "\t" (tab) | "\n" (line feed)
//           | "\x" 2 hex digits   another control character, U+0000 to
//                                 U+001F or U+007F
//           | "\u" 4 hex digits   a surrogate without its other half, which
//                                 UTF-8 cannot carry
// so that every field comes back as it was written, unit for unit. The
// "begin" entry of the current format carries the format, "2", as its
// second field. The format before it escaped only backslash, tab and line
// feed, and wrote other control characters as they were: a reader takes
// them as data in a journal whose "begin" has no format, and as damage in
// one that has. A complete line that cannot be decoded fails the recovery
// of its journal, as does a journal larger than kMaxJournalBytes or a line
// longer than kMaxLineBytes; the writer refuses an entry that would make
// either.
//
// Append writes the whole line before it answers, so the entry outlives the
// process whatever happens to it next. An entry that names what only the
// journal can bring back (where an original was moved, a registry value's
// old data, a key about to be deleted) or the commit point is also flushed
// through to the disk (FlushFileBuffers) before the change is made, and
// with it every entry before it. An entry that names something made (a
// file, folder or key created, a registry value written where there was
// none, such as a new list of the payloads sharing an item) waits for the
// next flush: after a power
// loss such a thing may stay behind, but nothing that was there is lost,
// and one flush per replaced file instead of one per file keeps a large
// install fast.
//
// A created, moved or replaced path is preceded by a "scope" entry of a
// folder it lies in: the install folder once it is known, or, for a path
// outside every scope so far, the folder that holds it. A recovery acts on
// such a path only below its scope and with no link on the way from there
// (see journal/entry_checks.h).
//
// Life of a journal file ("<ticks>-<pid>.journal" in the journal folder, so
// that names sort oldest first):
//   Create ----------> open: "begin" written
//   open --Append----> open (one entry per change, before the change)
//   open --"publish"-> the uninstall database is about to be moved into place
//   open --"commit"--> the commit point has passed: the operation is kept
//   open --Finish----> "committed" or "rolled back" written, file removed
// A file that is still there at the next start belongs to an operation that
// did not end: a recovery finishes it (see journal/recovery.h).

#include "tev/change_journal.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace journal {

// Entry kinds as written.
inline constexpr char kBegin[] = "begin";            // description of the operation, format
inline constexpr char kScope[] = "scope";            // folder the operation's paths below it lie in
inline constexpr char kFile[] = "file";              // path: created
inline constexpr char kFolder[] = "folder";          // path: created
inline constexpr char kMoved[] = "moved";            // original, backup
inline constexpr char kValue[] = "value";            // root, key, name, existed, type, hex data
inline constexpr char kKeyCreated[] = "key";         // root, key: created
inline constexpr char kKeyDeleted[] = "key-deleted"; // root, key: about to be deleted
inline constexpr char kScratch[] = "scratch";        // folder the engine fills and always removes
inline constexpr char kCache[] = "cache";            // folder a caching run fills: kept with the run
inline constexpr char kUndone[] = "not-journalled";  // sequence number, command: undone only in memory
inline constexpr char kUnrecoverable[] = "unrecoverable"; // what was done: no recovery undoes it
inline constexpr char kDeleteAfter[] = "delete";    // path: removed once the operation is kept
inline constexpr char kAtRestart[] = "at-restart"; // path, new path or empty (a deletion): scheduled for the next start
// path, new path or empty (a deletion): what an earlier schedule would do
// at the next start, taken back
inline constexpr char kAtRestartTakenBack[] = "at-restart-taken-back";
inline constexpr char kPublish[] = "publish";        // new file, published name
inline constexpr char kCommitPoint[] = "commit";
inline constexpr char kCommitted[] = "committed";
inline constexpr char kRolledBack[] = "rolled back";

inline constexpr wchar_t kFormat[] = L"2";

// Bounds a reader holds a journal to: far beyond what an install writes (a
// registry value's old data, in hex, is the longest line), and within what
// a 32-bit process can hold.
inline constexpr unsigned long long kMaxJournalBytes = 128ull << 20;
inline constexpr size_t kMaxLineBytes = 16u << 20;

struct Entry {
    std::string kind;
    std::vector<std::wstring> fields;
};

// One line of the format, LF included, and back (without its LF);
// `rawControls` takes control characters written as they are (the old
// format) as data.
std::string EncodeEntry(const Entry& entry);
bool DecodeEntry(const std::string& line, Entry& entry, bool rawControls = false);
// The entries of the complete lines of a journal file that decode. False,
// with the reason in `problem`, when it cannot be read, is too large or
// has a line too long; otherwise `problem` names the first complete line
// that cannot be decoded, if any. Throws nothing.
bool ReadJournal(const std::wstring& path, std::vector<Entry>& entries, std::wstring* problem = nullptr);
// Whether the journal is of the current format, whose paths need a scope.
bool IsScopedJournal(const std::vector<Entry>& entries);

// The engine's journal folder, [VeltoCommon]\Installers\journal, made when
// missing, writable by administrators alone; empty when it cannot be had,
// is reached through a link (then `link` names the link) or a folder on the
// way belongs to someone the engine does not trust (then `untrusted` names
// it).
std::wstring JournalFolder(std::wstring* link = nullptr, std::wstring* untrusted = nullptr);

// The backups named by "moved" entries of every journal in the journal
// folders of all lock scopes but the file `own`, as PathKey gives them.
std::set<std::wstring> BackupsNamedByOtherJournals(const std::wstring& own);

class Journal {
public:
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    // Leaves the file where it is: an operation that did not finish its
    // journal did not end, and the next start recovers it.
    ~Journal();

    // Creates a new journal file in `folder` and writes "begin"; the
    // system's error code, 0 on success.
    DWORD Create(const std::wstring& folder, const std::wstring& description);
    // 0 once the entry is on the disk; the system's error code otherwise,
    // ERROR_FILE_TOO_LARGE for an entry beyond the bounds. A path outside
    // every scope written so far gets the scope of the folder that holds it
    // first; a scope within one written before, or one that is not an
    // absolute, normalised path, is not written (and answers 0).
    DWORD Append(const Entry& entry);
    // Writes the end entry and removes the file.
    void Finish(bool committed);
    // Closes the file and leaves it, for a recovery to finish.
    void Close();

    bool IsOpen() const { return file != INVALID_HANDLE_VALUE; }
    // Where the "moved" entries written so far put their originals.
    std::vector<std::wstring> MovedBackups();
    // Whether a step was run whose changes are not journalled.
    bool HasUnjournalledSteps();
    // Whether what is moved aside on the volume of `path` gets the hash of
    // its content in its "moved" entry; asked of each volume once.
    bool HashesWhatIsMovedOn(const std::wstring& path);
    const std::wstring& Path() const { return path; }

private:
    std::mutex mutex;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::wstring path;
    std::vector<std::wstring> backups;
    std::vector<std::wstring> scopes;
    unsigned long long size = 0;
    bool unjournalled = false;
    std::map<std::wstring, bool> hashingVolumes;
    std::wstring lastMovedFolder;
    std::wstring lastMovedRoot;
};

// The journal of the operation running in this process; null between
// operations. TEVJournalRecordChange writes to it.
void SetCurrentJournal(Journal* journal);
Journal* CurrentJournal();

// Hex text of bytes and back.
std::wstring ToHex(const void* data, size_t size);
bool FromHex(const std::wstring& text, std::vector<unsigned char>& bytes);

} // namespace journal
