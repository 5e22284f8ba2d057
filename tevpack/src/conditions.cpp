#include "conditions.h"

#include <cctype>
#include <memory>
#include <string>

// Grammar of a condition:
//
//   expression := and ( "||" and )*
//   and        := unary ( "&&" unary )*
//   unary      := "!" unary | "(" expression ")" | comparison
//   comparison := operand ( "==" | "!=" | ">" | ">=" | "<" | "<=" ) operand
//   operand    := NAME | "text" | 'text'
//
// A NAME (a letter or "_", then letters, digits, "_" and ".") stands for the
// property's token [NAME]; a text is compared as written, its own [tokens]
// expanded. ">" and the others compare dotted versions.
//
// The engine evaluates a chain from the right: each join takes its left
// comparison and the whole rest. An && or || of comparisons and at most one
// group of the other operator fits, by putting the group last; negation is
// pushed down to the comparisons. Anything else is refused with its offset.

namespace tevpack {
namespace {

// A Compare node uses comparison; And and Or nodes use parts, which hold at least two entries,
// none of the same kind as the node itself. The braced initialisers below depend on the order of
// these members.
struct Node {
    enum Kind { Compare, And, Or } kind = Compare;
    Comparison comparison;
    std::vector<Node> parts;
    size_t offset = 0;
};

// Gives the logical complement, not the mirrored operator: the opposite of > is <=. Any operator
// not listed falls through to the last line, so a new one needs its own case.
std::string Inverse(const std::string& op)
{
    if (op == "==") return "!=";
    if (op == "!=") return "==";
    if (op == ">") return "<=";
    if (op == "<=") return ">";
    if (op == "<") return ">=";
    return "<";  // >=
}

class Parser {
public:
    explicit Parser(const std::string& text) : text(text) {}

    // Succeeds only if the whole text is consumed; in A == "1" B the error points at B. The result
    // pointer must be set first, since Fail and Operand write through it.
    bool Parse(Node& root, CompiledCondition& out)
    {
        result = &out;
        Skip();
        if (position == text.size())
            return Fail(position, "expected a comparison such as NAME == \"1\"");
        if (!Expression(root, false))
            return false;
        Skip();
        if (position != text.size())
            return Fail(position, "expected && or || or the end of the condition");
        return true;
    }

private:
    static constexpr int kDeepest = 100;
    const std::string& text;
    size_t position = 0;
    int depth = 0;
    CompiledCondition* result = nullptr;

    // Keeps the first error reported, and returns false so that callers can fail in one statement.
    bool Fail(size_t at, std::string message)
    {
        if (result->error.empty()) {
            result->errorOffset = at;
            result->error = std::move(message);
        }
        return false;
    }

    void Skip()
    {
        while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position])))
            ++position;
    }

    // On a mismatch only white space has been consumed, so callers can try one symbol after
    // another.
    bool Take(const char* symbol)
    {
        Skip();
        const size_t length = std::char_traits<char>::length(symbol);
        if (text.compare(position, length, symbol) != 0)
            return false;
        position += length;
        return true;
    }

    // Under negation && and || trade places (De Morgan).
    bool Expression(Node& node, bool negated)
    {
        // The symbol searched for stays the same under negation and only the kind of node changes:
        // !(A == "1" || B == "2") becomes an And of A != "1" and B != "2".
        return Joined(node, negated, "||", negated ? Node::And : Node::Or, &Parser::Conjunction);
    }
    bool Conjunction(Node& node, bool negated)
    {
        return Joined(node, negated, "&&", negated ? Node::Or : Node::And, &Parser::Unary);
    }

    bool Joined(Node& node, bool negated, const char* symbol, Node::Kind kind, bool (Parser::*part)(Node&, bool))
    {
        Skip();
        const size_t start = position;
        Node first;
        if (!(this->*part)(first, negated))
            return false;
        // A lone part is handed up unwrapped, so an And or Or node never has just one part.
        if (!Peek(symbol)) {
            node = std::move(first);
            return true;
        }
        node = Node{kind, {}, {}, start};
        Append(node, std::move(first));
        while (Take(symbol)) {
            Node next;
            if (!(this->*part)(next, negated))
                return false;
            Append(node, std::move(next));
        }
        return true;
    }

    bool Peek(const char* symbol)
    {
        Skip();
        return text.compare(position, std::char_traits<char>::length(symbol), symbol) == 0;
    }

    // Merges a part of the same kind into its parent: A && (B && C) becomes one And with three
    // parts, and those brackets do not count as a group in Chain.
    static void Append(Node& group, Node part)
    {
        if (part.kind == group.kind) {
            for (Node& inner : part.parts)
                group.parts.push_back(std::move(inner));
        } else {
            group.parts.push_back(std::move(part));
        }
    }

    bool Unary(Node& node, bool negated)
    {
        // Each bracket and ! goes one call deeper: a bound keeps a hostile
        // manifest from ending the program for want of stack.
        if (depth == kDeepest)
            return Fail(position, "the condition nests more than " + std::to_string(kDeepest)
                                      + " brackets and negations deep");
        ++depth;
        const bool parsed = UnaryAtDepth(node, negated);
        --depth;
        return parsed;
    }

    bool UnaryAtDepth(Node& node, bool negated)
    {
        Skip();
        if (Peek("!=")) {
            return Fail(position, "expected a comparison before !=");
        }
        if (Take("!"))
            return Unary(node, !negated);
        if (Take("(")) {
            const size_t open = position - 1;
            if (!Expression(node, negated))
                return false;
            if (!Take(")"))
                return Fail(position == text.size() ? open : position, "expected ) to close the ( here");
            node.offset = open;
            return true;
        }
        return ComparisonNode(node, negated);
    }

    // A bare name is turned into its token and recorded with its offset in names; a quoted text is
    // not recorded, even if it contains tokens.
    bool Operand(std::string& value)
    {
        Skip();
        const size_t start = position;
        if (position == text.size())
            return Fail(position, "expected a property name or a quoted text");
        const char c = text[position];
        if (c == '"' || c == '\'') {
            // There are no escapes: the text ends at the next quote of the same kind, so it can
            // hold only the other kind.
            const size_t close = text.find(c, position + 1);
            if (close == std::string::npos)
                return Fail(start, std::string("this text has no closing ") + c);
            value = text.substr(position + 1, close - position - 1);
            position = close + 1;
            return true;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            while (position < text.size()
                   && (std::isalnum(static_cast<unsigned char>(text[position])) || text[position] == '_'
                       || text[position] == '.'))
                ++position;
            const std::string name = text.substr(start, position - start);
            result->names.push_back({start, name});
            value = "[" + name + "]";
            return true;
        }
        if (std::isdigit(static_cast<unsigned char>(c)))
            return Fail(start, "write a number as a quoted text, for example \"10.0\"");
        return Fail(start, "expected a property name or a quoted text");
    }

    bool ComparisonNode(Node& node, bool negated)
    {
        Skip();
        node = Node{Node::Compare, {}, {}, position};
        if (!Operand(node.comparison.left))
            return false;
        Skip();
        // The two-character operators come first; otherwise >= would be taken as > and its = left
        // over for the right operand.
        static const char* const kOperators[] = {"==", "!=", ">=", "<=", ">", "<"};
        const size_t at = position;
        for (const char* op : kOperators) {
            if (Take(op)) {
                node.comparison.op = op;
                break;
            }
        }
        if (node.comparison.op.empty()) {
            if (Peek("="))
                return Fail(at, "a single = is no comparison: write ==");
            return Fail(at, "expected a comparison operator: == != > >= < <=");
        }
        if (!Operand(node.comparison.right))
            return false;
        if (negated)
            node.comparison.op = Inverse(node.comparison.op);
        return true;
    }
};

// Appends comparisons first and the single group last, then recurses into it. For (B == "2" || C
// == "3") && A == "1" the terms become A, B, C and the joins &&, ||, which read from the right
// give A && (B || C).
bool Chain(const Node& node, ConditionChain& chain, CompiledCondition& out)
{
    if (node.kind == Node::Compare) {
        chain.terms.push_back(node.comparison);
        return true;
    }
    const char* join = node.kind == Node::And ? "&&" : "||";
    const Node* group = nullptr;
    for (const Node& part : node.parts) {
        if (part.kind == Node::Compare) {
            // The first comparison of a nested group finds its join already added by the outer
            // level, so none is added here. This keeps joins one shorter than terms.
            if (!chain.terms.empty() && chain.joins.size() < chain.terms.size())
                chain.joins.push_back(join);
            chain.terms.push_back(part.comparison);
        } else if (group) {
            out.errorOffset = part.offset;
            out.error = std::string("a condition can hold only one bracketed group under each ") + join
                + "; write this step's condition with fewer groups or split the step";
            return false;
        } else {
            group = &part;
        }
    }
    if (!group)
        return true;
    // With at least two parts and at most one group, a comparison has already been added, so this
    // join has a left side.
    chain.joins.push_back(join);
    return Chain(*group, chain, out);
}

} // namespace

CompiledCondition CompileCondition(const std::string& text)
{
    CompiledCondition out;
    Node root;
    if (!Parser(text).Parse(root, out))
        return out;
    if (!Chain(root, out.chain, out))
        return out;
    out.ok = true;
    return out;
}

namespace {

// Reverses the parser's operand step: [NAME] goes back to NAME if the parser would accept it as a
// name, and anything else is quoted.
std::string Operand(const std::string& value)
{
    if (value.size() > 2 && value.front() == '[' && value.back() == ']') {
        const std::string name = value.substr(1, value.size() - 2);
        bool plain = std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_';
        for (char c : name)
            plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.');
        if (plain)
            return name;
    }
    // A parsed text never contains its own delimiter, so one of the two quotes fits.
    const char quote = value.find('"') == std::string::npos ? '"' : '\'';
    return quote + value + quote;
}

} // namespace

std::string DescribeChain(const ConditionChain& chain)
{
    std::string text;
    int open = 0;
    for (size_t i = 0; i < chain.terms.size(); ++i) {
        const Comparison& term = chain.terms[i];
        text += Operand(term.left) + " " + term.op + " " + Operand(term.right);
        if (i < chain.joins.size()) {
            text += " " + chain.joins[i] + " ";
            // A change of join marks the start of the nested group. Groups always run to the end
            // of the chain, so every bracket can be closed there: joins &&, || give A == "1" && (B
            // == "2" || C == "3").
            if (i + 1 < chain.joins.size() && chain.joins[i + 1] != chain.joins[i]) {
                text += "(";
                ++open;
            }
        }
    }
    return text + std::string(open, ')');
}

} // namespace tevpack
