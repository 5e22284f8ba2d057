#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One value of an undo row's value list.
struct ListedValue {
    enum Kind { Text, Integer, Null } kind = Null;
    std::string text;     // Text: the literal's bytes, quotes undoubled
    int64_t integer = 0;  // Integer
};

// Reads an undo row's value list when it is nothing but plain literals, so
// that the row can be written with bound values instead of as SQL text:
//
//   list    := blank* value blank* ( "," blank* value blank* )*
//   value   := text | integer | null
//   text    := "'" ( any byte but "'" or NUL | "''" )* "'"
//   integer := "-"? digit{1,18}          not followed by a letter, digit, "." or "_"
//   null    := "NULL" in any letter case, not followed by a letter, digit or "_"
//   blank   := " " | "\t" | "\n" | "\r" | "\f"
//
// Each of these means as a bound value exactly what it means as a literal.
// Anything else (an expression, a float, a blob, a comment, a NUL byte, an
// empty list) answers false and leaves the list to be written as SQL text.
bool ReadPlainValueList(const std::string& list, std::vector<ListedValue>& values);
