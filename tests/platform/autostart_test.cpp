/*
 * Tests the desktop-entry autostart writer. It quotes a program path for Exec, writes or removes
 * the entry under XDG_CONFIG_HOME/autostart, and logs each change. The helpers decode an Exec
 * value back into one argument, so every quoting case is checked as a round trip. The fixture
 * moves XDG_CONFIG_HOME into a temporary folder whose name contains a space, and restores it
 * afterwards. Failures are checked by the prefix of their error text, and they must not log.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/process.h"
#include "support/files.h"
#include "support/log_capture.h"

#ifdef VESTREL_HAVE_GIO
#include <glib.h>
#endif

using namespace vestrel;
using namespace vestrel::platform;
using vestrel::testing::LogCapture;
using vestrel::testing::ReadFile;
using vestrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Returns the value of the first line starting with "Exec=", or an empty string if there is none.
std::string execLine(const std::string& entry) {
    std::istringstream in(entry);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Exec=")) return line.substr(5);
    }
    return {};
}

// Reads an Exec value back the way the desktop-entry format defines it: string
// escapes first, then "%%", then one double-quoted argument with its backslash
// escapes. Nothing may follow the argument.
std::optional<std::string> decodeSingleArgument(const std::string& value) {
    std::string s;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash that is the last character has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            s += value[i];
            continue;
        }
        char c = value[++i];
        s += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    std::string unpercent;
    // Second pass: "%%" becomes "%". Any other % begins a field code, which a single literal path
    // must not contain.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 1 >= s.size() || s[i + 1] != '%') return std::nullopt;  // field code
            ++i;
        }
        unpercent += s[i];
    }
    // The argument has to be one double-quoted string, at least two characters long.
    if (unpercent.size() < 2 || unpercent.front() != '"') return std::nullopt;
    std::string arg;
    size_t i = 1;
    for (; i < unpercent.size() && unpercent[i] != '"'; ++i) {
        char c = unpercent[i];
        if (c == '\\' && i + 1 < unpercent.size() &&
            std::string_view("\"`$\\").find(unpercent[i + 1]) != std::string_view::npos) {
            c = unpercent[++i];
        } else if (std::string_view("`$\\").find(c) != std::string_view::npos) {
            return std::nullopt;  // must have been escaped
        }
        arg += c;
    }
    // The loop stops at the closing quote, which must be the last character. Example: for "ab" in
    // quotes the size is 4 and the loop stops at i=3, so it passes. If the quote is missing, i
    // reaches the size and the check fails.
    if (i + 1 != unpercent.size()) return std::nullopt;
    return arg;
}

class AutoStartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saves any earlier value so TearDown can restore it, or unset the variable if there was
        // none.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldConfig_ = old;
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    }
    void TearDown() override {
        if (oldConfig_) {
            setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
    }

    // root_ is declared before config_ and entry_, so it exists when their initializers use it.
    TempDir root_;
    fs::path config_ = root_ / "config home";
    fs::path entry_ = config_ / "autostart" / "Vestrel.desktop";
    std::optional<std::string> oldConfig_;
    // Collects the log lines written while the test runs.
    LogCapture log_;
};

}  // namespace

// Each case is escaped twice: once for quoting as an argument, then once as a key-file string.
// Example: a\b becomes a\\b as an argument, and each of those backslashes is doubled again, giving
// four. A quote becomes \" and then \\". A % is only doubled.
TEST(DesktopEntryExec, QuotesAndEscapesAsTheFormatRequires) {
    struct Case {
        std::string program, exec;
    } cases[] = {
        {"/usr/bin/vestrel", R"("/usr/bin/vestrel")"},
        {"/opt/My Apps/vestrel", R"("/opt/My Apps/vestrel")"},
        {R"(/opt/a"b/v)", R"("/opt/a\\"b/v")"},
        {R"(/opt/a\b/v)", R"("/opt/a\\\\b/v")"},
        {"/opt/$HOME/`id`/v", R"("/opt/\\$HOME/\\`id\\`/v")"},
        {"/opt/100%/v", R"("/opt/100%%/v")"},
        {"/opt/'q' & ; |/v", R"("/opt/'q' & ; |/v")"},
    };
    for (const auto& c : cases) {
        std::string got = DesktopEntryExec(c.program);
        EXPECT_EQ(got, c.exec) << c.program;
        // Decoding the result must give back the original program path.
        EXPECT_EQ(decodeSingleArgument(got), c.program) << got;
    }
}

TEST_F(AutoStartTest, OnOffAndOffAgain) {
    const std::string program = "/opt/Vestrel App/bin dir/vestrel";
    // The second field of the program argument is left empty.
    ASSERT_TRUE(SetAutoStart(true, {program, {}}));
    ASSERT_TRUE(fs::exists(entry_));
    std::string text = ReadFile(entry_);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Vestrel\n"), std::string::npos) << text;
    EXPECT_EQ(decodeSingleArgument(execLine(text)), program) << text;

    // Enabling again writes the same entry.
    ASSERT_TRUE(SetAutoStart(true, {program, {}}));
    // A second enable must give a byte-identical file.
    EXPECT_EQ(ReadFile(entry_), text);

    ASSERT_TRUE(SetAutoStart(false));
    EXPECT_FALSE(fs::exists(entry_));
    ASSERT_TRUE(SetAutoStart(false));  // nothing to remove is still success

    auto logLines = log_.Get();
    // One line for each of the four calls; only the first enable and the two disables are checked
    // by content.
    ASSERT_EQ(logLines.size(), 4u);
    EXPECT_TRUE(logLines[0].ends_with("[autostart] 已启用自启动：" + program)) << logLines[0];
    EXPECT_TRUE(logLines[2].ends_with("[autostart] 已禁用自启动")) << logLines[2];
    EXPECT_TRUE(logLines[3].ends_with("[autostart] 已禁用自启动")) << logLines[3];
    // No temporary file is left behind.
    EXPECT_TRUE(fs::is_empty(config_ / "autostart"));
}

TEST_F(AutoStartTest, DefaultProgramIsTheRunningExecutable) {
    ASSERT_TRUE(SetAutoStart(true));
    // With no program given, the entry must point at the path of the running executable.
    auto self = ExecutablePath();
    ASSERT_TRUE(self);
    EXPECT_EQ(decodeSingleArgument(execLine(ReadFile(entry_))), *self);
}

#ifdef VESTREL_HAVE_GIO
// GLib reads the entry as a launcher does: key-file string escapes, "%%", then the
// shell-like quoting of Exec. The awkward path must come back as one argument.
TEST_F(AutoStartTest, LauncherReadsBackTheAwkwardPath) {
    // The path holds quotes, a backslash, $, backticks, %, & and ;, which covers every escaping
    // rule at once.
    const std::string program = "/opt/a b/\"q\" 'p' \\ $HOME `id` 100% & ;/vestrel";
    ASSERT_TRUE(SetAutoStart(true, {program, {}}));
    GKeyFile* kf = g_key_file_new();
    GError* err = nullptr;
    ASSERT_TRUE(g_key_file_load_from_file(kf, entry_.c_str(), G_KEY_FILE_NONE, &err));
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
    ASSERT_NE(exec, nullptr);
    std::string cmd;
    // g_key_file_get_string has already undone the string escapes; this loop turns "%%" into "%"
    // by copying the first and skipping the second.
    for (const char* p = exec; *p; ++p) {
        cmd += *p;
        if (p[0] == '%' && p[1] == '%') ++p;
    }
    gint argc = 0;
    gchar** argv = nullptr;
    // g_shell_parse_argv applies the shell-like quoting that Exec uses.
    ASSERT_TRUE(g_shell_parse_argv(cmd.c_str(), &argc, &argv, &err)) << err->message;
    // Exactly one argument shows that no space or shell character split the path.
    ASSERT_EQ(argc, 1);
    EXPECT_EQ(std::string(argv[0]), program);
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(kf);
}
#endif

TEST_F(AutoStartTest, FailuresKeepTheirShapes) {
    // The autostart folder cannot be made: a file is in its place.
    fs::create_directories(config_);
    // A plain file named autostart stops the folder from being created.
    std::ofstream(config_ / "autostart") << "not a folder";
    auto on = SetAutoStart(true, {"/usr/bin/vestrel", {}});
    ASSERT_FALSE(on);
    EXPECT_TRUE(on.error().Text().starts_with("创建自启动目录失败：")) << on.error().Text();

    // The entry cannot be removed: a folder is in its place.
    fs::remove(config_ / "autostart");
    // Making entry_ itself a folder stops the entry from being removed as a file, and from being
    // written.
    fs::create_directories(entry_);
    auto off = SetAutoStart(false);
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().Text().starts_with("删除自启动项失败：")) << off.error().Text();
    auto write = SetAutoStart(true, {"/usr/bin/vestrel", {}});
    ASSERT_FALSE(write);
    EXPECT_TRUE(write.error().Text().starts_with("写入自启动项失败：")) << write.error().Text();
    // None of the failed calls may write a log line.
    EXPECT_TRUE(log_.Get().empty());
}
