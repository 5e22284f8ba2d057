/*
 * Turns a FuzzCase into line-based text and back, and applies lists of byte operations to a
 * buffer. FormatCase writes "key: value" lines and then the SQL as a block of its own; ParseCase
 * reads the same keys. Bytes are written in hex and names with their blanks escaped, so that a
 * blank can separate two fields. Order matters for assets: entry, extra and op lines belong to the
 * asset line before them, and extra to the latest entry.
 */
#include "fuzz_case.h"

#include <cstdlib>
#include <sstream>

namespace {

// Kind t has only an offset and kind a only bytes; other kinds have both, so x at offset 16 with
// the byte ff becomes "x 16 ff". ParseOp has to accept the same forms.
std::string FormatOp(const ByteOp& op)
{
    switch (op.kind) {
    case 't':
        return "t " + std::to_string(op.offset);
    case 'a':
        return "a " + ToHex(op.bytes);
    default:
        return std::string(1, op.kind) + " " + std::to_string(op.offset) + " " + ToHex(op.bytes);
    }
}

// Splits the text at blanks, and fields that are absent stay empty. On false, op may already be
// partly filled, so callers must not use it.
bool ParseOp(const std::string& text, ByteOp& op)
{
    std::istringstream in(text);
    std::string kind, first, second;
    in >> kind >> first >> second;
    if (kind.size() != 1)
        return false;
    op.kind = kind[0];
    // std::stoull throws if the text does not start with a number or the number is too large;
    // catching it turns a bad offset into an ordinary parse failure.
    try {
        switch (op.kind) {
        case 't':
            op.offset = std::stoull(first);
            return true;
        case 'a':
            return FromHex(first, op.bytes);
        case 'x':
        case 's':
            op.offset = std::stoull(first);
            return FromHex(second, op.bytes);
        default:
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
}

// Answers an empty text when nothing lies at or behind the position. For "what: " the value would
// start at 6, which is also the line's length.
std::string Field(const std::string& line, size_t at)
{
    return line.size() > at ? line.substr(at) : std::string();
}

} // namespace

// ParseCase compares the value of a content line with these same words, so the two must change
// together.
const char* ContentCheckName(ContentCheck check)
{
    switch (check) {
    case ContentCheck::Exact:
        return "exact";
    case ContentCheck::Contents:
        return "contents";
    default:
        return "none";
    }
}

// No bytes are written as "-", because an empty field would vanish between the blanks that
// separate fields. The loop uses unsigned char so that c >> 4 stays within 0 to 15.
std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex.empty() ? "-" : hex;
}

// Accepts digits in either letter case, and "-" or an empty text as no bytes. The text 4a gives 4
// * 16 + 10 = 74. An odd length or a foreign character answers false, and bytes then holds what
// was decoded before it.
bool FromHex(const std::string& hex, std::string& bytes)
{
    bytes.clear();
    if (hex == "-")
        return true;
    if (hex.size() % 2)
        return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

// Escapes the backslash, the blank, control characters and 7f, so the result contains neither
// blanks nor line breaks: "a b" becomes a\x20b. Bytes from 80 upwards, and so UTF-8 text, pass
// unchanged.
std::string Escape(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string escaped;
    for (unsigned char c : text) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c <= ' ' || c == 0x7f) {
            escaped += "\\x";
            escaped += digits[c >> 4];
            escaped += digits[c & 15];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

// Reverses Escape. A backslash that begins neither a doubled backslash nor \x with two hex digits
// is kept as an ordinary character.
std::string Unescape(const std::string& text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            plain += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            std::string byte;
            if (FromHex(text.substr(i + 2, 2), byte)) {
                plain += byte;
                // Together with the loop's own step this passes the four characters of an escape
                // such as \x20.
                i += 3;
            } else {
                plain += text[i];
            }
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// Applies the operations in order, each to the result of the one before, so an offset behind a
// truncation or an addition refers to the changed bytes.
void ApplyByteOps(std::string& bytes, const std::vector<ByteOp>& ops)
{
    for (const ByteOp& op : ops) {
        switch (op.kind) {
        case 't':
            // An offset at or past the end changes nothing; truncation can only shorten, and
            // resize never adds zeros.
            if (op.offset < bytes.size())
                bytes.resize(static_cast<size_t>(op.offset));
            break;
        case 'a':
            bytes += op.bytes;
            break;
        default:
            // Kind x flips bits and the others overwrite, without making the buffer longer: four
            // bytes at offset 6 of an 8-byte buffer change only the last two.
            for (size_t i = 0; i < op.bytes.size() && op.offset + i < bytes.size(); ++i) {
                char& target = bytes[static_cast<size_t>(op.offset + i)];
                target = op.kind == 'x' ? static_cast<char>(target ^ op.bytes[i]) : op.bytes[i];
            }
        }
    }
}

// Leaves out optional items that are empty or not set. ParseCase starts from a fresh FuzzCase, so
// an absent line leaves the member's default.
std::string FormatCase(const FuzzCase& c)
{
    std::string text;
    if (!c.what.empty())
        text += "what: " + c.what + "\n";
    if (!c.invariant.empty())
        text += "invariant: " + c.invariant + "\n";
    if (!c.mend.empty())
        text += "mend: " + c.mend + "\n";
    text += "seed: " + c.seed + "\nmutation: " + c.mutation + "\ncontent: " + ContentCheckName(c.content) + "\n";
    text += "code: " + Escape(c.code) + "\n";
    if (c.cancelAfter >= 0)
        text += "cancel-after: " + std::to_string(c.cancelAfter) + "\n";
    if (c.strictFinish)
        text += "strict-finish: yes\n";
    for (const auto& [name, value] : c.properties)
        text += "property: " + Escape(name) + "=" + Escape(value) + "\n";
    for (const ByteOp& op : c.dbOps)
        text += "db: " + FormatOp(op) + "\n";
    for (const AssetSpec& asset : c.assets) {
        // The flags come behind the last blank of the line, which is where ParseCase splits it.
        text += "asset: " + Escape(asset.file) + " " + std::to_string(asset.flags) + "\n";
        for (const ZipEntrySpec& entry : asset.entries) {
            text += "entry: " + Escape(entry.name) + " " + ToHex(entry.content) + "\n";
            // One line carries both fields, so an empty one is written as "-" to keep the other in
            // its place.
            if (!entry.extraLocal.empty() || !entry.extraCentral.empty())
                text += "extra: " + ToHex(entry.extraLocal) + " " + ToHex(entry.extraCentral) + "\n";
        }
        for (const ByteOp& op : asset.ops)
            text += "op: " + FormatOp(op) + "\n";
    }
    // The SQL is written as it is, without escapes. It gets a final line break if it lacks one,
    // because end-sql is recognized only as a whole line.
    text += "sql:\n" + c.sql;
    if (!c.sql.empty() && c.sql.back() != '\n')
        text += "\n";
    text += "end-sql\n";
    return text;
}

// Stops at the first bad line, answers false and names the line in error; c then holds the items
// read so far. If a key with a single value is repeated, the last one counts, while properties,
// operations, assets and entries add up.
bool ParseCase(const std::string& text, FuzzCase& c, std::string& error)
{
    c = FuzzCase{};
    std::istringstream in(text);
    std::string line;
    bool inSql = false, sawSql = false;
    int number = 0;
    // Always returns false, so a caller can report and leave in one statement.
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        // std::getline takes off only the \n, so text with Windows line ends would keep a \r in
        // each value.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Comes before the test for empty lines and # comments, so that both survive inside the
        // SQL.
        if (inSql) {
            if (line == "end-sql")
                inSql = false;
            else
                c.sql += line + "\n";
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        const size_t colon = line.find(": ");
        // "sql:" has no blank behind its colon, so the search for ": " misses it and it is matched
        // by itself. Any other line without ": " becomes a key with an empty value.
        const std::string key = line == "sql:" ? "sql" : line.substr(0, colon);
        const std::string value = colon == std::string::npos ? std::string() : Field(line, colon + 2);
        if (key == "sql") {
            inSql = sawSql = true;
        } else if (key == "what") {
            c.what = value;
        } else if (key == "invariant") {
            c.invariant = value;
        } else if (key == "mend") {
            c.mend = value;
        } else if (key == "seed") {
            c.seed = value;
        } else if (key == "mutation") {
            c.mutation = value;
        } else if (key == "content") {
            if (value == "exact")
                c.content = ContentCheck::Exact;
            else if (value == "contents")
                c.content = ContentCheck::Contents;
            else if (value == "none")
                c.content = ContentCheck::None;
            else
                return fail("unknown content check " + value);
        } else if (key == "code") {
            c.code = Unescape(value);
        } else if (key == "cancel-after") {
            c.cancelAfter = std::atoi(value.c_str());
        } else if (key == "strict-finish") {
            c.strictFinish = value == "yes";
        } else if (key == "property") {
            const size_t equals = value.find('=');
            if (equals == std::string::npos)
                return fail("property without '='");
            // The first = ends the name and later ones belong to the value, so a=b=c gives a and
            // b=c. The split comes before unescaping, so an = produced by an escape does not
            // count.
            c.properties.emplace_back(Unescape(value.substr(0, equals)), Unescape(value.substr(equals + 1)));
        } else if (key == "db") {
            ByteOp op;
            if (!ParseOp(value, op))
                return fail("bad byte operation");
            c.dbOps.push_back(op);
        } else if (key == "asset") {
            const size_t blank = value.rfind(' ');
            if (blank == std::string::npos)
                return fail("asset needs a file and flags");
            c.assets.push_back({Unescape(value.substr(0, blank)), std::atoi(value.c_str() + blank + 1), {}, {}});
        } else if (key == "entry" || key == "extra" || key == "op") {
            if (c.assets.empty())
                return fail(key + " before any asset");
            // A reference into the list, so the changes below reach the stored asset.
            AssetSpec& asset = c.assets.back();
            const size_t blank = value.rfind(' ');
            if (key == "op") {
                ByteOp op;
                if (!ParseOp(value, op))
                    return fail("bad byte operation");
                asset.ops.push_back(op);
            } else if (blank == std::string::npos) {
                return fail(key + " needs two fields");
            } else if (key == "entry") {
                // The last blank divides name and content: "x.txt 4142" gives the name x.txt and
                // the two bytes AB.
                ZipEntrySpec entry;
                entry.name = Unescape(value.substr(0, blank));
                if (!FromHex(value.substr(blank + 1), entry.content))
                    return fail("bad entry bytes");
                asset.entries.push_back(entry);
            } else {
                if (asset.entries.empty())
                    return fail("extra before any entry");
                if (!FromHex(value.substr(0, blank), asset.entries.back().extraLocal)
                    || !FromHex(value.substr(blank + 1), asset.entries.back().extraCentral))
                    return fail("bad extra bytes");
            }
        } else {
            return fail("unknown item " + key);
        }
    }
    // Refuses text without an SQL block and text that breaks off before end-sql, so a file cut
    // short inside the block is not taken for a complete case.
    if (!sawSql || inSql)
        return fail("no complete sql block");
    return true;
}
