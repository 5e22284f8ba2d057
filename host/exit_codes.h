#pragma once

// tevhost's exit codes, those of the Windows installer service that install
// scripts already test for.
namespace exit_code {
constexpr int kSuccess = 0;
constexpr int kBadCommandLine = 87;         // ERROR_INVALID_PARAMETER
constexpr int kCancelled = 1602;            // ERROR_INSTALL_USEREXIT
constexpr int kFailed = 1603;               // ERROR_INSTALL_FAILURE
constexpr int kNotInstalled = 1605;         // ERROR_UNKNOWN_PRODUCT
constexpr int kAnotherInProgress = 1618;    // ERROR_INSTALL_ALREADY_RUNNING
constexpr int kAlreadyInstalled = 1638;     // ERROR_PRODUCT_VERSION
constexpr int kLogFileFailed = 1622;        // ERROR_INSTALL_LOG_FAILURE
// Succeeded, but what a running program held open is replaced or deleted
// only when the machine starts next; the host never restarts it itself.
constexpr int kRestartRequired = 3010;      // ERROR_SUCCESS_REBOOT_REQUIRED
} // namespace exit_code
