/*
 * Checks the platform layer on Linux: where the home, config and runtime folders come from given
 * the environment, and that the single-instance lock is a real file lock in the kernel. TempDir
 * and ScopedEnv give each test private folders and environment variables, and both are undone when
 * the test's scope ends. LockHolder forks a child that takes the lock and reports over a pipe, so
 * the test process can compete with another process for it. lockedForOthers asks the separate
 * flock tool whether a file is locked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/folders.h"
#include "platform/single_instance.h"

using namespace vestrel;
namespace fs = std::filesystem;

namespace {

// A private folder removed after the test.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable
        // buffer, and the finished name is read back from it.
        std::string tmpl = (fs::temp_directory_path() / "vestrel-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Sets environment variables for one test and restores them after.
class ScopedEnv {
  public:
    void Set(const char* name, const char* value) {
        // Only the first Set of a name records the old value, so setting one name several times
        // still restores what it held before the test.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // An unset variable is saved as nullopt, so the destructor unsets it instead of
            // setting it to an empty string.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // A null value unsets the variable, as the runtime-folder fallback test needs.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A child process that takes the lock with our code and holds it until released.
class LockHolder {
  public:
    // Two pipes are used. The child reports on ready whether it got the lock, then waits on
    // release until the parent closes its write end.
    explicit LockHolder(const std::string& folder) {
        int ready[2], release[2];
        // If either pipe fails, pid_ stays -1 and Answer() gives '?'.
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            auto held = platform::AcquireInstanceLock(folder);
            // 'e' means the call returned an error, 'n' means it returned false, and 'y' means
            // this child took the lock.
            char answer = !held ? 'e' : (*held ? 'y' : 'n');
            [[maybe_unused]] auto w = ::write(ready[1], &answer, 1);
            // After the read the child leaves with _exit, which skips the exit handlers and stdio
            // flushing that the forked copy of the test process would otherwise repeat.
            char c;
            [[maybe_unused]] auto r = ::read(release[0], &c, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        // If fork failed or the child died, no process holds ready's write end after the close
        // above. This read then sees end-of-file and the answer becomes '?'.
        if (::read(ready[0], &answer_, 1) != 1) answer_ = '?';
        ::close(ready[0]);
    }
    ~LockHolder() { Release(); }
    char Answer() const { return answer_; }  // 'y': the child holds the lock
    // Closing the write end ends the child's read, and waitpid waits for the child to exit, so the
    // kernel has dropped its lock before Release returns. A second call does nothing because both
    // fields are reset to -1.
    void Release() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    char answer_ = '?';
};

// Asks the util-linux flock tool, an independent process, whether the file is locked.
bool lockedForOthers(const fs::path& file) {
    // flock exits with 9 only when it cannot take the lock at once. Any other outcome counts as
    // not locked, including a missing tool, which gives 127.
    std::string command = "flock --nonblock --conflict-exit-code 9 '" + file.string() + "' true";
    int status = std::system(command.c_str());
    // std::system returns a wait status, so the exit code has to be unpacked with WIFEXITED and
    // WEXITSTATUS.
    return WIFEXITED(status) && WEXITSTATUS(status) == 9;
}

}  // namespace

TEST(Folders, FollowTheDesktopConventions) {
    TempDir home, config, runtime;
    ScopedEnv env;
    env.Set("HOME", home.path.c_str());
    env.Set("XDG_CONFIG_HOME", config.path.c_str());
    env.Set("XDG_RUNTIME_DIR", runtime.path.c_str());
    EXPECT_EQ(platform::HomeFolder().value(), home.path.string());
    EXPECT_EQ(platform::ConfigFolder().value(), config.path.string());
    EXPECT_EQ(platform::RuntimeFolder().value(), runtime.path.string());

    // Relative or empty variables do not count.
    env.Set("XDG_CONFIG_HOME", "relative/config");
    // A relative XDG_CONFIG_HOME is ignored and the folder falls back to HOME/.config, built from
    // the HOME set above.
    EXPECT_EQ(platform::ConfigFolder().value(), home.path.string() + "/.config");
    env.Set("XDG_CONFIG_HOME", "");
    EXPECT_EQ(platform::ConfigFolder().value(), home.path.string() + "/.config");
}

TEST(Folders, RuntimeFolderFallsBackToAPrivateTempFolder) {
    TempDir tmp;
    ScopedEnv env;
    env.Set("XDG_RUNTIME_DIR", nullptr);
    env.Set("TMPDIR", tmp.path.c_str());
    // The fallback is TMPDIR/vestrel-<uid>. For user 1000 with TMPDIR=/tmp, that is
    // /tmp/vestrel-1000.
    std::string want = tmp.path.string() + "/vestrel-" + std::to_string(::getuid());
    ASSERT_EQ(platform::RuntimeFolder().value(), want);
    struct stat st {};
    // lstat is used, not stat, so a symbolic link at that place would show up as a link and fail
    // S_ISDIR.
    ASSERT_EQ(::lstat(want.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(platform::RuntimeFolder().value(), want);  // again: the folder exists

    // A folder of that name that others can enter, or a link, is refused.
    ASSERT_EQ(::chmod(want.c_str(), 0755), 0);
    // An error result converts to false.
    EXPECT_FALSE(platform::RuntimeFolder());
    fs::remove(want);
    fs::create_directory(tmp.path / "elsewhere");
    fs::create_directory_symlink(tmp.path / "elsewhere", want);
    EXPECT_FALSE(platform::RuntimeFolder());

    // A runtime variable naming no folder is ignored.
    fs::remove(want);
    // The runtime variable names a folder that does not exist. RuntimeFolder falls back and
    // recreates the private folder removed just above.
    env.Set("XDG_RUNTIME_DIR", (tmp.path / "missing").c_str());
    EXPECT_EQ(platform::RuntimeFolder().value(), want);
}

TEST(SingleInstance, ASecondProcessCannotTakeTheLockWhileTheFirstHoldsIt) {
    TempDir folder;
    {
        // LockHolder's destructor at the end of this block releases the child and reaps it.
        LockHolder first(folder.path);
        ASSERT_EQ(first.Answer(), 'y');
        // The repeated attempt shows that a refused attempt leaves nothing behind that changes the
        // next answer.
        EXPECT_EQ(platform::AcquireInstanceLock(folder.path).value(), false);
        EXPECT_EQ(platform::AcquireInstanceLock(folder.path).value(), false);
    }
    // The kernel frees the lock with the process that held it.
    EXPECT_EQ(platform::AcquireInstanceLock(folder.path).value(), true);
    EXPECT_EQ(platform::AcquireInstanceLock(folder.path).value(), true);  // already ours
    // flock runs in another process, so it conflicts with the lock this process now holds.
    EXPECT_TRUE(lockedForOthers(folder.path / "Vestrel_Instance_v1.lock"));
}

TEST(SingleInstance, TheLockIsARealFileLockInTheRuntimeFolder) {
    TempDir runtime;
    ScopedEnv env;
    env.Set("XDG_RUNTIME_DIR", runtime.path.c_str());
    fs::path file = runtime.path / "Vestrel_Instance_v1.lock";
    // With no argument, the lock file goes in the runtime folder, which here is the
    // XDG_RUNTIME_DIR set above.
    ASSERT_EQ(platform::AcquireInstanceLock().value(), true);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(lockedForOthers(file));
    // A file nobody locked reports false, which shows lockedForOthers does not simply always
    // answer true.
    EXPECT_FALSE(lockedForOthers(runtime.path / "other.lock"));
}

TEST(SingleInstance, AnUnusableFolderIsAnError) {
    auto r = platform::AcquireInstanceLock("/nonexistent/folder");
    ASSERT_FALSE(r);
    // The error text is checked by substring for the fixed message, so any detail added around it
    // does not matter.
    EXPECT_NE(r.error().Text().find("无法打开实例锁"), std::string::npos);
}
