#pragma once

#include <string>
#include <vector>

namespace tevpack {

// A place in the manifest; line and column count from 1, 0 when unknown.
struct Location {
    int line = 0;
    int column = 0;
};

struct Diagnostic {
    bool warning = false;
    Location at;
    std::string message;
};

// Collects what a build finds wrong, so that one run reports every fault of
// the manifest and not only the first.
class Diagnostics {
public:
    explicit Diagnostics(std::string file = {}) : file(std::move(file)) {}

    void Error(Location at, std::string message);
    void Warning(Location at, std::string message);

    bool HasErrors() const;
    const std::vector<Diagnostic>& Items() const { return items; }
    // "FILE:LINE:COLUMN: error: MESSAGE", one line each.
    std::string Format(const Diagnostic& item) const;
    const std::string& File() const { return file; }

private:
    std::string file;
    std::vector<Diagnostic> items;
};

} // namespace tevpack
