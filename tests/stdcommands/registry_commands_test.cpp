/*
 * Runs the registry write and delete commands against the current user's real registry and
 * compares the keys before and after. A test sets up its starting state with plain registry calls,
 * makes a command, performs it and mostly rolls it back, reading the result as sorted text rows
 * after each step. The fixture gives each test a key of its own, which stays in place while the
 * commands work on it or below it. The undo rows that a write leaves are checked as text, and the
 * last test also runs them as deletes, which ties the two commands together.
 */
#include "std_library.h"

#include "messages.h"

#include "common/strings.h"

#include <sddl.h>

#include <iomanip>
#include <sstream>

using namespace stdcommands;

namespace {

using Rows = std::vector<std::string>;
using Bytes = std::vector<BYTE>;

// The parent that the tests share; each one works in a subkey of it, so tests running at the same
// time do not meet.
constexpr wchar_t kTestsKey[] = L"Software\\TEVTests";

// Gives the text's UTF-16 bytes and adds no terminator, so callers append L'\0' where the registry
// stores one: L"one" with its null gives 6f 00 6e 00 65 00 00 00.
Bytes StringBytes(const std::wstring& text)
{
    const auto* bytes = reinterpret_cast<const BYTE*>(text.data());
    return Bytes(bytes, bytes + text.size() * sizeof(wchar_t));
}

std::string Hex(const Bytes& bytes)
{
    std::ostringstream out;
    // The width holds for one output only and must be set for each byte, or 0x07 would come out as
    // "7". The cast makes the stream print a number instead of a character.
    for (const BYTE b : bytes)
        out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b);
    return out.str();
}

// Writes past the commands under test, to set up a state or to play another program. Missing
// parent keys are created on the way. The data is stored as given, with no check that it fits the
// type.
void WriteValue(HKEY root, const std::wstring& key, const std::wstring& name, DWORD type, const Bytes& data)
{
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(opened, name.c_str(), 0, type, data.empty() ? nullptr : data.data(),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(opened);
}

// Every value below the key, recursively, as "subkey path|name|type|hex",
// and "subkey path\" for each key; {"<absent>"} when the key is missing.
void DumpKey(HKEY key, const std::string& prefix, Rows& rows)
{
    // Room for the longest value name the registry allows, 16383 characters and a null. With the
    // data buffer this takes about 36 KB of stack for each level of recursion, which suits the
    // shallow keys of these tests.
    wchar_t name[16384];
    BYTE data[4096];
    for (DWORD index = 0;; ++index) {
        // Both lengths are room on the way in and the length found on the way out, so they start
        // afresh for each value.
        DWORD nameLength = 16384, type = 0, size = sizeof(data);
        if (RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
            break;
        rows.push_back(prefix + "|" + WideToUtf8(std::wstring(name, nameLength)) + "|" + std::to_string(type) + "|"
                       + Hex(Bytes(data, data + size)));
    }
    for (DWORD index = 0;; ++index) {
        DWORD nameLength = 16384;
        if (RegEnumKeyExW(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // The backslash at the end tells a key from a value: below App, the key Sub gives
        // "App\Sub\" and its value V gives "App\Sub\|V|...". Values of the starting key have
        // nothing before the first bar.
        const std::string child = prefix + WideToUtf8(std::wstring(name, nameLength)) + "\\";
        rows.push_back(child);
        HKEY opened = nullptr;
        // A subkey that cannot be opened is still listed by its name, just without its content.
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &opened) == ERROR_SUCCESS) {
            DumpKey(opened, child, rows);
            RegCloseKey(opened);
        }
    }
}

// Lets a test write its expected rows in an order that reads well and compare them with
// KeyContent, which sorts.
Rows Sorted(Rows rows)
{
    std::sort(rows.begin(), rows.end());
    return rows;
}

// An existing but empty key gives no rows, while a missing one gives "<absent>", so a test can
// tell a key that was emptied from one that was removed.
Rows KeyContent(const std::wstring& key)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return {"<absent>"};
    Rows rows;
    DumpKey(opened, "", rows);
    RegCloseKey(opened);
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Each test writes below a key of its own, removed afterwards.
class RegistryTest : public StdCommandsTest {
protected:
    void SetUp() override
    {
        key = std::wstring(kTestsKey) + L"\\" + TestUniqueName();
        HKEY opened = nullptr;
        // Another test removing the empty parent at that moment makes the creation fail once.
        LSTATUS status = ERROR_KEY_DELETED;
        // The status starts as a failure so that the first attempt is made; after three failed
        // attempts the ASSERT below ends the setup.
        for (int attempt = 0; attempt < 3 && status != ERROR_SUCCESS; ++attempt)
            status = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &opened,
                                     nullptr);
        ASSERT_EQ(status, ERROR_SUCCESS);
        RegCloseKey(opened);
        properties.SetProperty(L"INSTALLDIR", L"C:\\Inst");
    }
    void TearDown() override
    {
        // The test's own key must go first, because RegDeleteKeyW refuses a key that still has
        // subkeys.
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, kTestsKey);  // only when no other test uses it
    }

    // The subkey is appended as it stands, so it starts with a backslash, or is empty for the
    // test's own key.
    std::unique_ptr<TEVCommand> Write(const std::wstring& subkey, const std::wstring& name, const std::wstring& type,
                                      const std::wstring& value)
    {
        return One(kRegistryWrite, {L"HKCU", key + subkey, name, type, value});
    }

    // Quotes a text the way the undo rows do, doubling each apostrophe: App's becomes 'App''s'.
    std::string Sql(const std::wstring& text) const
    {
        std::string quoted = "'";
        for (const char c : WideToUtf8(text)) {
            quoted += c;
            if (c == '\'')
                quoted += '\'';
        }
        return quoted + "'";
    }

    std::wstring key;
};

// ---- RegistryWrite -------------------------------------------------------

struct WriteCase {
    const char* name;
    const wchar_t* type;
    const wchar_t* value;
    DWORD storedType;
    // The exact bytes expected, terminators included, since the comparison is on the raw data and
    // not on a converted text.
    Bytes stored;
};

void PrintTo(const WriteCase& test, std::ostream* out)
{
    *out << test.name;
}

class RegistryWriteTest : public RegistryTest, public testing::WithParamInterface<WriteCase> {};

// Neither App nor Sub exists beforehand, so the write has to create both. After the rollback the
// test's own key is still there but empty, which shows that the command removes the keys it made
// and stops at the one it found.
TEST_P(RegistryWriteTest, WritesTheTypeAndRollbackRemovesValueAndCreatedKeys)
{
    const WriteCase& test = GetParam();
    auto command = Write(L"\\App\\Sub", L"Value", test.type, test.value);
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    const std::string value = "App\\Sub\\|Value|" + std::to_string(test.storedType) + "|" + Hex(test.stored);
    EXPECT_EQ(KeyContent(key), Sorted({"App\\", "App\\Sub\\", value}));

    ASSERT_TRUE(command->Rollback()) << log.Dump();
    EXPECT_EQ(KeyContent(key), Rows{});
}

// Numbers are stored with the lowest byte first, so 0x10 becomes 10 00 00 00, and 4294967295 is
// the largest that fits 32 bits. In a multi-string an empty piece would end the list early, so it
// is dropped: a, C:\Inst and c with their nulls take 2 + 8 + 2 characters, and the closing null
// makes 13. The length is given because the literal holds nulls itself.
INSTANTIATE_TEST_SUITE_P(
    Types, RegistryWriteTest,
    testing::Values(
        WriteCase{"Sz", L"REG_SZ", L"[INSTALLDIR]\\bin", REG_SZ, StringBytes(std::wstring(L"C:\\Inst\\bin") + L'\0')},
        WriteCase{"ExpandSzKeepsItsVariables", L"REG_EXPAND_SZ", L"%SystemRoot%\\x", REG_EXPAND_SZ,
                  StringBytes(std::wstring(L"%SystemRoot%\\x") + L'\0')},
        WriteCase{"DwordHex", L"REG_DWORD", L"0x10", REG_DWORD, Bytes{0x10, 0, 0, 0}},
        WriteCase{"DwordLargest", L"reg_dword", L"4294967295", REG_DWORD, Bytes{0xff, 0xff, 0xff, 0xff}},
        WriteCase{"Qword", L"REG_QWORD", L"0x1122334455667788", REG_QWORD,
                  Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        WriteCase{"MultiSzDropsEmptyStrings", L"REG_MULTI_SZ", L"a[~][INSTALLDIR][~][~]c", REG_MULTI_SZ,
                  StringBytes(std::wstring(L"a\0C:\\Inst\0c\0\0", 13))},
        WriteCase{"MultiSzEmpty", L"REG_MULTI_SZ", L"", REG_MULTI_SZ, StringBytes(std::wstring(1, L'\0'))},
        WriteCase{"Binary", L"REG_BINARY", L"00ff10Ab", REG_BINARY, Bytes{0x00, 0xff, 0x10, 0xab}},
        WriteCase{"BinaryEmpty", L"REG_BINARY", L"", REG_BINARY, Bytes{}}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });


// Another program puts something below a key the write made (a parent such
// as ...\\Uninstall is shared by every product) before the rollback: that,
// and the key holding it, stay; the write's own value goes.
TEST_F(RegistryTest, RollbackLeavesAKeyItMadeThatAnotherProgramUsesMeanwhile)
{
    const Bytes theirs{7, 0, 0, 0};
    // The first round puts a foreign subkey below App, the second, marked by an empty text, a
    // foreign value into App itself. Either must be enough to keep App.
    for (const wchar_t* foreign : {L"\\App\\Theirs", L""}) {
        SCOPED_TRACE(foreign[0] == 0 ? "a value" : "a subkey");
        auto command = Write(L"\\App\\Sub", L"Value", L"REG_SZ", L"x");
        ASSERT_TRUE(command);
        ASSERT_TRUE(command->Perform()) << log.Dump();
        if (foreign[0] != 0)
            WriteValue(HKEY_CURRENT_USER, key + foreign, L"", REG_DWORD, theirs);
        else
            WriteValue(HKEY_CURRENT_USER, key + L"\\App", L"Theirs", REG_DWORD, theirs);
        // Sub is missing from both lists: nobody else used it, so it goes although its parent
        // stays.
        const Rows kept = foreign[0] != 0 ? Rows{"App\\", "App\\Theirs\\", "App\\Theirs\\||4|07000000"}
                                          : Rows{"App\\", "App\\|Theirs|4|07000000"};

        ASSERT_TRUE(command->Rollback()) << log.Dump();
        EXPECT_EQ(KeyContent(key), kept);
        // Without this App would already exist in the second round, the write would not have
        // created it, and its rollback would have no reason to remove it.
        RegDeleteTreeW(HKEY_CURRENT_USER, (key + L"\\App").c_str());
    }
}

class RegistryWriteRowsTest : public RegistryTest {};

TEST_F(RegistryWriteRowsTest, UndoRowsNameTheValueThenTheKeysItCreatedDeepestFirst)
{
    // The apostrophe in the key's name checks that the undo rows double it.
    auto command = Write(L"\\App's\\Sub", L"Value", L"REG_SZ", L"x");
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    // The order matters when the rows are run: the value goes first, then Sub, then App, so each
    // key is empty by the time its turn comes. The test's key has no row because the write did not
    // create it.
    EXPECT_EQ(UndoRows(*command),
              (Rows{"RegistryDeleteV2|'HKCU'," + Sql(key + L"\\App's\\Sub") + ",'Value','4'",
                    "RegistryDeleteV2|'HKCU'," + Sql(key + L"\\App's\\Sub") + ",'','4'",
                    "RegistryDeleteV2|'HKCU'," + Sql(key + L"\\App's") + ",'','4'"}));
    ASSERT_TRUE(command->Rollback()) << log.Dump();
}

TEST_F(RegistryWriteRowsTest, TheDefaultValueOfAnExistingKeyHasOneRowThatSparesTheKey)
{
    auto command = Write(L"", L"", L"REG_SZ", L"x");
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    // An empty name can mean the default value or the key itself, so the flag has to tell them
    // apart: 6 here, where the value alone may go, against 4 in the rows for created keys.
    EXPECT_EQ(UndoRows(*command), (Rows{"RegistryDeleteV2|'HKCU'," + Sql(key) + ",'','6'"}));
    ASSERT_TRUE(command->Rollback()) << log.Dump();
    EXPECT_EQ(KeyContent(key), Rows{});
}

TEST_F(RegistryWriteRowsTest, RollbackOfAnOverwriteRestoresTheOldTypeAndData)
{
    // Neither old value is REG_SZ, so the rollback must bring back the type along with the bytes,
    // for a named value and for the default one.
    WriteValue(HKEY_CURRENT_USER, key, L"Value", REG_BINARY, Bytes{0, 1, 2, 0xfe});
    WriteValue(HKEY_CURRENT_USER, key, L"", REG_DWORD, Bytes{7, 0, 0, 0});
    const Rows before = KeyContent(key);
    for (const wchar_t* name : {L"Value", L""}) {
        auto command = Write(L"", name, L"REG_SZ", L"replaced");
        ASSERT_TRUE(command);
        ASSERT_TRUE(command->Perform()) << log.Dump();
        // Makes sure that the write changed something; otherwise the comparison after the rollback
        // would pass for a command that does nothing.
        EXPECT_NE(KeyContent(key), before);
        ASSERT_TRUE(command->Rollback()) << log.Dump();
        EXPECT_EQ(KeyContent(key), before);
    }
}

TEST_F(RegistryWriteRowsTest, ValuesThatDoNotFitTheTypeAreRefused)
{
    // The values lie just past what is allowed: 4294967296 is one more than 32 bits hold, "0x" has
    // no digits, "abc" has half a byte left over, and a blank between bytes is not skipped.
    // REG_NONE is refused for its type, whatever the value.
    const struct {
        const wchar_t* type;
        const wchar_t* value;
    } cases[] = {
        {L"REG_DWORD", L"12x"},  {L"REG_DWORD", L"4294967296"}, {L"REG_DWORD", L""},     {L"REG_DWORD", L"-1"},
        {L"REG_QWORD", L"0x"},   {L"REG_BINARY", L"abc"},       {L"REG_BINARY", L"zz"}, {L"REG_BINARY", L"0a 0b"},
        {L"REG_NONE", L"1"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(WideToUtf8(std::wstring(test.type) + L" " + test.value));
        // The log is shared by the rounds of the loop, so it is emptied to make the count of 1
        // hold for this case alone.
        log.messages.clear();
        StepObjects step = Make(kRegistryWrite, {L"HKCU", key, L"Value", test.type, test.value});
        EXPECT_EQ(step.status, kStatusBadArguments);
        EXPECT_TRUE(step.commands.empty());
        EXPECT_EQ(log.CountCode(code::kArguments), 1) << log.Dump();
    }
    EXPECT_EQ(KeyContent(key), Rows{});
}

TEST_F(RegistryWriteRowsTest, AKeyThatRefusesWritingFailsTheWriteAndLeavesNothing)
{
    // Everyone may read the key and delete it, nothing else.
    const std::wstring locked = key + L"\\Locked";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // P shuts out the rights that the parent key would pass down, which would otherwise let the
    // test's user write. The right to delete stays, so that TearDown can remove the key.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KRSD;;;WD)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    HKEY opened = nullptr;
    const LSTATUS created = RegCreateKeyExW(HKEY_CURRENT_USER, locked.c_str(), 0, nullptr, 0, KEY_READ, &attributes,
                                            &opened, nullptr);
    // Freed after the creation, which reads it through the attributes, and before the ASSERT,
    // which may leave the test.
    LocalFree(descriptor);
    ASSERT_EQ(created, ERROR_SUCCESS);
    RegCloseKey(opened);
    HKEY probe = nullptr;
    // Being allowed to open the key for writing means that the access list has no effect here, and
    // the failures expected below would not come.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, locked.c_str(), 0, KEY_SET_VALUE, &probe) == ERROR_SUCCESS) {
        RegCloseKey(probe);
        GTEST_SKIP() << "this registry does not enforce the access list of a key";
    }

    // The first path fails at setting a value in the locked key, the second already at creating
    // New below it. Neither may leave a key behind.
    for (const wchar_t* subkey : {L"\\Locked", L"\\Locked\\New\\Deeper"}) {
        SCOPED_TRACE(WideToUtf8(subkey));
        auto command = Write(subkey, L"Value", L"REG_SZ", L"x");
        ASSERT_TRUE(command);
        log.messages.clear();
        EXPECT_FALSE(command->Perform());
        EXPECT_EQ(log.CountCode(code::kRegistry), 1) << log.Dump();
        EXPECT_EQ(KeyContent(key), Rows{"Locked\\"});
    }
}

// ---- RegistryDeleteV2 ----------------------------------------------------

enum KeyContents { kNothing, kValues, kValuesAndSubkeys };

struct DeleteCase {
    const char* name;
    KeyContents contents;
    const wchar_t* valueName;
    uint32_t flag;
    bool succeeds;
    // Used for the cases that succeed; a case that fails is compared with the state before it
    // instead, so its list stays empty.
    Rows after;  // of the test's key
};

void PrintTo(const DeleteCase& test, std::ostream* out)
{
    *out << test.name;
}

class RegistryDeleteTest : public RegistryTest, public testing::WithParamInterface<DeleteCase> {};

// The rows need not be in order, as the test sorts them before it compares. Type 1 is text, 4 a
// 32-bit number, 3 raw bytes and, below, 11 a 64-bit number.
const Rows kValuesOnly{"K\\", "K\\|One|1|6f006e0065000000", "K\\||4|07000000", "K\\|Raw|3|00ff"};
const Rows kWithSubkeys{"K\\",          "K\\S\\",          "K\\S\\T\\", "K\\S\\T\\|Deep|11|0100000000000000",
                        "K\\S\\|W|4|2a000000", "K\\|One|1|6f006e0065000000", "K\\||4|07000000", "K\\|Raw|3|00ff"};

TEST_P(RegistryDeleteTest, DeletesAsTheFlagSaysAndRollbackRestoresEveryValue)
{
    const DeleteCase& test = GetParam();
    const std::wstring k = key + L"\\K";
    if (test.contents == kNothing) {
        // Writing a value creates the key and deleting it again leaves the key empty, which is the
        // state wanted here.
        WriteValue(HKEY_CURRENT_USER, k, L"Gone", REG_SZ, {});
        RegDeleteKeyValueW(HKEY_CURRENT_USER, k.c_str(), L"Gone");
    } else {
        // Text, raw bytes and a number in the default value, so that a rollback restoring just one
        // kind of data would show.
        WriteValue(HKEY_CURRENT_USER, k, L"One", REG_SZ, StringBytes(std::wstring(L"one") + L'\0'));
        WriteValue(HKEY_CURRENT_USER, k, L"Raw", REG_BINARY, Bytes{0x00, 0xff});
        WriteValue(HKEY_CURRENT_USER, k, L"", REG_DWORD, Bytes{7, 0, 0, 0});
    }
    if (test.contents == kValuesAndSubkeys) {
        WriteValue(HKEY_CURRENT_USER, k + L"\\S", L"W", REG_DWORD, Bytes{42, 0, 0, 0});
        WriteValue(HKEY_CURRENT_USER, k + L"\\S\\T", L"Deep", REG_QWORD, Bytes{1, 0, 0, 0, 0, 0, 0, 0});
    }
    const Rows before = KeyContent(key);

    auto command = One(kRegistryDeleteV2, {L"HKCU", k, test.valueName, std::to_wstring(test.flag)});
    ASSERT_TRUE(command);
    EXPECT_EQ(command->Perform(), test.succeeds) << log.Dump();
    EXPECT_EQ(log.CountCode(code::kRegistry), test.succeeds ? 0 : 1) << log.Dump();
    // A delete that fails must have changed nothing, so there is no half-emptied key to repair;
    // that is why the rollback below is for successful cases only.
    EXPECT_EQ(KeyContent(key), test.succeeds ? Sorted(test.after) : before);
    if (test.succeeds) {
        EXPECT_TRUE(command->Rollback()) << log.Dump();
    }
    EXPECT_EQ(KeyContent(key), before);
}

// With an empty name the key itself is meant, unless the flag for the default value is set. A key
// with subkeys then makes the delete fail, unless the flag for subkeys is set. The flag for an own
// row turns a key still in use into a success that leaves it alone, but together with the subkeys
// flag the whole key goes. An empty list means that K is gone.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryDeleteTest,
    testing::Values(
        DeleteCase{"Value", kValues, L"One", 0, true, {"K\\", "K\\||4|07000000", "K\\|Raw|3|00ff"}},
        DeleteCase{"MissingValue", kValues, L"Never", 0, true, kValuesOnly},
        DeleteCase{"DefaultValue", kValues, L"", kRegistryDeleteDefaultValue, true,
                   {"K\\", "K\\|One|1|6f006e0065000000", "K\\|Raw|3|00ff"}},
        DeleteCase{"KeyWithValues", kValues, L"", 0, true, {}},
        DeleteCase{"KeyWithSubkeysFails", kValuesAndSubkeys, L"", 0, false, {}},
        DeleteCase{"KeyWithSubkeys", kValuesAndSubkeys, L"", kRegistryDeleteSubkeys, true, {}},
        DeleteCase{"OwnRowLeavesAKeyThatHoldsValues", kValues, L"", kRegistryDeleteOwnRow, true, kValuesOnly},
        DeleteCase{"OwnRowLeavesAKeyThatHoldsSubkeys", kValuesAndSubkeys, L"", kRegistryDeleteOwnRow, true,
                   kWithSubkeys},
        DeleteCase{"OwnRowEmptyKey", kNothing, L"", kRegistryDeleteOwnRow, true, {}},
        DeleteCase{"OwnRowWithSubkeys", kValuesAndSubkeys, L"", kRegistryDeleteOwnRow | kRegistryDeleteSubkeys,
                   true, {}}),
    [](const testing::TestParamInfo<DeleteCase>& info) { return info.param.name; });

class RegistryDeleteCornerTest : public RegistryTest {};

// A delete whose key is missing has reached its goal already, with or without a value name. Its
// rollback must succeed too and must not create the key.
TEST_F(RegistryDeleteCornerTest, AMissingKeyIsNothingToDo)
{
    for (const wchar_t* name : {L"", L"Value"}) {
        auto command = One(kRegistryDeleteV2, {L"HKCU", key + L"\\Never", name, L"1"});
        ASSERT_TRUE(command);
        EXPECT_TRUE(command->Perform()) << log.Dump();
        EXPECT_TRUE(command->Rollback()) << log.Dump();
        EXPECT_EQ(KeyContent(key + L"\\Never"), Rows{"<absent>"});
    }
}

// The rows a write leaves for the uninstall, run as an uninstall runs them,
// remove exactly what the write created.
TEST_F(RegistryDeleteCornerTest, TheUndoRowsOfAWriteRemoveWhatItCreated)
{
    auto write = Write(L"\\App\\Sub", L"Value", L"REG_SZ", L"x");
    ASSERT_TRUE(write);
    ASSERT_TRUE(write->Perform()) << log.Dump();
    ASSERT_TRUE(write->Commit());
    const Rows rows = UndoRows(*write);
    ASSERT_EQ(rows.size(), 3u);
    // Written out by hand in the order of the undo rows. The loop compares each with the text of
    // its row before it runs it, so the arguments performed are the ones the write really left.
    const std::vector<std::vector<std::wstring>> arguments = {
        {L"HKCU", key + L"\\App\\Sub", L"Value", L"4"},
        {L"HKCU", key + L"\\App\\Sub", L"", L"4"},
        {L"HKCU", key + L"\\App", L"", L"4"},
    };
    for (size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(rows[i], "RegistryDeleteV2|'HKCU'," + Sql(arguments[i][1]) + "," + Sql(arguments[i][2]) + ",'4'");
        auto undo = One(kRegistryDeleteV2, arguments[i]);
        ASSERT_TRUE(undo);
        EXPECT_TRUE(undo->Perform()) << log.Dump();
        EXPECT_TRUE(undo->Commit());
    }
    // Empty and not "<absent>": the rows have removed the value, Sub and App, and spared the
    // test's key, which was there before the write.
    EXPECT_EQ(KeyContent(key), Rows{});
}

} // namespace
