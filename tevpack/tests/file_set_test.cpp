/*
 * Checks the glob matcher by itself and then the collection of files that applies such patterns to
 * a real folder. A table pins what stars, double stars and question marks match, and long runs of
 * stars guard the running time. CollectFiles then gets includes and excludes together and must
 * return both the chosen files and the patterns that touched nothing.
 */
#include "file_set.h"

#include "workspace.h"

namespace {

struct GlobCase {
    const char* pattern;
    const char* path;
    bool matches;
};

const GlobCase kGlobs[] = {
    {"**", "a.txt", true},
    {"**", "a/b/c.txt", true},
    {"bin/**", "bin/x.dll", true},
    {"bin/**", "bin/sub/x.dll", true},
    {"bin/**", "binary/x.dll", false},
    {"**/*.pdb", "x.pdb", true},
    {"**/*.pdb", "a/b/x.pdb", true},
    {"**/*.pdb", "a/b/x.pdbx", false},
    {"*.txt", "a/b.txt", false},
    {"a/*/c", "a/b/c", true},
    {"a/*/c", "a/b/b/c", false},
    {"a/**/c", "a/c", true},
    {"?.txt", "ab.txt", false},
    {"?.txt", "a.txt", true},
    {"*", "", false},
    {"Docs/*.TXT", "docs/a.txt", false},
    // A star gives back what a later part needs.
    {"*ab", "aab", true},
    {"a*b*c", "axxbyyc", true},
    {"a*b*c", "axxbyyb", false},
    {"*.*", "a.b.c", true},
    {"a**b", "ab", true},
    {"**/a/**/b", "x/a/y/a/b", true},
    {"**/a/**/b", "x/a/y/a/c", false},
};

// Patterns of many stars once took time exponential in their number: this
// one would not end.
TEST(GlobTest, ManyStarsMatchWithoutBacktrackingWithoutEnd)
{
    // Sixty stars can share out a hundred equal letters in a vast number of ways, and the missing
    // final b makes each way fail, so trying them one by one would not finish.
    std::string stars, starParts;
    for (int i = 0; i < 60; ++i) {
        stars += "*a";
        starParts += "**/a/";
    }
    const std::string many(100, 'a');
    std::string deep;
    for (int i = 0; i < 100; ++i)
        deep += "a/";
    EXPECT_FALSE(tevpack::GlobMatches(stars + "*b", many));
    EXPECT_TRUE(tevpack::GlobMatches(stars + "*", many));
    EXPECT_FALSE(tevpack::GlobMatches(starParts + "b", deep + "c"));
    EXPECT_TRUE(tevpack::GlobMatches(starParts + "**", deep + "c"));
}

TEST(GlobTest, MatchesPartsAsDocumented)
{
    for (const GlobCase& c : kGlobs)
        EXPECT_EQ(tevpack::GlobMatches(c.pattern, c.path), c.matches) << c.pattern << " on " << c.path;
}

class CollectFilesTest : public Workspace {};

TEST_F(CollectFilesTest, IncludesExcludesAndNamesPatternsThatMatchNothing)
{
    Write("tree/bin/a.dll", "");
    Write("tree/bin/a.pdb", "");
    Write("tree/bin/sub/b.dll", "");
    Write("tree/readme.txt", "");
    std::filesystem::create_directory_symlink(root / "tree/bin", root / "tree/linked");
    const auto result = tevpack::CollectFiles(root / "tree", {"bin/**", "*.txt", "!**/*.pdb", "lib/**", "!*.tmp"});
    EXPECT_EQ(result.files, (std::vector<std::string>{"bin/a.dll", "bin/sub/b.dll", "readme.txt"}));
    EXPECT_EQ(result.unmatched, (std::vector<std::string>{"lib/**", "!*.tmp"}));
}

} // namespace
