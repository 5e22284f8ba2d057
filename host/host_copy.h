#pragma once

// The uninstaller that a product registers: a copy of the running host and
// of what it loads, in a folder of the product's own that only SYSTEM and
// the Administrators may change (and, for a product of one user, that
// user). The registered uninstall command runs this copy, never the setup
// folder the install was started from: that folder may lie where anyone
// can replace its files, and whoever uninstalls would run them, elevated.
// A later uninstall needs nothing of the setup folder either.
//
// The copy is laid out as the engine looks for its parts:
//   <root>\<code>\bin\         the host program, TEVEngine.dll, the runtime
//                              DLLs beside them, the command libraries the
//                              payload and the template name, TokenResolverx64.exe
//   <root>\<code>\uninstall\Uninstall.db   the uninstall template
// <root> is [VeltoCommon]\Installers\hosts for a product of the machine and
// <local application data>\Velto\Installers\hosts for one of a user.
//
// Life of a copy, all under the machine's operation lock:
//   none    -> made       [MakeHostCopy, before the engine runs the install
//                          whose registration names it]
//   made    -> kept       the install succeeded: the code is installed
//   made    -> removed    [RemoveHostCopy, once the operation that ran has
//                          left the code uninstalled: rolled back, cancelled,
//                          uninstalled, upgraded away]
// A copy that the running program belongs to (its own uninstall) cannot go
// whole at once: its folder goes, and the files in use are moved to
// <root>-removed\<code>.<process>.<time>, deleted at the next start of the
// system (MoveFileEx); the next operation [ClearRemovedCopies] deletes them
// sooner, once they are no longer in use.

#include "console_log.h"

#include <string>
#include <vector>

// What a payload's product registration asks of the copy, read from its
// Install.db.
struct ProductRegistration {
    bool registers = false;   // a RegisterProduct step is in the sequence
    bool perMachine = true;   // false only when every registration is the user's
    std::vector<std::wstring> libraries;  // the command libraries' file names
};

// False when the payload's Install.db cannot be read: the engine reports why.
bool ReadProductRegistration(const std::wstring& payloadLocation, ProductRegistration& registration);

// <root>\<code> for a product of the machine or of the user.
std::wstring HostCopyFolder(const std::wstring& code, bool perMachine);

// Makes or refreshes the copy of `code` and answers the copied program, or
// empty with `failure` saying why it could not. `templatePath` is the
// property UninstallDBTemplatePath, the engine's own template when it names
// no file; libraries are looked for where the engine looks.
std::wstring MakeHostCopy(const std::wstring& code, const ProductRegistration& registration,
                          std::wstring templatePath, HostLog& log, std::string& failure);

// The running program's counterpart in an existing copy of `code`, or empty.
std::wstring ExistingHostCopy(const std::wstring& code);

// Removes the copies of `code` (both roots); files in use are moved aside
// and scheduled for deletion at the next start of the system.
void RemoveHostCopy(const std::wstring& code, HostLog& log);

// Deletes what earlier removals moved aside and is no longer in use, so
// that a machine that does not restart does not keep it.
void ClearRemovedCopies();
