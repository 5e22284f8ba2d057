#pragma once

// What the progress page says is being done, in words, from the engine's
// log lines: the step each line belongs to ("(Seq N)" at its end) and the
// kind of that step in the payload's ExecuteSeq. Without a payload (an
// uninstall runs the steps of its own database) the steps are counted
// under one name; with one, a line of a step it does not list says
// nothing new.
//
//   DOING        -> ROLLING BACK   ["Rolling back prior actions..."]
//
// While DOING, each kind counts the steps seen ("Copying files: 3 of 12");
// the rollback undoes them without a word each, so it is one phase.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

// The engine's own log lines for its two endings, logged once per
// operation: the rollback's start, and the commit's, right after its
// commit point. The log stays English, so these are fixed.
inline constexpr char kEngineRollingBack[] = "Rolling back prior actions...";
inline constexpr char kEngineCommitting[] = "Committing prior actions...";

class StepWords {
public:
    // Reads the kinds of the steps from the payload's Install.db; false,
    // and nothing is described by kind, when it cannot be read.
    bool Load(const std::wstring& installDatabase);
    // Without Load: what every step is part of ("Removing").
    void Unlisted(std::wstring doing) { unlisted = std::move(doing); }

    // The words for the engine's log line `message`; none when it tells
    // nothing new to a person.
    std::optional<std::wstring> Describe(const std::string& message);

    bool RollingBack() const { return rollingBack; }

private:
    struct Kind {
        size_t total = 0;
        std::set<int64_t> seen;
    };
    std::map<int64_t, std::string> kindOfStep;
    std::map<std::string, Kind> kinds;
    std::set<int64_t> done;
    bool rollingBack = false;
    std::wstring unlisted;
};

// `number` as the user's locale groups its digits: "8,000", "8.000".
std::wstring GroupedNumber(size_t number);
