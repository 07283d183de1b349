#include "transfer/receive_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "receive_fixture.h"

using namespace vestrel;
using namespace vestrel::transfer;
using namespace vestrel::transfer::testing;

namespace {
std::span<const char> bytes(const std::string& s) {
    return {s.data(), s.size()};
}
}  // namespace

TEST(UniquePath, NumberedNamesFollowTheExtensionRule) {
    TempDir dir;
    auto at = [&](const char* name) { return (dir.Path() / name).string(); };
    struct Case {
        const char* name;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {"report.pdf", "report (1).pdf", "report (2).pdf"},
        {"archive.tar.gz", "archive.tar (1).gz", "archive.tar (2).gz"},
        {"README", "README (1)", "README (2)"},
        {".profile", " (1).profile", " (2).profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uniquePath(at(c.name)).value(), at(c.name));
        WriteFile(at(c.name), "x");
        EXPECT_EQ(uniquePath(at(c.name)).value(), at(c.first));
        WriteFile(at(c.first), "x");
        EXPECT_EQ(uniquePath(at(c.name)).value(), at(c.second));
    }
    // A dangling symbolic link is taken too: nothing is written through it.
    fs::create_symlink(dir.Path() / "nowhere", dir.Path() / "link.txt");
    EXPECT_EQ(uniquePath(at("link.txt")).value(), at("link (1).txt"));
}

// Below a plain file every lookup fails with "not a directory", so every name
// counts as taken; the search must still end, with an error.
TEST(UniquePath, SearchIsBoundedWhenNoNameCanBeFree) {
    TempDir dir;
    WriteFile(dir.Path() / "file", "x");
    auto start = Clock::now();
    auto r = uniquePath((dir.Path() / "file" / "a.txt").string());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("没有可用的文件名"), std::string::npos);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(ReceiveSession, EmptyFileCompletesWithItsOneChunk) {
    TempDir dir;
    auto s = newReceiveSession("t", (dir.Path() / "e.txt").string(), 0, 1).value();
    EXPECT_EQ(s->PartPath, (dir.Path() / "e.txt.part").string());
    EXPECT_TRUE(fs::exists(s->PartPath));
    EXPECT_FALSE(s->Verify());
    s->MarkChunkDone(0, 0, 0);
    EXPECT_TRUE(s->Complete());
    EXPECT_TRUE(s->Verify());
    EXPECT_EQ(s->Finalize().value(), (dir.Path() / "e.txt").string());
    EXPECT_FALSE(fs::exists(s->PartPath));
    EXPECT_EQ(ReadFile(dir.Path() / "e.txt"), "");
}

TEST(ReceiveSession, PartialFileIsSizedAndWrittenAtOffsets) {
    TempDir dir;
    auto s = newReceiveSession("t", (dir.Path() / "sub" / "f.bin").string(), 10, 2).value();
    EXPECT_EQ(fs::file_size(s->PartPath), 10u);
    ASSERT_TRUE(s->WriteChunk(6, bytes("6789")).has_value());
    ASSERT_TRUE(s->WriteChunk(0, bytes("012345")).has_value());
    s->MarkChunkDone(0, 1, 4);
    EXPECT_FALSE(s->Complete());
    EXPECT_FALSE(s->Verify());  // a chunk is missing
    s->MarkChunkDone(0, 1, 4);  // the same chunk again counts once
    EXPECT_FALSE(s->Complete());
    s->MarkChunkDone(0, 0, 6);
    EXPECT_EQ(s->Transferred(), 10);
    EXPECT_TRUE(s->Verify());
    // Only whole chunks of the wire's cutting are taken: here the one chunk of 10 bytes.
    EXPECT_TRUE(s->InRange(0, 10));
    EXPECT_FALSE(s->InRange(0, 6));
    EXPECT_FALSE(s->InRange(10, 0));
    EXPECT_FALSE(s->InRange(1, 10));
    EXPECT_FALSE(s->InRange(-1, 1));
    EXPECT_FALSE(s->InRange(0, -1));
    auto path = s->Finalize().value();
    EXPECT_EQ(ReadFile(path), "0123456789");
}

// The final name taken after the session was made: the file goes to the next
// free name and the newcomer is left alone.
TEST(ReceiveSession, FinalizeNeverOverwritesANameTakenMeanwhile) {
    TempDir dir;
    auto s = newReceiveSession("t", (dir.Path() / "a.txt").string(), 3, 1).value();
    ASSERT_TRUE(s->WriteChunk(0, bytes("new")).has_value());
    s->MarkChunkDone(0, 0, 3);
    WriteFile(dir.Path() / "a.txt", "someone else's");
    EXPECT_EQ(s->Finalize().value(), (dir.Path() / "a (1).txt").string());
    EXPECT_EQ(ReadFile(dir.Path() / "a.txt"), "someone else's");
    EXPECT_EQ(ReadFile(dir.Path() / "a (1).txt"), "new");
}

// Two sessions for one final path, made before either finishes, and a leftover
// partial file of an earlier run: each gets a partial file of its own, and the
// leftover is neither reused nor truncated.
TEST(ReceiveSession, SessionsForOneNameNeverSharePartialFiles) {
    TempDir dir;
    std::string want = (dir.Path() / "x.bin").string();
    WriteFile(dir.Path() / "x (2).bin.part", "leftover");
    auto a = newReceiveSession("a", want, 4, 1).value();
    auto b = newReceiveSession("b", want, 4, 1).value();
    auto c = newReceiveSession("c", want, 4, 1).value();
    EXPECT_EQ(a->FinalPath, want);
    EXPECT_EQ(b->FinalPath, (dir.Path() / "x (1).bin").string());
    EXPECT_EQ(c->FinalPath, (dir.Path() / "x (3).bin").string());
    EXPECT_EQ(ReadFile(dir.Path() / "x (2).bin.part"), "leftover");
    ASSERT_TRUE(a->WriteChunk(0, bytes("AAAA")).has_value());
    ASSERT_TRUE(b->WriteChunk(0, bytes("BBBB")).has_value());
    a->MarkChunkDone(0, 0, 4);
    b->MarkChunkDone(0, 0, 4);
    // b finishes first; a still gets its own name.
    EXPECT_EQ(ReadFile(b->Finalize().value()), "BBBB");
    EXPECT_EQ(ReadFile(a->Finalize().value()), "AAAA");
    c->Abort();
    EXPECT_FALSE(fs::exists(c->PartPath));
}

TEST(ReceiveSession, AbortDeletesThePartialFileAndStopsWrites) {
    TempDir dir;
    auto s = newReceiveSession("t", (dir.Path() / "a.txt").string(), 4, 1).value();
    s->Abort();
    EXPECT_FALSE(fs::exists(s->PartPath));
    EXPECT_FALSE(s->WriteChunk(0, bytes("late")).has_value());
    EXPECT_FALSE(s->Verify());
}

TEST(ReceiveSession, CreationFailureLeavesNothingBehind) {
    TempDir dir;
    WriteFile(dir.Path() / "plain", "x");
    EXPECT_FALSE(newReceiveSession("t", (dir.Path() / "plain" / "a.txt").string(), 1, 1));
    // A size the file system cannot hold: the new partial file is removed again.
    auto huge = newReceiveSession("t", (dir.Path() / "huge.bin").string(),
                                  std::numeric_limits<int64_t>::max(), 1);
    EXPECT_FALSE(huge.has_value());
    EXPECT_FALSE(fs::exists(dir.Path() / "huge.bin.part"));
}

TEST(ReceiveSession, CountingAndWaiting) {
    TempDir dir;
    auto s = newReceiveSession("t", (dir.Path() / "a").string(), 3 * 1048576, 3).value();
    // A chunk that arrives twice counts once, so a repeated chunk cannot stand in
    // for a missing one; completion fires once, at the total of distinct chunks.
    s->MarkChunkDone(0, 0, 1048576);
    s->MarkChunkDone(0, 0, 1048576);
    s->MarkChunkDone(0, 1, 1048576);
    EXPECT_FALSE(s->Complete());
    EXPECT_EQ(s->Transferred(), 2 * 1048576);
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    std::thread t([&] {
        std::this_thread::sleep_for(50ms);
        cancel.Cancel();
    });
    auto waited = s->WaitCompletion(stop);
    t.join();
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().Text(), "canceled");
    s->MarkChunkDone(0, 2, 1048576);
    EXPECT_TRUE(s->WaitCompletion(StopSignal()).has_value());
    s->MarkChunkDone(0, 2, 1048576);
    EXPECT_EQ(s->ChunksCompleted(), 3);
    s->Abort();
}

TEST(FolderReceiveSession, FilesBelowTheRootAndTheirIndexes) {
    TempDir dir;
    std::string root = (dir.Path() / "root").string();
    auto s = newFolderReceiveSession(
                 "f", {{"a/b.txt", 3, 1}, {"c.txt", 0, 1}, {"a/./d//e.txt", 2, 1}}, root)
                 .value();
    EXPECT_EQ(s->FinalPathOf(0), root + "/a/b.txt");
    EXPECT_EQ(s->FinalPathOf(2), root + "/a/d/e.txt");
    ASSERT_TRUE(s->WriteChunk(0, 0, bytes("bbb")).has_value());
    ASSERT_TRUE(s->WriteChunk(2, 0, bytes("ee")).has_value());
    auto bad = s->WriteChunk(3, 0, bytes("x"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "invalid file index 3");
    EXPECT_FALSE(s->WriteChunk(-1, 0, bytes("x")).has_value());
    EXPECT_FALSE(s->InRange(0, 1, 3));
    EXPECT_FALSE(s->InRange(0, 0, 2));
    EXPECT_TRUE(s->InRange(0, 0, 3));
    EXPECT_TRUE(s->InRange(1, 0, 0));
    for (int i = 0; i < 3; ++i) s->MarkChunkDone(i, 0, 1);
    EXPECT_TRUE(s->Complete());
    EXPECT_EQ(s->Finalize().value(), root + "/a");
    EXPECT_EQ((Tree(root)), (std::map<std::string, std::string>{
                                {"a/b.txt", "bbb"}, {"c.txt", ""}, {"a/d/e.txt", "ee"}}));
}

TEST(FolderReceiveSession, FailureOrAbortRemovesEveryPartialFile) {
    TempDir dir;
    std::string root = (dir.Path() / "root").string();
    WriteFile(dir.Path() / "root" / "blocker", "a file where a folder must go");
    auto failed = newFolderReceiveSession("f", {{"ok.txt", 1, 1}, {"blocker/x.txt", 1, 1}}, root);
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(AnyPartFile(root));

    auto s =
        newFolderReceiveSession("g", {{"one.txt", 5, 1}, {"two/three.txt", 5, 1}}, root).value();
    EXPECT_TRUE(AnyPartFile(root));
    s->abortAll();
    EXPECT_FALSE(AnyPartFile(root));
    EXPECT_FALSE(s->WriteChunk(0, 0, bytes("x")).has_value());
}

// Two entries of one request that name the same file do not share a partial file.
TEST(FolderReceiveSession, DuplicateEntriesGetTheirOwnFiles) {
    TempDir dir;
    std::string root = (dir.Path() / "r").string();
    auto s = newFolderReceiveSession("d", {{"a.txt", 1, 1}, {"./a.txt", 1, 1}}, root).value();
    ASSERT_TRUE(s->WriteChunk(0, 0, bytes("1")).has_value());
    ASSERT_TRUE(s->WriteChunk(1, 0, bytes("2")).has_value());
    s->MarkChunkDone(0, 0, 1);
    s->MarkChunkDone(1, 0, 1);
    ASSERT_TRUE(s->Finalize().has_value());
    EXPECT_EQ((Tree(root)),
              (std::map<std::string, std::string>{{"a.txt", "1"}, {"a (1).txt", "2"}}));
}
