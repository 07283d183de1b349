/*
 * Tests OpenFile, RevealFile and FileProperties through a FileLauncher, whose Spawn, OpenURI and
 * FileManager callables do the real work. Recorder swaps these for fakes, so a test can see what
 * would be started and make each piece succeed or fail. Other tests run a real fake xdg-open found
 * through PATH, and, with GIO, a fake file manager on a private D-Bus session bus. Each action
 * checks that the file exists first. Reveal and properties ask the file manager, and open the
 * containing folder when it fails.
 */
#include "platform/file_actions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "support/files.h"

#ifdef VESTREL_HAVE_GIO
#include <gio/gio.h>
#endif

using namespace vestrel;
using namespace vestrel::platform;
using vestrel::testing::ReadFile;
using vestrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Records what the actions would start; each piece answers as configured.
struct Recorder {
    std::vector<std::vector<std::string>> spawned;
    std::vector<std::string> opened;
    std::vector<std::pair<std::string, std::string>> fileManager;
    bool fileManagerWorks = true;
    bool openWorks = true;

    // With withURI false, OpenURI is left empty, which sends OpenFile down the xdg-open spawn
    // path.
    FileLauncher Launcher(bool withURI = true) {
        FileLauncher l;
        // Spawn always succeeds; only the URI opener and the file manager can be set to fail.
        l.Spawn = [this](const std::vector<std::string>& argv) -> Status {
            spawned.push_back(argv);
            return Ok();
        };
        if (withURI) {
            l.OpenURI = [this](const std::string& uri) -> Status {
                opened.push_back(uri);
                return openWorks ? Ok() : Fail("no handler");
            };
        }
        l.FileManager = [this](const std::string& method, const std::string& uri) -> Status {
            fileManager.emplace_back(method, uri);
            return fileManagerWorks ? Ok() : Fail("no file manager");
        };
        return l;
    }
    // The total count of calls, used to prove that no action started anything.
    size_t Calls() const { return spawned.size() + opened.size() + fileManager.size(); }
};

// file:///a%20b -> /a b
std::string pathOfURI(const std::string& uri) {
    EXPECT_TRUE(uri.starts_with("file:///")) << uri;
    std::string out;
    for (size_t i = 7; i < uri.size(); ++i) {
        // Decodes %XX only when both hex digits are present; std::stoi throws on digits that are
        // not hex.
        if (uri[i] == '%' && i + 2 < uri.size()) {
            out += static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += uri[i];
        }
    }
    return out;
}

bool waitForFile(const fs::path& path) {
    // Polls every 10 ms, up to 1000 times (about 10 s), because the started program runs detached.
    for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(path);
}

using Action = Status (*)(const std::string&, const FileLauncher&);
// The same checks run against each of the three actions through this table.
const std::pair<const char*, Action> kActions[] = {
    {"OpenFile", OpenFile}, {"RevealFile", RevealFile}, {"FileProperties", FileProperties}};

}  // namespace

TEST(FileActions, MissingFileFailsAndStartsNothing) {
    TempDir dir;
    std::string path = (dir / "gone & away.txt").string();
    for (auto [name, action] : kActions) {
        Recorder rec;
        auto st = action(path, rec.Launcher());
        ASSERT_FALSE(st) << name;
        // The error text ends with the path exactly as given, and the Recorder must record no call
        // at all.
        EXPECT_EQ(st.error().Text(), "文件不存在：" + path) << name;
        EXPECT_EQ(rec.Calls(), 0u) << name;
    }
}

TEST(FileActions, OpenHandsTheAwkwardPathOverAsOneThing) {
    TempDir dir;
    // The name contains spaces and shell characters, to prove it never reaches a shell as separate
    // words.
    fs::path file = dir / "report & notes; rm -rf x $(id).txt";
    std::ofstream(file) << "x";

    Recorder rec;
    ASSERT_TRUE(OpenFile(file.string(), rec.Launcher()));
    ASSERT_EQ(rec.opened.size(), 1u);
    // Spaces must be percent-encoded, so the URI has no literal space.
    EXPECT_EQ(rec.opened[0].find(' '), std::string::npos) << rec.opened[0];
    EXPECT_EQ(pathOfURI(rec.opened[0]), file.string());
#ifdef VESTREL_HAVE_GIO
    // GIO must decode the URI back to the same path.
    GFile* back = g_file_new_for_uri(rec.opened[0].c_str());
    gchar* backPath = g_file_get_path(back);
    EXPECT_EQ(std::string(backPath), file.string());
    g_free(backPath);
    g_object_unref(back);
#endif

    // Without a URI opener: xdg-open with the path as its single argument.
    Recorder plain;
    ASSERT_TRUE(OpenFile(file.string(), plain.Launcher(false)));
    ASSERT_EQ(plain.spawned.size(), 1u);
    EXPECT_EQ(plain.spawned[0], (std::vector<std::string>{"xdg-open", file.string()}));
}

TEST(FileActions, StartedOpenerReceivesExactlyOneArgument) {
    TempDir dir;
    fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::path marker = dir / "args.txt";
    {
        // The fake writes the argument count and first argument to a .tmp file, then renames it,
        // so waitForFile never sees a half-written marker.
        std::ofstream fake(bin / "xdg-open");
        fake << "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > \"$VESTREL_TEST_MARKER.tmp\"\n"
             << "mv \"$VESTREL_TEST_MARKER.tmp\" \"$VESTREL_TEST_MARKER\"\n";
    }
    // owner_all includes the execute bit that the script needs.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    fs::path file = dir / "a & b; c.txt";
    std::ofstream(file) << "x";

    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Putting bin first in PATH makes the lookup find the fake xdg-open before any real one.
    setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    setenv("VESTREL_TEST_MARKER", marker.c_str(), 1);
    FileLauncher launcher = DefaultFileLauncher();
    launcher.OpenURI = nullptr;  // take the xdg-open road, started for real
    auto st = OpenFile(file.string(), launcher);
    // The environment is restored before the asserts, so a failure does not leak the fake PATH
    // into later tests.
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("VESTREL_TEST_MARKER");
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(waitForFile(marker));
    // "1" as the count, followed by the full path, shows the path arrived as a single argument.
    EXPECT_EQ(ReadFile(marker), "1\n" + file.string());

    // A program that does not exist must make SpawnDetached report failure.
    EXPECT_FALSE(SpawnDetached({"/nonexistent/program"}));
}

TEST(FileActions, RevealAndPropertiesFallBackToTheFolder) {
    TempDir dir;
    fs::path file = dir / "sub dir" / "a;b&c.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";

    Recorder rec;
    ASSERT_TRUE(RevealFile(file.string(), rec.Launcher()));
    ASSERT_TRUE(FileProperties(file.string(), rec.Launcher()));
    ASSERT_EQ(rec.fileManager.size(), 2u);
    // Reveal calls ShowItems and properties calls ShowItemProperties, each with the file's URI,
    // and neither opens anything while the file manager works.
    EXPECT_EQ(rec.fileManager[0].first, "ShowItems");
    EXPECT_EQ(rec.fileManager[1].first, "ShowItemProperties");
    EXPECT_EQ(pathOfURI(rec.fileManager[0].second), file.string());
    EXPECT_TRUE(rec.opened.empty());

    Recorder noManager;
    noManager.fileManagerWorks = false;
    ASSERT_TRUE(RevealFile(file.string(), noManager.Launcher()));
    ASSERT_EQ(noManager.opened.size(), 1u);
    // When the file manager fails, reveal opens the URI of the parent folder instead.
    EXPECT_EQ(pathOfURI(noManager.opened[0]), file.parent_path().string());

    // Reveal reports a total failure; properties never does.
    Recorder nothing;
    nothing.fileManagerWorks = false;
    nothing.openWorks = false;
    auto reveal = RevealFile(file.string(), nothing.Launcher());
    ASSERT_FALSE(reveal);
    EXPECT_EQ(reveal.error().Text(), "no handler");
    EXPECT_TRUE(FileProperties(file.string(), nothing.Launcher()));
    // Both actions tried the folder, so two opens were recorded even though each failed.
    EXPECT_EQ(nothing.opened.size(), 2u);
}

#ifdef VESTREL_HAVE_GIO
namespace {

// A private session bus with a stand-in file manager that records its calls.
class FakeFileManager {
  public:
    // A bus of its own with no activatable services, so no real file manager starts.
    bool Start() {
        // The config listens on a temporary unix socket, allows every send, name ownership and
        // eavesdrop, and lists no service folders.
        config_ = dir_ / "bus.conf";
        std::ofstream(config_) << "<busconfig><type>session</type>"
                                  "<listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                                  "<policy context='default'>"
                                  "<allow send_destination='*' eavesdrop='true'/>"
                                  "<allow eavesdrop='true'/><allow own='*'/>"
                                  "</policy></busconfig>";
        // With --print-address=1 and --print-pid=1, dbus-daemon writes its address line and then
        // its pid line to stdout after forking.
        std::string cmd = "dbus-daemon --config-file='" + config_.string() +
                          "' --fork --print-address=1 --print-pid=1 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return false;
        char addr[512] = {}, pid[64] = {};
        // Both lines are needed: the address to connect to, and the pid to stop the daemon later.
        bool ok = fgets(addr, sizeof addr, p) && fgets(pid, sizeof pid, p);
        pclose(p);
        if (!ok) return false;
        address_ = addr;
        while (!address_.empty() && address_.back() == '\n') address_.pop_back();
        daemonPid_ = std::atoi(pid);
        // Fails on a pid that does not parse or an empty address.
        return daemonPid_ > 0 && !address_.empty();
    }

    // Owns org.freedesktop.FileManager1 on the bus and answers on a thread of its own.
    bool Serve() {
        // A context of its own, so the bus callbacks are dispatched only by the loop on the
        // serving thread.
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::mutex mu;
        std::condition_variable cv;
        bool ready = false, owned = false;
        // The thread captures the locals by reference; Serve waits on them, and the thread stops
        // touching them after it notifies.
        thread_ = std::thread([&] {
            // Made the thread default before connecting, so the connection's callbacks run in this
            // context.
            g_main_context_push_thread_default(context_);
            GError* err = nullptr;
            // The flags authenticate as a client and register with the message bus, which the
            // RequestName call below needs.
            conn_ = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
            bool good = conn_ != nullptr;
            if (good) {
                static const char xml[] =
                    "<node><interface name='org.freedesktop.FileManager1'>"
                    "<method name='ShowItems'><arg type='as' direction='in'/>"
                    "<arg type='s' direction='in'/></method>"
                    "<method name='ShowItemProperties'><arg type='as' direction='in'/>"
                    "<arg type='s' direction='in'/></method>"
                    "</interface></node>";
                GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
                // Method calls go to onCall with this object as user data; the vtable is static
                // because it must stay alive while the object is registered.
                static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
                good = g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1",
                                                         info->interfaces[0], &vtable, this,
                                                         nullptr, nullptr) > 0;
                g_dbus_node_info_unref(info);
                GVariant* r = g_dbus_connection_call_sync(
                    conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
                // Serving counts as good only if the object was registered and RequestName
                // returned a reply.
                good = good && r;
                if (r) g_variant_unref(r);
            }
            if (err) {
                ADD_FAILURE() << err->message;
                g_error_free(err);
            }
            {
                // Notified under the lock: the waiter returns, and its cv goes away,
                // only after the notification is done.
                std::lock_guard lock(mu);
                ready = true;
                owned = good;
                cv.notify_one();
            }
            // The loop runs until the destructor quits it; if setup failed, the thread ends here.
            if (good) g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        std::unique_lock lock(mu);
        // Serve returns only once the thread has reported whether it owns the name.
        cv.wait(lock, [&] { return ready; });
        return owned;
    }

    ~FakeFileManager() {
        // loop_ is set only once Serve has run. The thread is joined before the loop and context
        // are released, so it no longer uses them.
        if (loop_) {
            g_main_loop_quit(loop_);
            if (thread_.joinable()) thread_.join();
            g_main_loop_unref(loop_);
            g_main_context_unref(context_);
        }
        if (conn_) g_object_unref(conn_);
        // Ends the daemon that Start forked.
        if (daemonPid_ > 0) kill(daemonPid_, SIGTERM);
    }

    const std::string& Address() const { return address_; }
    // Returns a copy under the lock, because onCall adds to the list on the serving thread.
    std::vector<std::string> Calls() {
        std::lock_guard lock(callsMu_);
        return calls_;
    }

  private:
    // Records the method name followed by each URI in the first parameter, each joined with "|",
    // then replies with no value.
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer self) {
        auto* fm = static_cast<FakeFileManager*>(self);
        GVariant* uris = g_variant_get_child_value(params, 0);
        std::string call = method;
        gsize n = 0;
        // g_variant_get_strv returns an array of strings owned by the variant, so only the array
        // is freed.
        const gchar** list = g_variant_get_strv(uris, &n);
        for (gsize i = 0; i < n; ++i) call += std::string("|") + list[i];
        g_free(list);
        g_variant_unref(uris);
        {
            std::lock_guard lock(fm->callsMu_);
            fm->calls_.push_back(call);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    TempDir dir_{"vestrel-bus"};
    fs::path config_;
    std::string address_;
    int daemonPid_ = 0;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::thread thread_;
    std::mutex callsMu_;
    std::vector<std::string> calls_;
};

}  // namespace

TEST(FileActions, FileManagerIsAskedOverTheSessionBus) {
    FakeFileManager fm;
    // Skipped, not failed, when dbus-daemon cannot be started.
    if (!fm.Start()) GTEST_SKIP() << "no dbus-daemon to run a private session bus";
    // The process's session bus is chosen at its first use: this one.
    setenv("DBUS_SESSION_BUS_ADDRESS", fm.Address().c_str(), 1);

    TempDir dir;
    fs::path file = dir / "a & b; c.txt";
    std::ofstream(file) << "x";
    Recorder rec;
    FileLauncher launcher = DefaultFileLauncher();
    // Only OpenURI is faked, so the file manager goes over the real bus while any fallback to the
    // folder is still recorded.
    launcher.OpenURI = rec.Launcher().OpenURI;

    // Nobody owns the name yet: the folder is opened instead.
    ASSERT_TRUE(RevealFile(file.string(), launcher));
    ASSERT_EQ(rec.opened.size(), 1u);
    // The folder that was opened is the file's parent folder.
    EXPECT_EQ(pathOfURI(rec.opened[0]), dir.Path().string());

    ASSERT_TRUE(fm.Serve());
    ASSERT_TRUE(RevealFile(file.string(), launcher));
    ASSERT_TRUE(FileProperties(file.string(), launcher));
    std::string uri = FileURI(file.string());
    // Both calls reached the fake file manager in order, each with the file's URI.
    EXPECT_EQ(fm.Calls(),
              (std::vector<std::string>{"ShowItems|" + uri, "ShowItemProperties|" + uri}));
    // Once the file manager answers, no further folder open takes place.
    EXPECT_EQ(rec.opened.size(), 1u);
}
#endif
