#pragma once

#include <string>
#include <vector>

namespace tevpack {

// One row of the engine's Condition table: two texts (tokens expanded when
// the step runs) and a comparison.
struct Comparison {
    std::string left;
    std::string op;  // == != > >= < <=
    std::string right;
};

// What the Condition table can say: comparisons joined left to right, each
// join applying to everything after it, so t1 && t2 || t3 means
// t1 && (t2 || t3). joins[i] joins terms[i] to terms[i + 1].
struct ConditionChain {
    std::vector<Comparison> terms;
    std::vector<std::string> joins;  // && or ||
};

struct NameUse {
    size_t offset;
    std::string name;
};

struct CompiledCondition {
    bool ok = false;
    ConditionChain chain;
    std::vector<NameUse> names;  // the bare property names the expression compares
    size_t errorOffset = 0;
    std::string error;
};

// Compiles an expression with the usual precedence (! before && before ||,
// parentheses) into a chain; fails with the offset of the fault.
CompiledCondition CompileCondition(const std::string& text);

// The chain as an expression a person reads, with a bracket wherever the
// join changes; property tokens written as bare names.
std::string DescribeChain(const ConditionChain& chain);

} // namespace tevpack
