// What the tests of the examples share: the payloads the build made, the
// registry key each example writes, and a fixture that installs into the
// test's own folder and removes what a broken-off run left.
#pragma once

#include "host_fixture.h"

#include <string>
#include <vector>

// The payload folder of example `name` in the build tree.
std::wstring ExamplePayload(const std::wstring& name);

// A string value below HKEY_CURRENT_USER\`key`, or "<absent>".
std::wstring UserRegistryValue(const wchar_t* key, const wchar_t* name);

class ExampleFixture : public HostFixture {
protected:
    // `product` names the installation folder (in the test's folder) and the
    // start menu folder; the traces of `codes` go before the test.
    void Prepare(const std::wstring& product, const std::vector<std::wstring>& codes);
    void TearDown() override;

    // Start menu folder and registry key of the examples; an example that
    // leaves more behind adds it.
    virtual void RemoveMachineTraces();

    // tevhost with `arguments`, the log in the test's folder and, for an
    // install or reinstall, the test's installation folder: the examples
    // need no other property.
    HostResult Tev(std::vector<std::wstring> arguments);

    std::wstring installDir;
    std::wstring startMenu;
};
