#pragma once

// The sample's commands. Each install command describes one undo row; the
// undo commands run those rows in an uninstall.
//
//   WriteNote  (1) path, text  makes a new file holding text (UTF-8);
//                              undo row RemoveNote(path)
//   AppendLine (2) path, line  appends line and CR LF to an existing file;
//                              undo row TrimNote(path, size before)
//   RemoveNote (3) path        deletes the file; a missing one is fine
//   TrimNote   (4) path, size  cuts the file back to size bytes

#include "tev/library.h"

#include <cstdint>
#include <string>

namespace sample {

enum Number : int32_t {
    kWriteNote = 1,
    kAppendLine = 2,
    kRemoveNote = 3,
    kTrimNote = 4,
};

// Message codes of the library: "D", the area (F files, S the payload's
// rows) and three digits that the engine does not use.
inline constexpr char kFileCode[] = "DF201";
inline constexpr char kArgumentCode[] = "DS201";

class WriteNote : public TEVCommand {
public:
    WriteNote(LogAppender& logger, std::wstring path, std::wstring text);

    std::string GetCommandName() override { return "WriteNote"; }
    bool GetUnistallDBQueryString(std::string& table, std::string& values) override;
    bool GetTargetFileName(FileSystemPath& target) const override;
    bool DoPerform() override;
    bool DoRollback() override;
    bool DoCommit() override { return true; }

private:
    std::wstring path;
    std::wstring text;
    bool created = false;
};

class AppendLine : public TEVCommand {
public:
    AppendLine(LogAppender& logger, std::wstring path, std::wstring line);

    std::string GetCommandName() override { return "AppendLine"; }
    bool GetUnistallDBQueryString(std::string& table, std::string& values) override;
    bool DoPerform() override;
    bool DoRollback() override;
    bool DoCommit() override { return true; }

private:
    std::wstring path;
    std::wstring line;
    int64_t sizeBefore = -1;
};

// The undo commands change nothing an uninstall would have to put back, so
// their rollback and commit have nothing to do.
class RemoveNote : public TEVCommand {
public:
    RemoveNote(LogAppender& logger, std::wstring path);

    std::string GetCommandName() override { return "RemoveNote"; }
    bool DoPerform() override;
    bool DoRollback() override { return true; }
    bool DoCommit() override { return true; }

private:
    std::wstring path;
};

class TrimNote : public TEVCommand {
public:
    TrimNote(LogAppender& logger, std::wstring path, int64_t size);

    std::string GetCommandName() override { return "TrimNote"; }
    bool DoPerform() override;
    bool DoRollback() override { return true; }
    bool DoCommit() override { return true; }

private:
    std::wstring path;
    int64_t size;
};

} // namespace sample
