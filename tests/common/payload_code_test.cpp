/*
 * Checks PayloadCodeFault, which answers an empty string for a usable payload code and otherwise
 * the reason why it is none. One parameterized test compares that text exactly, so a change of
 * wording in the header has to be made here too.
 */
#include "tev/payload_code.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct CodeCase {
    const char* name;
    std::wstring code;
    std::string fault;  // empty: a good code
};

// GoogleTest finds this through the namespace of CodeCase and prints the case name in its messages
// instead of the bytes of the struct.
void PrintTo(const CodeCase& c, std::ostream* out)
{
    *out << c.name;
}

class PayloadCodeTest : public testing::TestWithParam<CodeCase> {};

TEST_P(PayloadCodeTest, OnlyAPlainFileNameIsAPayloadCode)
{
    EXPECT_EQ(PayloadCodeFault(GetParam().code), GetParam().fault);
}

const std::string kDevice = "it is the name of a device";

// Several cases stand in pairs around a limit: 200 characters pass and 201 do not, COM9 is a
// device and COM0 is not, CON is refused and CONSOLE is fine. A device name counts in any letter
// case and also before an extension, even with a blank between, as in "NUL .x". The lambda names
// the tests, and GoogleTest accepts only letters, digits and underscores there, each name once.
INSTANTIATE_TEST_SUITE_P(Cases, PayloadCodeTest, testing::Values(
    CodeCase{"Braced", L"{7E1A0001-HELLO}", ""},
    CodeCase{"InnerDotsAndBlanks", L"Tool 2.0 .beta", ""},
    CodeCase{"NonAscii", L"Werkzeug-\u00e4\u4e2d", ""},
    CodeCase{"LongestAllowed", std::wstring(200, L'x'), ""},
    CodeCase{"DeviceNameInsideALongerName", L"CONSOLE", ""},
    CodeCase{"ComZeroIsNoDevice", L"COM0", ""},
    CodeCase{"Empty", L"", "it is empty"},
    CodeCase{"TooLong", std::wstring(201, L'x'), "it is longer than 200 characters"},
    CodeCase{"Dot", L".", "it names a folder ('.' or '..'), not a payload"},
    CodeCase{"DotDot", L"..", "it names a folder ('.' or '..'), not a payload"},
    CodeCase{"Backslash", L"..\\..\\Victim", "it holds the character \\"},
    CodeCase{"Slash", L"a/b", "it holds the character /"},
    CodeCase{"Colon", L"C:x", "it holds the character :"},
    CodeCase{"Star", L"a*", "it holds the character *"},
    CodeCase{"Question", L"a?", "it holds the character ?"},
    CodeCase{"Quote", L"a\"b", "it holds the character \""},
    CodeCase{"Less", L"a<b", "it holds the character <"},
    CodeCase{"Greater", L"a>b", "it holds the character >"},
    CodeCase{"Bar", L"a|b", "it holds the character |"},
    CodeCase{"Tab", L"a\tb", "it holds a control character"},
    CodeCase{"Delete", L"a\x7f", "it holds a control character"},
    CodeCase{"TrailingDot", L"Tool.", "it ends with a dot or a blank"},
    CodeCase{"TrailingBlank", L"Tool ", "it ends with a dot or a blank"},
    CodeCase{"Con", L"CON", kDevice},
    CodeCase{"LowerCasePrn", L"prn", kDevice},
    CodeCase{"AuxWithExtension", L"Aux.db", kDevice},
    CodeCase{"NulBlankBeforeExtension", L"NUL .x", kDevice},
    CodeCase{"Com9", L"COM9", kDevice},
    CodeCase{"Lpt1WithExtension", L"lpt1.txt", kDevice}),
    [](const testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

} // namespace
