#pragma once

#include <set>
#include <string>
#include <vector>

namespace tevpack {

// A [NAME] token of a payload text: the engine closes a token at the first
// "]" after its "[", whatever lies between.
struct Token {
    size_t offset = 0;  // of the "["
    std::string name;
};

std::vector<Token> FindTokens(const std::string& text);

// Names the engine or the host gives a value during an operation, which a
// payload may use without declaring them.
const std::set<std::string>& EngineProperties();

// Tokens without a closing bracket are no tokens and pass.
// "[~]" separates the strings of a REG_MULTI_SZ value; it is no property.
bool IsKnownToken(const std::string& name, const std::set<std::string>& declared);

// The text with its tokens replaced from `values`, as the engine expands
// it: a replaced value is scanned again, unknown tokens stay, 32 passes.
std::string ExpandTokens(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

} // namespace tevpack
