#pragma once

// One fuzz case: everything an iteration needs, self-contained, so that a
// case written to a file replays without the generator that made it.
//
// Text form, one item a line ('#' lines are comments):
//   what: <one line of what it showed>   invariant: <id>   mend: <the mend it waits for>
//   seed: std|probe   mutation: <class>   content: exact|contents|none
//   code: <the code the uninstall is run with>   cancel-after: <n>
//   strict-finish: yes     OperationFinished is due even after an exception
//   property: <name>=<value>
//   db: <op>                    a byte operation on the built Install.db
//   asset: <file> <flags>       then its lines:
//     entry: <name> <hex bytes>     extra: <hex local> <hex central>
//     op: <op>                      a byte operation on the built archive
//   sql:  ...SQL lines...  end-sql
// Byte operations: "x OFFSET HEX" xors, "s OFFSET HEX" overwrites,
// "t LENGTH" truncates, "a HEX" appends. Names and values escape "\",
// control characters and blanks as \\, \xHH.
// Placeholders filled in when the case runs: @CODE@ (a fresh payload code
// of fixed length), @INSTALL@ (the install folder), @WORK@ (the
// iteration's folder), @DECOY@ (a watched folder beside the install
// folder), @CDECOY@ (a watched folder at the top of C:\), @CDECOYNAME@
// (its name).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class ContentCheck {
    Exact,     // a success installs exactly the reference tree
    Contents,  // a success installs as many files, each one a reference file's bytes
    None,      // the mutation may change what is installed
};

struct ByteOp {
    char kind = 'x';  // x xor, s set, t truncate, a append
    uint64_t offset = 0;
    std::string bytes;
};

struct ZipEntrySpec {
    std::string name;
    std::string content;
    std::string extraLocal;
    std::string extraCentral;
};

struct AssetSpec {
    std::string file;
    int flags = 0;  // as in the Assets table: 1 kind 1, 2 protected
    std::vector<ZipEntrySpec> entries;
    std::vector<ByteOp> ops;
};

struct FuzzCase {
    std::string what;
    std::string invariant;
    std::string mend;  // a pending finding: the mend that makes it pass
    std::string seed = "std";
    std::string mutation = "none";
    ContentCheck content = ContentCheck::Exact;
    std::string code = "@CODE@";
    int cancelAfter = -1;  // ShouldContinue answers false after this many questions
    bool strictFinish = false;
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<ByteOp> dbOps;
    std::vector<AssetSpec> assets;
    std::string sql;
};

std::string FormatCase(const FuzzCase& fuzzCase);
// False with `error` set when the text is not a case.
bool ParseCase(const std::string& text, FuzzCase& fuzzCase, std::string& error);

std::string ToHex(const std::string& bytes);
bool FromHex(const std::string& hex, std::string& bytes);
std::string Escape(const std::string& text);
std::string Unescape(const std::string& text);
void ApplyByteOps(std::string& bytes, const std::vector<ByteOp>& ops);
const char* ContentCheckName(ContentCheck check);
