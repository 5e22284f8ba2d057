/*
 * Builds a payload code from the running test's suite and name, so it must be called while a test
 * is running.
 */
#include "support/test_names.h"

#include "common/strings.h"

#include <gtest/gtest.h>

#include <cctype>

std::wstring TestPayloadCode(const std::string& prefix)
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string code = prefix;
    for (char c : std::string(test->test_suite_name()) + "-" + test->name())
        code += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return Utf8ToWide(code);
}
