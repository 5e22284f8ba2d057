#pragma once

// One iteration: build the case's payload in a fresh folder, install it and
// uninstall it by code through the engine's exports, and check the
// invariants after each of the two operations.

#include "fuzz_case.h"

#include <set>
#include <string>
#include <vector>

struct Finding {
    // exception, outside, failed-leftover, content, progress, finish, cancel,
    // uninstall-database, uninstall-leftover, installs
    std::string invariant;
    std::string detail;
};

struct Outcome {
    bool built = false;  // false: the case's SQL or archives could not be made; nothing ran
    bool installed = false;
    std::vector<Finding> findings;
    std::string log;  // the last messages of both operations
};

struct RunOptions {
    // OperationFinished must follow OperationStarted even when an exception
    // ended the operation (logged as DW013), which the driver's design allows.
    bool strictFinish = false;
};

// Removes what the batch process `processId` planted and did not remove
// itself because it died or was stopped.
void RemoveBatchLeftovers(unsigned long processId);

// What one batch process shares between its iterations: the watched decoys
// and the reference tree installed by the unmutated seed.
class FuzzEnvironment {
public:
    explicit FuzzEnvironment(unsigned long processId);
    ~FuzzEnvironment();
    FuzzEnvironment(const FuzzEnvironment&) = delete;
    FuzzEnvironment& operator=(const FuzzEnvironment&) = delete;

    // Installs the unmutated seed once; false (with the log) when it fails.
    bool MakeReference(std::string& log);
    Outcome Run(const FuzzCase& fuzzCase, const RunOptions& options);

private:
    struct Snapshot;
    void PlantDecoys();
    Snapshot Take(const std::wstring& work, const std::wstring& uninstallDatabase, const std::string& code) const;
    void Compare(const Snapshot& before, const Snapshot& after, const std::string& when,
                 std::vector<Finding>& findings) const;

    std::wstring root;           // this process's folders below the temporary folder
    std::wstring cDecoy;         // a watched folder at the top of C:
    std::wstring veltoCommon;    // the engine's common folder
    std::wstring installersDecoy;  // a watched uninstall database of no payload
    unsigned counter = 0;
    unsigned codeSeed = 0;  // of this process and its start: process ids come round again
    std::vector<std::string> referenceTree;
    std::multiset<std::string> referenceFiles;
};
