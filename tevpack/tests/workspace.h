#pragma once

#include "diagnostics.h"
#include "payload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A fresh folder per test, with helpers to write a manifest and its files,
// build it, and read back what Install.db holds.
class Workspace : public ::testing::Test {
protected:
    std::filesystem::path root;

    void SetUp() override;
    void TearDown() override;

    void Write(const std::string& relative, const std::string& content);
    std::string Read(const std::filesystem::path& file) const;

    // Compiles `manifest` (written as m.toml); the diagnostics as printed.
    std::optional<tevpack::Payload> Compile(const std::string& manifest, std::vector<std::string>& messages);
    // Compiles and writes the payload into `out`; empty on success, else the messages.
    std::string Build(const std::string& manifest, const std::string& out = "out");

    // Rows of `sql` on out/Install.db, columns joined by "|".
    std::vector<std::string> Rows(const std::string& sql, const std::string& out = "out") const;
};

// A manifest that builds: one asset with one file, headed by `extra`.
std::string MinimalManifest(const std::string& extra = "");
