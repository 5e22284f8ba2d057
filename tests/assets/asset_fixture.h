#pragma once

#include "common/strings.h"
#include "database/payload_database.h"
#include "engine/tev_engine.h"
#include "tev/engine.h"

#include "support/probe_payload.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"
#include "support/test_database.h"
#include "support/test_names.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// A probe payload with asset archives, a payload code of the test's own, and
// the folders that extraction creates removed afterwards.
class AssetTest : public testing::Test {
protected:
    TempFolder folder;
    RecordingLog log;
    RecordingController controller;
    std::wstring code;

    void SetUp() override
    {
        Journal().clear();
        // The code must be set before RemoveLeftovers, which derives both of its paths from it.
        code = TestPayloadCode("TEV-");
        RemoveLeftovers();
    }
    void TearDown() override { RemoveLeftovers(); }

    // [VeltoCommon]\Installers\veltoTemp\<code>
    std::wstring AssetFolder() const
    {
        RecordingLog quiet;
        RecordingController idle;
        TEVEngineWin engine(&idle, quiet, folder.Path(), PropertyMap{{L"veltoCode", code}}, {});
        engine.SetDeterminedProperties();
        std::wstring result;
        engine.GetAssetFolder(2, result);
        return result;
    }
    // Makes it as the engine makes its folders: another test's operation
    // may remove the veltoTemp folder above it, empty, between the two.
    void MakeAssetFolder() const { ASSERT_TRUE(EnsureFolder(FileSystemPath(AssetFolder()))) << GetLastError(); }

    void RemoveLeftovers() const
    {
        const std::wstring assets = AssetFolder();
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(assets), ignored);
        std::wstring uninstall;
        if (MakeUninstallDatabasePath(code, uninstall))
            DeleteFileW(uninstall.c_str());
    }

    // Install.db with the probe's tables, the given Assets rows and properties.
    void Payload(const std::string& sql, const std::wstring& location = L"")
    {
        const std::wstring at = location.empty() ? folder.Path() : location;
        // The old file goes first, so a second call in one test does not meet the tables of the
        // first.
        DeleteFileW((at + L"\\Install.db").c_str());
        CreateDatabase(at + L"\\Install.db",
                       std::string(kProbeSchema) + "CREATE TABLE Assets (file TEXT, size INTEGER, flags INTEGER);" + sql);
    }

    PropertyMap Properties() const
    {
        return {{L"veltoCode", code}, {L"INSTALLDIR", folder / L"target"},
                {L"UninstallDBTemplatePath", ProbeUninstallTemplate()}};
    }

    bool Operation(PropertyMap properties = {}, const std::wstring& location = L"")
    {
        PropertyMap all = Properties();
        // The test's values win over the defaults. A default can be emptied this way but not
        // removed, so tests without a veltoCode erase it from Properties() and call the engine
        // themselves.
        for (const auto& [name, value] : properties)
            all[name] = value;
        return TEVEngineDoPayloadOperation(controller, log, location.empty() ? folder.Path() : location, all, {});
    }
};

inline std::string ReadFile(const std::wstring& path)
{
    // A missing file gives an empty string, the same as an empty file.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}
