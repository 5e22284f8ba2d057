// Hosts and log readers match these texts word for word: each is written
// here once more, so that a slip in the catalogue fails a test rather than
// a reader. Wide texts take their strings as "%ls".

#include "logging/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A catalogue constant beside the narrow text it must equal. Both members are bare pointers, so a
// test wraps one side in a std::string before comparing; two pointers would be compared by
// address, not by their characters.
struct NarrowText {
    const char* text;
    // Typed out as a literal and never taken from the catalogue, since a constant compared with
    // itself would always pass.
    const char* fixed;
};

// The wide twin of NarrowText, separate because wchar_t and char literals share no pointer type.
// The last test puts only the beginning of a text into the second member.
struct WideText {
    const wchar_t* text;
    const wchar_t* fixed;
};

} // namespace

// The comparison is exact: case, placeholders, punctuation and the blank at the end of a prefix
// all count. Dropping the last blank of "Cannot open data base file " is enough to fail.
TEST(MessagesTest, NarrowTextsAreTheFixedOnes)
{
    // Each row holds the constant first and the expected text second. Only listed constants are
    // compared, so a new one needs its own row. Spellings differ on purpose between rows and stay
    // as they are: "data base file" here, "database file" for the wide constant whose name differs
    // from the first one only in the case of a letter.
    const NarrowText texts[] = {
        {text::kDataBaseNotOpenedPrefix, "Cannot open data base file "},
        {text::kBusyTimeoutFailed, "Error setting busy timeout: (%d) %s"},
        {text::kStepFailed, "sqlite step: (%d) %s"},
        {text::kFinalizeFailed, "sqlite finalize: (%d) %s"},
        {text::kPrepareFailed, "sqlite prepare: '%s' (%d) %s"},
        {text::kUnexpectedRow, "Got an SQLITE_ROW back when I was not expecting one."},
        {text::kAssetsNotRead, "Cannot fetch entries from Assets table"},
        {text::kUninstallRowsFailedPrefix, "CreateUninstallDataBase failed on command "},
        {text::kUninstallPropertyFailed, "CreateUninstallDataBase: Cannot insert into Property %s=%s"},
        {text::kUninstallPathNotFound, "UninstallDB Path not found"},
        {text::kExecutedQuery, "Executed query : %s with status : %d"},
        {text::kUpgradeCodeIsPayloadCode, "Upgrade code is same as payload code"},
        {text::kLibraryNotFound, "Cannot find library '%s' for command '%s' - File not found."},
        {text::kNoGetCommandObject, "Invalid library file %s. Cannot get GetCommandObject API address for command %s"},
        {text::kGetCommandObjectFailed, "%s:failed for command %s - error: %d"},
        {text::kAssetKeyMissing, "Asset is protected but no key supplied"},
        {text::kAssetsCancelled, "Termination request received; stopping unzipping of assets."},
        {text::kAssetsExtracted, "Extracting assets complete. Number assets: %d"},
        {text::kPatchCancelled,
         "Termination request received; stopping zip/unzip operation of velto patch file folder."},
        {text::kInstallDirRequired, "INSTALLDIR property is required"},
        {text::kTotalSizeMissing, "TotalSize property not set in data base"},
        {text::kPayloadCodeUndefined, "veltoCode is not defined"},
        {text::kPayloadCodeEmpty, "veltoCode property is empty"},
        {text::kOperationFailed, "Payload operation failed because of %s"},
        {text::kOperationFailedUnknown, "Payload operation failed because of an unknown exception."},
        {text::kNoFolderForTokenPrefix, "Unable to locate folder for token "},
        {text::kSettingDeterminedProperties, "Setting determined properties..."},
        {text::kCommandsCancelled, "Termination request received; stopping command processing."},
        {text::kEvaluatingCondition, "Evaluating condition# %d"},
        {text::kConditionResult, "Condition %s"},
        {text::kConditionRowInvalid, "Invalid entries in condition table"},
        {text::kConditionOperators, "Supported condition operators are: == != > >= < <="},
        {text::kLogicalOperators, "Supported logical operators are: && ||"},
        {text::kRollingBack, "Rolling back prior actions..."},
        {text::kCommitting, "Committing prior actions..."},
        {text::kRollbackFailedPrefix, "Error rolling back command "},
        {text::kCommitFailedPrefix, "Error committing command "},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows every
    // differing text. The std::string on the left makes this a comparison of characters, and a
    // failure prints both texts, which identifies the row.
    for (const NarrowText& entry : texts)
        EXPECT_EQ(std::string(entry.text), entry.fixed);
}

// The wide texts keep "%ls" because it means a wide string in both readings of wide format
// strings, while a plain "%s" is wide in Microsoft's traditional reading and narrow in standard C.
// Exact comparison catches a change from one to the other.
TEST(MessagesTest, WideTextsAreTheFixedOnes)
{
    // Literals split over several lines are joined with nothing between them, so the blank before
    // a closing quote belongs to the text: "to the " and "specified file" give "to the specified
    // file". Moving a line break must keep that blank. Suffix rows likewise begin with their own
    // blank or full stop.
    const WideText texts[] = {
        {text::kDatabaseNotOpenedPrefix, L"Cannot open database file: "},
        {text::kDatabaseMissing, L"Database file '%ls' does not exist."},
        {text::kPropertyDatabaseNotOpened, L"Cannot open data base file '%ls' to read property %ls"},
        {text::kPropertyDatabaseMissing, L"data base file '%ls' does not exist to read property %ls"},
        {text::kPropertyNotFound, L"%ls property not found in database"},
        {text::kSourceMissingPrefix, L"Installation source path does not exist: "},
        {text::kSourceMissingSuffix,
         L". In case of network/media source, try running the installer after copying it locally to your machine."},
        {text::kSequenceBeginning, L"Beginning %ls for payload at %ls"},
        {text::kSequenceCompleting, L"Completing %ls for payload at %ls"},
        {text::kConditionOperatorInvalidPrefix, L"Invalid condition operators "},
        {text::kLogicalOperatorInvalidPrefix, L"Invalid logical condition operator "},
        {text::kUninstallDatabaseMissingPrefix, L"Uninstallation database file does not exist at "},
        {text::kUninstallDatabasePathPrefix, L"UninstallDBPath="},
        {text::kUpgradePrefix, L"Uninstalling "},
        {text::kUpgradeSuffix, L" as part of upgrade installation"},
        {text::kUpgradeDatabaseMissingPrefix, L"Uninstallation database for "},
        {text::kUpgradeDatabaseMissingSuffix, L" not found, skipping uninstallation."},
        {text::kAssetFolderNotCreated,
         L"Cannot create directory at '%ls' for asset extraction. Error: %d. Try setting correct permissions to the "
         L"specified file/folder or parent folder, so that admin has rights to modify it."},
        {text::kTemplateNotCopied,
         L"Cannot copy template database file from %ls to %ls. Try setting correct permissions to the specified "
         L"file/folder or parent folder, so that admin has rights to modify it."},
        {text::kFileNotCopied,
         L"Failed to copy file '%ls' to '%ls'. Try setting correct permissions to the specified file/folder or "
         L"parent folder, so that admin has rights to modify it."},
        {text::kAttributesNotNormal,
         L"Check and correct file & parent directory permissions of %ls and then try again. (Cannot set file "
         L"attributes to normal)"},
        {text::kPatchNotZipped, L"Cannot zip '%ls'. Error: %ls"},
    };
    // As with the narrow texts, the std::wstring compares content and a mismatch does not stop the
    // remaining rows.
    for (const WideText& entry : texts)
        EXPECT_EQ(std::wstring(entry.text), entry.fixed);
}

// The failures of an extraction begin with the texts hosts and people know
// them by, and go on with what the archive reader found.
TEST(MessagesTest, CorruptPackageTextsBeginWithTheFixedOnes)
{
    // Here the second member is only the required beginning; whatever follows it in the constant
    // is left open. The two rows differ in their placeholders: the assets text takes two strings
    // before the error, the patch text one, so their order and number are fixed for callers that
    // format them.
    const WideText texts[] = {
        {text::kAssetsCorrupt,
         L"Installer package might be corrupt. Re-download the installer and try again. (Cannot extract '%ls' to "
         L"'%ls'. Error: %ls)"},
        {text::kPatchCorrupt,
         L"Installer package might be corrupt. Re-download the installer and try again. (Cannot extract '%ls'. Error: "
         L"%ls)"},
    };
    // Searching backwards from position 0 can match only at index 0, so the result is 0 when the
    // text begins with the fixed part and npos otherwise. For "Xabc" and "abc" this gives npos,
    // where find would give 1. The text is streamed because the comparison alone would print just
    // two positions.
    for (const WideText& entry : texts)
        EXPECT_EQ(std::wstring(entry.text).rfind(entry.fixed, 0), 0u) << entry.text;
}
