/*
 * Checks unzipFile against archives built on the spot with MakeZip, each test in its own TempDir.
 * A good archive must land under the target folder: names are normalised, backslashes become
 * separators, folders appear only for files and Unix execute bits are kept. One bad entry must
 * fail the whole call before any file is written. An existing symlink at a target path must be
 * replaced rather than written through, and a missing or non-ZIP file must give the open-failure
 * error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/update.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "update_test_util.h"

using namespace vestrel;
using namespace vestrel::desktop;
using vestrel::testing::LogCapture;
using vestrel::testing::MakeZip;
using vestrel::testing::ReadFile;
using vestrel::testing::TempDir;
using vestrel::testing::WriteFile;
using vestrel::testing::ZipEntry;
namespace fs = std::filesystem;

namespace {

// Counts regular files anywhere below dir; folders add nothing, so an empty folder left behind
// would not change the count.
size_t fileCount(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
    return n;
}

}  // namespace

TEST(UnzipFile, UnpacksFilesIntoTheirSubfolders) {
    TempDir dir;
    fs::path archive = dir / "a.zip";
    // The space in the folder name checks that the destination path is used as given.
    fs::path target = dir / "out dir";
    fs::create_directories(target);
    // Five file entries plus one directory entry: a backslash name, a name whose "." and ".."
    // parts still stay inside the folder, and one file with Unix mode 0755.
    MakeZip(archive, {
                         {"top.txt", "top"},
                         {"empty/", "", std::nullopt, true},
                         {"a/b/c.txt", "deep"},
                         {"win\\style.txt", "backslash"},
                         {"x/./y/../z.txt", "cleaned"},
                         {"bin/tool", "#!/bin/sh\n", S_IFREG | 0755},
                     });
    // The capture wraps only the unzip call, so every captured line comes from it.
    LogCapture log;
    auto st = unzipFile(archive, target);
    auto logLines = log.Get();
    ASSERT_TRUE(st) << st.error().Text();

    EXPECT_EQ(ReadFile(target / "top.txt"), "top");
    EXPECT_EQ(ReadFile(target / "a/b/c.txt"), "deep");
    EXPECT_EQ(ReadFile(target / "win/style.txt"), "backslash");
    EXPECT_EQ(ReadFile(target / "x/z.txt"), "cleaned");
    EXPECT_FALSE(fs::exists(target / "empty"));  // folders come only with their files
    struct stat st1 {
    }, st2{};
    ASSERT_EQ(stat((target / "bin/tool").c_str(), &st1), 0);
    ASSERT_EQ(stat((target / "top.txt").c_str(), &st2), 0);
    // 0100 is the owner execute bit; top.txt carries no Unix mode and must get none of the three
    // execute bits (0111).
    EXPECT_NE(st1.st_mode & 0100, 0u) << "execute bit of a Unix entry kept";
    EXPECT_EQ(st2.st_mode & 0111, 0u);
    // Five written files and no extra file for the "empty/" entry, which matches the five log
    // lines below, one per file.
    EXPECT_EQ(fileCount(target), 5u);

    ASSERT_EQ(logLines.size(), 5u);
    // A line must end with the entry name as stored and the full destination path; the suffix
    // match ignores whatever the logger puts before it.
    std::string want = "[update] 解压文件：a/b/c.txt → " + (target / "a/b/c.txt").string();
    EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                            [&](const std::string& l) { return l.ends_with(want); }),
              1);
}

TEST(UnzipFile, RefusesTheWholeArchiveForOneBadEntry) {
    struct Case {
        ZipEntry bad;
        std::string want;
    } cases[] = {
        {{"../evil.txt", "x"}, "非法的文件路径：../evil.txt"},
        {{"a/../../evil.txt", "x"}, "非法的文件路径：a/../../evil.txt"},
        {{"a\\..\\..\\evil.txt", "x"}, "非法的文件路径：a\\..\\..\\evil.txt"},
        {{"/etc/evil.txt", "x"}, "非法的文件路径：/etc/evil.txt"},
        {{"\\evil.txt", "x"}, "非法的文件路径：\\evil.txt"},
        {{"C:/evil.txt", "x"}, "非法的文件路径：C:/evil.txt"},
        {{"a/..", "x"}, "非法的文件路径：a/.."},
        {{"link", "../../etc/passwd", S_IFLNK | 0777}, "不支持符号链接：link"},
        {{"fifo", "", S_IFIFO | 0644}, "不支持的文件类型：fifo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad.Name);
        TempDir dir;
        fs::path target = dir / "out";
        fs::create_directories(target);
        // The good entry comes first, so finding zero files afterwards shows every entry is
        // checked before the first one is written.
        MakeZip(dir / "a.zip", {{"good/first.txt", "fine"}, c.bad});
        auto st = unzipFile(dir / "a.zip", target);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.want);
        EXPECT_EQ(fileCount(target), 0u) << "nothing may be written before the refusal";
        // evil.txt beside the target folder is where the ".." cases would land if they escaped.
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    }
}

TEST(UnzipFile, ReplacesALinkInsteadOfWritingThroughIt) {
    TempDir dir;
    fs::path target = dir / "out";
    fs::create_directories(target);
    WriteFile(dir / "outside.txt", "untouched");
    // target/a.txt points at a file outside the target folder; writing through the link would
    // overwrite outside.txt.
    fs::create_symlink(dir / "outside.txt", target / "a.txt");
    MakeZip(dir / "a.zip", {{"a.txt", "new"}});
    ASSERT_TRUE(unzipFile(dir / "a.zip", target));
    EXPECT_EQ(ReadFile(dir / "outside.txt"), "untouched");
    EXPECT_FALSE(fs::is_symlink(target / "a.txt"));
    EXPECT_EQ(ReadFile(target / "a.txt"), "new");
}

TEST(UnzipFile, UnreadableArchives) {
    TempDir dir;
    WriteFile(dir / "not.zip", "this is not an archive");
    // A missing file and a file with non-archive content must both fail with the same open-error
    // prefix.
    for (const char* name : {"missing.zip", "not.zip"}) {
        auto st = unzipFile(dir / name, dir / "out");
        ASSERT_FALSE(st) << name;
        EXPECT_TRUE(st.error().Text().starts_with("打开 ZIP 文件失败：")) << st.error().Text();
    }
}
