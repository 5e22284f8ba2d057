#pragma once

#include <string>

// A payload code of the running test's own, "<prefix><suite>-<test>" with
// every character but ASCII letters and digits turned into "-", so that
// tests running in parallel never share an uninstall database, a cache or
// an asset folder, and the code is a plain file name.
std::wstring TestPayloadCode(const std::string& prefix);
