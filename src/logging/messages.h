#pragma once

// The engine's fixed message texts, named after what they say, so that the
// code that logs a message and the test that looks for it share one text.
// A text's type follows the call that logs it: wide formats take their texts
// as "%ls", narrow ones as "%s". A name ending in "Prefix" or "Suffix" is the
// fixed part of a message that is put together around a run-time value.
namespace text {

// Opening and reading the payload database and its properties.
inline constexpr wchar_t kDatabaseMissing[] = L"Database file '%ls' does not exist.";
inline constexpr wchar_t kDatabaseNotOpenedPrefix[] = L"Cannot open database file: ";
inline constexpr wchar_t kDatabaseDamaged[] = L"Database file '%ls' is damaged, nothing is read from it: (%d) %ls";
inline constexpr wchar_t kDatabaseUnreadable[] =
    L"Database file '%ls' cannot be read, nothing is read from it: (%d) %ls";
inline constexpr char kPayloadCodeUndefined[] = "veltoCode is not defined";
inline constexpr wchar_t kPropertyDatabaseMissing[] = L"data base file '%ls' does not exist to read property %ls";
inline constexpr wchar_t kPropertyDatabaseNotOpened[] = L"Cannot open data base file '%ls' to read property %ls";
inline constexpr char kPropertyNotRead[] = "Cannot read property %s from the Property table: (%d) %s";
inline constexpr wchar_t kPropertyNotFound[] = L"%ls property not found in database";
inline constexpr char kCodeRefused[] = "The %s '%s' is refused: %s";

// The SQLite wrapper.
inline constexpr char kDataBaseNotOpenedPrefix[] = "Cannot open data base file ";
inline constexpr char kBusyTimeoutFailed[] = "Error setting busy timeout: (%d) %s";
// The name comes first and its kind second, as in "Files is a view, not a table: it is not read".
inline constexpr char kNotATable[] = "%s is a %s, not a table: it is not read";
// Carries the SQL text before the error number and description. The texts for step and finalize
// have no place for it, so a failure there shows the number and description alone.
inline constexpr char kPrepareFailed[] = "sqlite prepare: '%s' (%d) %s";
inline constexpr char kUnexpectedRow[] = "Got an SQLITE_ROW back when I was not expecting one.";
inline constexpr char kStepFailed[] = "sqlite step: (%d) %s";
inline constexpr char kFinalizeFailed[] = "sqlite finalize: (%d) %s";

// Folders of the engine that are reached through a link.
inline constexpr wchar_t kUninstallFolderIsLink[] =
    L"The uninstall folder '%ls' is not used: '%ls' is a link to another place";
inline constexpr wchar_t kFolderIsLink[] = L"The folder '%ls' is not used: '%ls' is a link to another place";
inline constexpr wchar_t kJournalFolderIsLink[] = L"The journal folder is not used: '%ls' is a link to another place";
inline constexpr wchar_t kBackupFolderIsLink[] = L"The backup folder is not emptied: '%ls' is a link to another place";
// Folders of the engine that someone else made.
inline constexpr wchar_t kFolderNotTrusted[] =
    L"The folder '%ls' is not used: it belongs to neither SYSTEM nor Administrators, and whoever made it may "
    L"change what it holds";
inline constexpr wchar_t kFolderNotProtected[] = L"The folder '%ls' cannot be made writable by administrators alone: %ls";
// The compiler joins these literals without a gap, so the space before a closing quote is what
// keeps the words apart.
inline constexpr wchar_t kBackupFolderKept[] =
    L"The backup folder '%ls' keeps what an operation that did not end left there: it may be the only copy of "
    L"files that operation replaced or deleted.";

// The payload operation and its install folder.
inline constexpr char kInstallDirRequired[] = "INSTALLDIR property is required";
// Backslashes are doubled for the compiler; the reader sees C:\Tool.
inline constexpr char kInstallDirEmpty[] = "INSTALLDIR property is empty: it must name a folder such as C:\\Tool";
inline constexpr wchar_t kInstallDirDeviceForm[] =
    L"INSTALLDIR property '%ls' is in the \\\\?\\ or \\\\.\\ form, which the engine does not take: write it as "
    L"C:\\... or \\\\server\\share\\...";
// Asks for the backslash after the colon because C:Tool means a path relative to the current
// directory of that drive.
inline constexpr wchar_t kInstallDirNotAbsolute[] =
    L"INSTALLDIR property '%ls' is not an absolute path: it must begin with a drive (C:\\) or a network share "
    L"(\\\\server\\share)";
inline constexpr char kOperationFailed[] = "Payload operation failed because of %s";
// The counterpart of the text above for a failure that offers no description; it takes no
// argument.
inline constexpr char kOperationFailedUnknown[] = "Payload operation failed because of an unknown exception.";
inline constexpr char kInstalledStateUnknown[] = "Cannot tell whether the payload is installed: %s";
inline constexpr char kSettingDeterminedProperties[] = "Setting determined properties...";
inline constexpr char kNoFolderForTokenPrefix[] = "Unable to locate folder for token ";
// Starts with the same words as kNoFolderForTokenPrefix, so a search for that prefix finds this
// message too.
inline constexpr char kNoFolderForAssets[] =
    "Unable to locate folder for token [VeltoCommon]: no folder for the assets";

// The payload operation lock.
inline constexpr char kLockBusy[] =
    "Another payload operation is running on this machine; this one does not wait for it.";
inline constexpr char kLockWaitingAtMost[] =
    "Another payload operation is running on this machine; waiting for it to end (at most %u s).";
inline constexpr char kLockWaiting[] = "Another payload operation is running on this machine; waiting for it to end.";
inline constexpr char kLockWaitCancelled[] =
    "Termination request received; no longer waiting for the other payload operation.";
inline constexpr char kLockGivingUp[] =
    "Another payload operation is still running on this machine after %u s; giving up.";
inline constexpr char kLockReleased[] = "The other payload operation has ended; this one goes on.";
inline constexpr wchar_t kLockNotOpened[] = L"Cannot open the payload operation lock %ls: %ls";
inline constexpr char kLockAbandoned[] =
    "The payload operation that held this machine's lock ended without releasing it; taking the lock over. What "
    "that operation changed may be left half done.";
inline constexpr wchar_t kLockNotTaken[] = L"Cannot take the payload operation lock %ls: %ls";
inline constexpr wchar_t kLockNameTaken[] =
    L"The name of the payload operation lock %ls is taken by %ls, which no payload operation made; no operation "
    L"can run until it is gone";
inline constexpr wchar_t kLockScopeNotAName[] =
    L"The test lock scope '%ls' is not a plain name (%ls); no payload operation runs under it";

// The journal of this operation and the recovery of interrupted ones.
inline constexpr wchar_t kJournalNotStarted[] =
    L"The journal of this operation cannot be written (%ls): what it changes can be undone only while this "
    L"process lives";
inline constexpr wchar_t kJournalNotWritten[] = L"The journal '%ls' cannot be written: Error %lu";
inline constexpr wchar_t kRecovery[] = L"Recovery: %ls";
inline constexpr char kRestartRequired[] =
    "A restart is required: files held open by a running program are replaced or deleted when the machine starts "
    "next; it is not restarted now";
inline constexpr wchar_t kKeptFileNotDeleted[] =
    L"The operation is kept, but '%ls' cannot be deleted now (%ls); its journal stays, and the next operation's "
    L"recovery deletes it";
inline constexpr wchar_t kRecoveryFolderStays[] = L"Recovery: the folder '%ls' holds something else and stays";
inline constexpr wchar_t kRecoveryBackupDiscarded[] = L"Recovery: discarded the backup '%ls'";
// Fits a journal past its commit point, while kRecoveryRollingBack fits one that had not reached
// it; journal/recovery.h describes the difference.
inline constexpr wchar_t kRecoveryCompleting[] = L"Recovery: completing the interrupted operation %ls";
inline constexpr wchar_t kRecoveryRollingBack[] = L"Recovery: rolling back the interrupted operation %ls";
inline constexpr wchar_t kOrphanBackupKept[] =
    L"The backup '%ls' belongs to no journal: it is kept, as it may be the only copy of what an interrupted "
    L"operation replaced";

// Walking the command sequence.
inline constexpr wchar_t kSourceMissingPrefix[] = L"Installation source path does not exist: ";
// Begins with a full stop because it follows the path directly: "...does not exist: D:\Setup. In
// case of...".
inline constexpr wchar_t kSourceMissingSuffix[] =
    L". In case of network/media source, try running the installer after copying it locally to your machine.";
// Names the operation first and the path second; kSequenceCompleting keeps the same order, so both
// can take the same arguments.
inline constexpr wchar_t kSequenceBeginning[] = L"Beginning %ls for payload at %ls";
inline constexpr wchar_t kSequenceCompleting[] = L"Completing %ls for payload at %ls";
// The sequence number is printed as the text found in the row, since a value that is not an
// integer could not go through %d.
inline constexpr char kSequenceNumberNotInteger[] = "ExecuteSeq row of command %s: sequenceNum '%s' is not an integer";
inline constexpr char kCommandsCancelled[] = "Termination request received; stopping command processing.";
inline constexpr char kDeleteCommandFailed[] = "Deleting a command object failed";

// Conditions of a step.
inline constexpr char kConditionLoops[] = "Condition chain loops back to condition# %d";
inline constexpr char kEvaluatingCondition[] = "Evaluating condition# %d";
inline constexpr char kConditionResult[] = "Condition %s";
inline constexpr char kConditionRowInvalid[] = "Invalid entries in condition table";
// Filled into kDatabaseDamaged: conditions that cannot be read.
inline constexpr wchar_t kConditionColumnMissing[] = L"the Condition table has no column sequenceNum";
inline constexpr wchar_t kConditionOperatorInvalidPrefix[] = L"Invalid condition operators ";
// A plain list that nothing ties to the evaluation of conditions: when the accepted operators
// change, it must be edited by hand. The same goes for kLogicalOperators.
inline constexpr char kConditionOperators[] = "Supported condition operators are: == != > >= < <=";
inline constexpr wchar_t kLogicalOperatorInvalidPrefix[] = L"Invalid logical condition operator ";
inline constexpr char kLogicalOperators[] = "Supported logical operators are: && ||";

// Rolling back or committing what the steps did.
inline constexpr char kRollingBack[] = "Rolling back prior actions...";
inline constexpr char kCommitting[] = "Committing prior actions...";
inline constexpr char kRollbackFailedPrefix[] = "Error rolling back command ";
inline constexpr char kCommitFailedPrefix[] = "Error committing command ";

// Command libraries: finding, loading and asking them for commands.
inline constexpr char kLibraryNameIsPath[] =
    "The library '%s' for command '%s' is refused: a library name holds no folder ('\\', '/', ':' or '..')";
inline constexpr char kLibraryNotFound[] = "Cannot find library '%s' for command '%s' - File not found.";
inline constexpr char kLibraryLoaded[] = "Command library %s loaded from %s";
inline constexpr char kNoGetCommandObject[] =
    "Invalid library file %s. Cannot get GetCommandObject API address for command %s";
inline constexpr char kGetCommandObjectThrew[] = "%s:failed for command %s - GetCommandObject threw%s";
inline constexpr char kGetCommandObjectFailed[] = "%s:failed for command %s - error: %d";
inline constexpr char kLibraryEntryThrew[] = "%s:failed for command %s - %s threw%s";
inline constexpr char kNoToolchain[] = "The library %s names no toolchain; it is used as if built with %s";
inline constexpr char kToolchainRefused[] =
    "The library %s is refused for command %s: it was built with the toolchain %s, the engine with %s";
inline constexpr char kDescribeUndoTablesThrew[] = "%s: %s threw%s";
inline constexpr char kUndoTableUnused[] = "%s: undo table %u is not used: %s";
inline constexpr char kUndoTablesMissing[] = "%s: %s answered no list of tables but a count of %u: none is used";
// Adds ".dll" itself, so the last argument is a library name without its extension: "Tools" is
// shown as "Tools.dll".
inline constexpr char kUndoTableDescribedTwice[] =
    "%s: undo table %s is not used: the library %s.dll described it first";

// The uninstall database and upgrades.
inline constexpr char kUninstallPathNotFound[] = "UninstallDB Path not found";
inline constexpr wchar_t kTemplateNotCopied[] =
    L"Cannot copy template database file from %ls to %ls. Try setting correct permissions to the specified "
    L"file/folder or parent folder, so that admin has rights to modify it.";
inline constexpr wchar_t kAttributesNotNormal[] =
    L"Check and correct file & parent directory permissions of %ls and then try again. (Cannot set file "
    L"attributes to normal)";
inline constexpr wchar_t kUninstallDatabaseMissingPrefix[] = L"Uninstallation database file does not exist at ";
// The file to be replaced comes first and its replacement second, the reverse of the source and
// target order in kTemplateNotCopied.
inline constexpr wchar_t kUninstallDatabaseNotReplaced[] =
    L"Cannot replace %ls with %ls. Try setting correct permissions to the specified file/folder or parent folder, "
    L"so that admin has rights to modify it.";
inline constexpr wchar_t kUninstallDatabasePathPrefix[] = L"UninstallDBPath=";
inline constexpr char kUninstallRowsFailedPrefix[] = "CreateUninstallDataBase failed on command ";
inline constexpr char kUninstallPropertyFailed[] = "CreateUninstallDataBase: Cannot insert into Property %s=%s";
inline constexpr char kExecutedQuery[] = "Executed query : %s with status : %d";
inline constexpr wchar_t kUpgradePrefix[] = L"Uninstalling ";
// The leading space separates it from the name placed after kUpgradePrefix: "Uninstalling Tool as
// part of upgrade installation".
inline constexpr wchar_t kUpgradeSuffix[] = L" as part of upgrade installation";
inline constexpr char kUpgradeCodeIsPayloadCode[] = "Upgrade code is same as payload code";
inline constexpr wchar_t kUpgradeDatabaseMissingPrefix[] = L"Uninstallation database for ";
inline constexpr wchar_t kUpgradeDatabaseMissingSuffix[] = L" not found, skipping uninstallation.";

// Assets: planning, extracting and caching them.
inline constexpr char kAssetsCancelled[] = "Termination request received; stopping unzipping of assets.";
// The count is an int; a size_t has to be converted first, as it is wider than %d expects in a
// 64-bit build.
inline constexpr char kAssetsExtracted[] = "Extracting assets complete. Number assets: %d";
inline constexpr char kAssetKeyMissing[] = "Asset is protected but no key supplied";
inline constexpr char kTotalSizeMissing[] = "TotalSize property not set in data base";
inline constexpr char kAssetsNotRead[] = "Cannot fetch entries from Assets table";
inline constexpr char kPayloadCodeEmpty[] = "veltoCode property is empty";
inline constexpr wchar_t kAssetFolderNotCreated[] =
    L"Cannot create directory at '%ls' for asset extraction. Error: %d. Try setting correct permissions to the "
    L"specified file/folder or parent folder, so that admin has rights to modify it.";
inline constexpr wchar_t kFreeSpaceUnknown[] = L"Free space of %ls unknown (error %d); not checked.";
// Ends after "needs ", so the caller must supply the amount and whatever closes the sentence.
inline constexpr wchar_t kNotEnoughSpacePrefix[] = L"Not enough disk space to extract the assets: needs ";
inline constexpr wchar_t kAssetFolderIsLink[] =
    L"The asset folder '%ls' exists already as a link; it is neither used nor emptied.";
inline constexpr wchar_t kAssetFolderHoldsPayload[] =
    L"The asset folder '%ls' holds the payload itself; it cannot be emptied for extraction.";
inline constexpr wchar_t kAssetFolderNotEmptied[] =
    L"Cannot empty the asset folder '%ls' that exists before extraction. Error: %d. Try setting correct "
    L"permissions to the specified file/folder or parent folder, so that admin has rights to modify it.";
// Reports a success, unlike the three texts before it: the old folder is gone and extraction can
// start with a new one.
inline constexpr wchar_t kAssetFolderRemoved[] = L"Asset folder '%ls' existed before extraction; removed.";
inline constexpr wchar_t kAssetsExtractionCancelled[] = L"Extraction of '%ls' to '%ls' cancelled. (Error: %ls)";
// Four wide strings: archive, target, error and a closing remark. The remark stands after the
// bracket, so an empty one leaves just a space at the end.
inline constexpr wchar_t kAssetsCorrupt[] =
    L"Installer package might be corrupt. Re-download the installer and try again. (Cannot extract '%ls' to '%ls'. "
    L"Error: %ls) %ls";
// Shows the property's name but not the value that was given.
inline constexpr wchar_t kPropertySetByEngine[] = L"Property %ls is set by the engine; the value given is ignored.";
inline constexpr wchar_t kFileNotCopied[] =
    L"Failed to copy file '%ls' to '%ls'. Try setting correct permissions to the specified file/folder or parent "
    L"folder, so that admin has rights to modify it.";

// Patch payloads: their folder zipped and unzipped.
inline constexpr char kPatchCancelled[] =
    "Termination request received; stopping zip/unzip operation of velto patch file folder.";
inline constexpr wchar_t kPatchNotZipped[] = L"Cannot zip '%ls'. Error: %ls";
inline constexpr wchar_t kPatchExtractionCancelled[] = L"Extraction of '%ls' cancelled. (Error: %ls)";
// Has no target folder, so it takes three arguments where kAssetsCorrupt takes four; the two
// formats cannot be exchanged.
inline constexpr wchar_t kPatchCorrupt[] =
    L"Installer package might be corrupt. Re-download the installer and try again. (Cannot extract '%ls'. Error: "
    L"%ls) %ls";

} // namespace text
