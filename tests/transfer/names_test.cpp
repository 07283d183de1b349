/*
 * Tests the checks on names received from a peer: single file names, relative paths split into
 * components, agreement between a file size and its chunk count, and joining a folder with a name.
 */
#include "transfer/names.h"

#include <gtest/gtest.h>

using namespace vestrel::transfer;

TEST(Names, PlainFileNames) {
    for (const char* ok : {"a.txt", "report (1).pdf", ".profile", "名字.doc", "a..b", "..."})
        EXPECT_TRUE(IsPlainName(ok)) << ok;
    // Refused: empty and dot-only names, either slash, and control characters, including ASCII
    // ones, DEL and a two-byte UTF-8 C1 control.
    for (const char* bad : {"", ".", "..", "a/b", "/a", "a\\b", "a\x01", "tab\there", "del\x7f",
                            "nl\n", "c1\xc2\x85x"})
        EXPECT_FALSE(IsPlainName(bad)) << bad;
    // U+00C5 (C3 85) is a letter, not a control character.
    EXPECT_TRUE(IsPlainName("\xc3\x85ngstr\xc3\xb6m"));
}

TEST(Names, RelativePathsStayInsideTheFolder) {
    using V = std::vector<std::string>;
    EXPECT_EQ(SplitRelativePath("a/b/c.txt"), (V{"a", "b", "c.txt"}));
    // Empty and "." components are dropped; the remaining components are kept in order.
    EXPECT_EQ(SplitRelativePath("a//./b"), (V{"a", "b"}));
    // A backslash is not a separator when splitting, yet a leading backslash or ".." between
    // backslashes is refused below.
    EXPECT_EQ(SplitRelativePath("a\\b.txt"), (V{"a\\b.txt"}));  // a plain name here
    EXPECT_EQ(SplitRelativePath("x.."), (V{"x.."}));
    // An empty result means refusal: absolute paths, ".." anywhere, colons, paths that reduce to
    // nothing, and control characters.
    for (const char* bad : {"", "/etc/passwd", "\\x", "..", "../x", "a/../b", "a/..", "a\\..\\b",
                            "C:x", "a/b:c", ".", "./", "a/\x1b", "a\x7f"})
        EXPECT_TRUE(SplitRelativePath(bad).empty()) << bad;
}

TEST(Names, ChunkCountRule) {
    const int64_t mib = 1048576;
    // A file needs its size divided by 1 MiB, rounded up, with at least one chunk. So 0 bytes
    // needs 1 chunk and mib + 1 bytes needs 2.
    EXPECT_TRUE(ChunkCountMatches(0, 1));
    EXPECT_TRUE(ChunkCountMatches(1, 1));
    EXPECT_TRUE(ChunkCountMatches(mib, 1));
    EXPECT_TRUE(ChunkCountMatches(mib + 1, 2));
    EXPECT_FALSE(ChunkCountMatches(0, 0));
    EXPECT_FALSE(ChunkCountMatches(mib + 1, 1));
    EXPECT_FALSE(ChunkCountMatches(-1, 1));
    // No overflow near the largest size.
    const int64_t max = std::numeric_limits<int64_t>::max();
    // Rounding up as (size + mib - 1) / mib would overflow here. The maximum is not a multiple of
    // mib, so its count is max / mib + 1.
    EXPECT_TRUE(ChunkCountMatches(max, max / mib + 1));
    EXPECT_FALSE(ChunkCountMatches(max, 1));
}

TEST(Names, JoinName) {
    // Exactly one separator goes between folder and name. An empty folder gives the name alone.
    EXPECT_EQ(joinName("/save", "a.txt"), "/save/a.txt");
    EXPECT_EQ(joinName("/save/", "a.txt"), "/save/a.txt");
    EXPECT_EQ(joinName("", "a.txt"), "a.txt");
}
