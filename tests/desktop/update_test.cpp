/*
 * Tests the desktop updater. compareVersion and parseVersionFile are checked against tables, and
 * the update shell script is run by a real /bin/sh over folder names full of shell metacharacters.
 * Updater itself is tested against a loopback TestServer with a fresh libsodium signing key pair
 * per test. UpdaterTest points the updater at that server, zeroes the startup, exit and script
 * delays, and replaces Exit with a counter so the test process keeps running. Download tests sign
 * archive bytes with crypto_sign_detached. For an install they check the program folder; for a
 * refusal they check that only the downloaded archive is left in the working folder.
 */
#include "desktop/update.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <set>

#include "support/files.h"
#include "update_test_util.h"

// Declared so posix_spawn can hand the test's own environment to the child.
extern char** environ;

using namespace vestrel;
using namespace vestrel::desktop;
using vestrel::testing::MakeZip;
using vestrel::testing::ReadFile;
using vestrel::testing::TempDir;
using vestrel::testing::TestServer;
using vestrel::testing::WaitUntil;
using vestrel::testing::WriteFile;
using vestrel::testing::ZipEntry;
namespace fs = std::filesystem;

namespace {

// The "new program" of the test archives: it proves it was started by leaving a mark.
const std::string kNewProgram = "#!/bin/sh\nprintf started > \"$(dirname \"$0\")/started.txt\"\n";

// Collects the paths of every file and folder below dir, relative to dir. The error_code overloads
// turn a missing dir into an empty set instead of an exception, which matters when the working
// folder was never created.
std::set<std::string> listTree(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        names.insert(fs::relative(it->path(), dir).string());
    }
    return names;
}

// Starts argv[0] and waits for it. The result is its exit code, or -1 when the spawn fails or the
// child ends by a signal.
int runAndWait(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a full path such as /bin/sh.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Each row is checked in both orders, so the result must flip sign when the arguments swap. The
// rows fix several rules. "1.0" equals "1.0.0", so missing parts count as 0. "1.0.10" beats
// "1.0.9", so parts compare as numbers. "1.2.3-beta" equals "1.2.3", and " 1.+2" equals "1.2".
// "1..2" equals "1.0.2". An overlong number still compares as larger than 1.
TEST(CompareVersion, Table) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"1.0.1", "1.0.0", 1},
        {"1.0", "1.0.0", 0},
        {"1.0.10", "1.0.9", 1},
        {"2", "10", -1},
        {"ver2.0", "1.0.0", -1},
        {"1.2.3-beta", "1.2.3", 0},
        {" 1.+2", "1.2", 0},
        {"-1", "0", -1},
        {"", "0.0", 0},
        {"1..2", "1.0.2", 0},
        {"99999999999999999999", "1", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(compareVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

// In JSON bodies, missing fields give empty text or false, a non-boolean force_update counts as
// false, and unknown keys are ignored. In text bodies the first non-blank line is the version, the
// next the URL and the next the note; each is trimmed, CRLF is accepted and later lines are
// dropped. A body without a URL line, a blank body and JSON that is not an object are all format
// errors.
TEST(ParseVersionFile, Table) {
    struct Case {
        std::string body;
        std::string version, url, note;
        bool force;
        std::string error;
    } cases[] = {
        {R"({"version":"1.2.0","download_url":"https://h/v.zip","release_note":"修复","force_update":true})",
         "1.2.0", "https://h/v.zip", "修复", true, ""},
        {R"({"version":"2.0"})", "2.0", "", "", false, ""},
        {R"({"version":"2.0","force_update":"yes","extra":1})", "2.0", "", "", false, ""},
        {"1.2.0\r\nhttps://h/v.zip\r\n", "1.2.0", "https://h/v.zip", "", false, ""},
        {"\n  1.3 \n https://h/a.zip\n 新功能 \nignored\n", "1.3", "https://h/a.zip", "新功能",
         false, ""},
        {"1.2.0", "", "", "", false, "版本文件格式错误"},
        {"", "", "", "", false, "版本文件格式错误"},
        {" \r\n\t", "", "", "", false, "版本文件格式错误"},
        {"[1, 2]", "", "", "", false, "版本文件格式错误"},
    };
    for (const auto& c : cases) {
        auto got = parseVersionFile(c.body);
        // Rows with an error text expect failure, and their other fields go unused.
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.body;
            EXPECT_EQ(got.error().Text(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << c.body << ": " << got.error().Text();
        EXPECT_EQ(got->Version, c.version) << c.body;
        EXPECT_EQ(got->DownloadURL, c.url) << c.body;
        EXPECT_EQ(got->ReleaseNote, c.note) << c.body;
        EXPECT_EQ(got->ForceUpdate, c.force) << c.body;
    }
}

TEST(UpdateScript, ReplacesProgramAndCopiesTreeWhateverThePaths) {
    TempDir root;
    // Quotes, $, backticks, ;, & and backslashes in both folder names would run as shell code, or
    // split arguments, wherever the script leaves a path unquoted.
    fs::path work = root / "work $HOME `id` \"q\" 'a' ; & \\x";
    fs::path prog = root / "program dir & ; $(false)";
    WriteFile(work / "vestrel", kNewProgram);
    WriteFile(work / "sub dir/deeper/a.txt", "new a");
    // The script is placed in the unpacked folder and run from there.
    WriteFile(work / "update.sh", std::string(UpdateScriptText()));
    WriteFile(prog / "vestrel", "OLD");
    WriteFile(prog / "sub dir/deeper/a.txt", "old a");
    WriteFile(prog / "keep.txt", "kept");

    // Arguments in the order the script reads them: the program file to replace, the unpacked
    // folder, the program folder and a final "0".
    int rc = runAndWait({"/bin/sh", (work / "update.sh").string(), (prog / "vestrel").string(),
                         work.string(), prog.string(), "0"});
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(prog / "vestrel"), kNewProgram);
    EXPECT_EQ(ReadFile(prog / "sub dir/deeper/a.txt"), "new a");
    // keep.txt exists only in the program folder, so its survival shows the copy merges over the
    // folder and deletes nothing.
    EXPECT_EQ(ReadFile(prog / "keep.txt"), "kept");
    EXPECT_TRUE(fs::exists(prog / "update.sh"));   // copied with the tree, as on Windows
    EXPECT_FALSE(fs::exists(work / "update.sh"));  // the script removes itself
    // kNewProgram writes its mark beside itself, so the mark in prog shows that the installed copy
    // was started, not the one in work.
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(prog / "started.txt"); }))
        << "the installed program was not started";
    // Nothing was created beside the two folders by a path taken for code.
    std::set<std::string> top;
    // Takes the top-level names under root; anything beyond the two folders would come from a path
    // run as a command.
    for (const auto& e : fs::directory_iterator(root.Path())) top.insert(e.path().filename());
    EXPECT_EQ(top, (std::set<std::string>{work.filename(), prog.filename()}));
}

class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // sodium_init returns a negative value only on failure; it must succeed before any key is
        // made.
        ASSERT_GE(sodium_init(), 0);
        // Requests go to the loopback server directly, never through a proxy.
        for (const char* v :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(v);
        }
        // Cleared so BaseURL in options() is the only endpoint unless a test sets the variable
        // itself.
        unsetenv("VESTREL_UPDATE_BASE_URL");
        // A new key pair for each test: the public half goes into the options as hex, and the
        // secret half signs archives.
        crypto_sign_keypair(pk_, sk_);
        fs::create_directories(temp_);
        fs::create_directories(prog_);
    }

    // Hex of pk_ by default, or of the key passed in; the buffer holds two characters per byte
    // plus the terminator.
    std::string keyHex(const unsigned char* pk = nullptr) const {
        char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
        sodium_bin2hex(hex, sizeof hex, pk ? pk : pk_, crypto_sign_PUBLICKEYBYTES);
        return hex;
    }

    // The zero delays let the startup check and the install run without waiting.
    UpdaterOptions options() const {
        UpdaterOptions o;
        o.BaseURL = server_.URL();
        o.PublicKeyHex = keyHex();
        o.ProgramDir = prog_;
        o.TempDir = temp_;
        o.Timing.StartupDelay = std::chrono::milliseconds(0);
        o.Timing.ExitDelay = std::chrono::milliseconds(0);
        o.Timing.ScriptWait = std::chrono::seconds(0);
        return o;
    }

    // Exit only records the status and a count, so DownloadAndInstall's final exit does not end
    // the test. Both counters are atomics because tests poll them with WaitUntil.
    std::unique_ptr<Updater> makeUpdater(UpdaterOptions o) {
        auto u = std::make_unique<Updater>(std::move(o));
        u->Exit = [this](int status) {
            exitStatus_ = status;
            exits_++;
        };
        return u;
    }

    std::string archiveBytes(const std::vector<ZipEntry>& entries) {
        fs::path file = root_ / "made.zip";
        MakeZip(file, entries);
        return ReadFile(file);
    }

    // Returns a detached signature of crypto_sign_BYTES bytes over exactly these bytes.
    static std::string sign(const std::string& data, const unsigned char* sk) {
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        return sig;
    }

    // The version file path under the base URL that the updater requests.
    void serveVersion(const std::string& body, int status = 200) {
        server_.Set("/files/vestrel/version.txt", {status, body});
    }

    // The working folder inside temp_ where the updater downloads and unpacks.
    fs::path work() const { return temp_ / "vestrel-update"; }

    TempDir root_;
    // Members are built in declaration order, so root_ exists before temp_ and prog_ are derived
    // from it.
    fs::path temp_ = root_ / "tmp dir";
    fs::path prog_ = root_ / "program dir";
    TestServer server_;
    unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk_[crypto_sign_SECRETKEYBYTES];
    std::atomic<int> exits_{0};
    std::atomic<int> exitStatus_{-1};
};

// One updater answers every case in turn; the server reply is swapped before each call.
TEST_F(UpdaterTest, CheckForUpdateAnswersFromTheVersionFile) {
    const std::string newer =
        R"({"version":"1.2.0","download_url":"https://h/v.zip","release_note":"说明","force_update":true})";
    struct Case {
        std::string body;
        int status;
        std::string wantJson;  // empty when an error is expected
        std::string wantError;
    } cases[] = {
        {newer, 200,
         R"({"has_update":true,"version":"1.2.0","download_url":"https://h/v.zip","release_note":"说明","force_update":true})",
         ""},
        {"1.0.0\r\nhttps://h/v.zip\r\n", 200,
         R"({"has_update":false,"message":"当前已是最新版本"})", ""},
        {"0.9\nhttps://h/v.zip", 200, R"({"has_update":false,"message":"当前已是最新版本"})", ""},
        {"not found", 404, "", "服务器响应异常：404"},
        {"", 500, "", "服务器响应异常：500"},
        {"1.2.0", 200, "", "版本文件格式错误"},
        {std::string(70 * 1024, 'x'), 200, "", "读取响应失败：版本文件超过 65536 字节"},
    };
    auto updater = makeUpdater(options());
    for (const auto& c : cases) {
        serveVersion(c.body, c.status);
        auto got = updater->CheckForUpdate();
        if (c.wantJson.empty()) {
            ASSERT_FALSE(got) << c.body.substr(0, 40);
            EXPECT_EQ(got.error().Text(), c.wantError);
        } else {
            ASSERT_TRUE(got) << got.error().Text();
            EXPECT_EQ(json::Dump(*got), c.wantJson);
        }
    }
    // The request carries the current time in seconds.
    long t = std::stol(server_.LastT());
    EXPECT_LE(std::labs(t - static_cast<long>(std::time(nullptr))), 60);
}

// With BaseURL reset, the updater reads the environment variable. The base has a trailing slash,
// and the hit on the exact path shows no double slash is produced.
TEST_F(UpdaterTest, EndpointComesFromEnvironmentAndEmptyMeansNoRequest) {
    serveVersion("9.0\nhttps://h/v.zip");
    auto o = options();
    o.BaseURL.reset();
    setenv("VESTREL_UPDATE_BASE_URL", (server_.URL() + "/").c_str(), 1);
    auto fromEnv = makeUpdater(o);
    auto got = fromEnv->CheckUpdate("1.0.0");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->HasUpdate);
    EXPECT_EQ(got->Info.Version, "9.0");
    EXPECT_EQ(server_.Hits("/files/vestrel/version.txt"), 1);

    // An empty value means no request is made, and the answer is the no-update message rather than
    // an error.
    setenv("VESTREL_UPDATE_BASE_URL", "", 1);
    auto none = makeUpdater(o);
    auto answer = none->CheckForUpdate();
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::Dump(*answer), R"({"has_update":false,"message":"当前已是最新版本"})");
    EXPECT_EQ(server_.Hits("/files/vestrel/version.txt"), 1);
    unsetenv("VESTREL_UPDATE_BASE_URL");
}

TEST_F(UpdaterTest, UnreachableEndpointIsANetworkError) {
    auto o = options();
    // Port 1 on loopback is expected to refuse the connection, which must be reported as a network
    // error.
    o.BaseURL = "http://127.0.0.1:1";
    auto got = makeUpdater(o)->CheckUpdate("1.0.0");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("网络请求失败：")) << got.error().Text();
}

// The startup check calls OnUpdateAvailable only for a newer version; an equal version and a
// server error both stay silent.
TEST_F(UpdaterTest, StartupCheckOffersOnlyANewerVersion) {
    auto updater = makeUpdater(options());
    std::vector<std::string> offers;
    updater->OnUpdateAvailable = [&](const json::Json& offer) {
        offers.push_back(json::Dump(offer));
    };

    serveVersion("1.0.0\nhttps://h/v.zip");
    updater->checkUpdateOnStartup();
    serveVersion("", 404);
    updater->checkUpdateOnStartup();
    EXPECT_TRUE(offers.empty());

    serveVersion("1.1.0\nhttps://h/v.zip\n说明");
    updater->checkUpdateOnStartup();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(
        offers[0],
        R"({"version":"1.1.0","download_url":"https://h/v.zip","release_note":"说明","force_update":false})");

    // A stop during the wait ends it without asking the endpoint.
    auto o = options();
    o.Timing.StartupDelay = std::chrono::seconds(30);
    auto slow = makeUpdater(o);
    // The signal is cancelled before the call, so with a 30 s startup delay the wait must end at
    // once and no request is made.
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    cancel.Cancel();
    int before = server_.Hits("/files/vestrel/version.txt");
    slow->checkUpdateOnStartup(stop);
    EXPECT_EQ(server_.Hits("/files/vestrel/version.txt"), before);
}

// A tray check offers a newer version with has_update included. An equal version shows an info
// box, and a failure shows an error box that carries the reason.
TEST_F(UpdaterTest, TrayCheckShowsTheOfferOrAMessage) {
    auto updater = makeUpdater(options());
    std::vector<std::string> offers, boxes;
    updater->OnUpdateAvailable = [&](const json::Json& offer) {
        offers.push_back(json::Dump(offer));
    };
    updater->ShowMessage = [&](const std::string& text, const std::string& caption,
                               MessageIcon icon) {
        boxes.push_back(caption + "|" + text + "|" +
                        (icon == MessageIcon::Error ? "error" : "info"));
    };

    serveVersion("2.0.0\nhttps://h/v.zip");
    updater->TrayCheckForUpdate();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(
        offers[0],
        R"({"has_update":true,"version":"2.0.0","download_url":"https://h/v.zip","release_note":"","force_update":false})");
    EXPECT_TRUE(boxes.empty());

    serveVersion("1.0.0\nhttps://h/v.zip");
    updater->TrayCheckForUpdate();
    serveVersion("", 404);
    updater->TrayCheckForUpdate();
    EXPECT_EQ(offers.size(), 1u);
    EXPECT_EQ(boxes, (std::vector<std::string>{"检查更新|当前已是最新版本|info",
                                               "错误|检查更新失败：服务器响应异常：404|error"}));
}

TEST_F(UpdaterTest, SignedArchiveIsUnpackedAndTheScriptInstallsIt) {
    // A 0755 program, a directory entry, a nested file and a 200000-byte file, so the install
    // copies more than one small file.
    std::string zip = archiveBytes({
        {"vestrel", kNewProgram, S_IFREG | 0755},
        {"assets/", "", std::nullopt, true},
        {"assets/icons/app.txt", "new icon"},
        {"lib/data.bin", std::string(200000, 'd')},
    });
    WriteFile(prog_ / "vestrel", "OLD PROGRAM");
    WriteFile(prog_ / "assets/icons/app.txt", "old icon");
    WriteFile(prog_ / "user.txt", "mine");
    // A leftover of an earlier attempt is cleared first.
    WriteFile(work() / "stale.txt", "stale");

    // The same signature is served raw and as hex with a trailing newline; both forms must verify.
    struct Form {
        const char* name;
        std::string sig;
    } forms[] = {{"raw", sign(zip, sk_)}, {"hex", ""}};
    char hex[2 * crypto_sign_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(forms[0].sig.data()),
                   crypto_sign_BYTES);
    forms[1].sig = std::string(hex) + "\n";

    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        // Removed so each round's mark comes from that round's install.
        fs::remove(prog_ / "started.txt");
        server_.Set("/v/update.zip", {200, zip});
        server_.Set("/v/update.zip.sig", {200, form.sig});
        int exitsBefore = exits_;
        auto updater = makeUpdater(options());
        // The signature is fetched from the archive URL plus ".sig".
        auto st = updater->DownloadAndInstall(server_.URL("/v/update.zip"));
        ASSERT_TRUE(st) << st.error().Text();

        ASSERT_TRUE(WaitUntil([&] { return fs::exists(prog_ / "started.txt"); }))
            << "the update script did not start the new program";
        // Exit must be called exactly once, with status 0, after the script has been launched.
        EXPECT_TRUE(WaitUntil([&] { return exits_ == exitsBefore + 1; }));
        EXPECT_EQ(exitStatus_, 0);
        // The working folder holds the unpacked tree; archive and script are gone.
        EXPECT_EQ(ReadFile(work() / "assets/icons/app.txt"), "new icon");
        EXPECT_FALSE(fs::exists(work() / "update.zip"));
        EXPECT_FALSE(fs::exists(work() / "stale.txt"));
        EXPECT_TRUE(WaitUntil([&] { return !fs::exists(work() / "update.sh"); }));
        // The program folder got the new files and keeps the user's own.
        EXPECT_EQ(ReadFile(prog_ / "vestrel"), kNewProgram);
        EXPECT_EQ(ReadFile(prog_ / "assets/icons/app.txt"), "new icon");
        EXPECT_EQ(ReadFile(prog_ / "lib/data.bin").size(), 200000u);
        EXPECT_EQ(ReadFile(prog_ / "user.txt"), "mine");
        // The script arrives in the program folder together with the copied tree.
        EXPECT_EQ(ReadFile(prog_ / "update.sh"), UpdateScriptText());
    }
}

TEST_F(UpdaterTest, RefusedDownloadsUnpackAndInstallNothing) {
    std::string good =
        archiveBytes({{"vestrel", kNewProgram, S_IFREG | 0755}, {"sub/file.txt", "data"}});
    unsigned char otherPk[crypto_sign_PUBLICKEYBYTES], otherSk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(otherPk, otherSk);
    std::string tampered = good;
    // Flipping one bit in the middle makes the good signature no longer match the bytes served.
    tampered[tampered.size() / 2] ^= 0x01;
    auto signedArchive = [&](const std::vector<ZipEntry>& entries) {
        std::string z = archiveBytes(entries);
        return std::make_pair(z, sign(z, sk_));
    };
    auto [escape, escapeSig] = signedArchive({{"ok.txt", "fine"}, {"../evil.txt", "evil"}});
    auto [absolute, absoluteSig] = signedArchive({{"/tmp/vestrel-evil.txt", "evil"}});
    auto [link, linkSig] = signedArchive({{"ok.txt", "fine"}, {"link", "/etc", S_IFLNK | 0777}});
    std::string big(5000, 'b');

    // The signed but hostile archives show that path checks still run after the signature has
    // passed. The two cap cases send 5000 bytes against a 1000-byte limit, once with a
    // Content-Length and once chunked, where the client has to count. The stall case gives up
    // after a 300 ms download timeout.
    struct Case {
        const char* name;
        TestServer::Reply archive;
        TestServer::Reply sig;
        std::string wantError;  // exact, or a prefix when ending in "："
        std::function<void(UpdaterOptions&)> adjust = nullptr;
    } cases[] = {
        {"tampered",
         {200, tampered},
         {200, sign(good, sk_)},
         "更新包验证失败：签名不匹配，更新包可能被篡改"},
        {"other key",
         {200, good},
         {200, sign(good, otherSk)},
         "更新包验证失败：签名不匹配，更新包可能被篡改"},
        {"no signature", {200, good}, {404, ""}, "更新包验证失败：签名服务器响应异常：404"},
        {"garbage signature", {200, good}, {200, "hello"}, "更新包验证失败：签名格式错误"},
        {"no key built in",
         {200, good},
         {200, sign(good, sk_)},
         "更新包验证失败：程序未内置发布者公钥",
         [](UpdaterOptions& o) { o.PublicKeyHex = ""; }},
        {"archive 404", {404, ""}, {200, ""}, "下载服务器响应异常：404"},
        {"over the cap",
         {200, big},
         {200, sign(big, sk_)},
         "下载失败：更新包超过大小上限（1000 字节）",
         [](UpdaterOptions& o) { o.Limits.ArchiveBytes = 1000; }},
        {"over the cap, no length",
         {200, big, true},
         {200, sign(big, sk_)},
         "下载失败：更新包超过大小上限（1000 字节）",
         [](UpdaterOptions& o) { o.Limits.ArchiveBytes = 1000; }},
        {"too slow",
         {200, "", false, true},
         {200, ""},
         "下载失败：",
         [](UpdaterOptions& o) { o.Timing.DownloadTimeout = std::chrono::milliseconds(300); }},
        {"entry leaving the folder",
         {200, escape},
         {200, escapeSig},
         "解压失败：非法的文件路径：../evil.txt"},
        {"absolute entry",
         {200, absolute},
         {200, absoluteSig},
         "解压失败：非法的文件路径：/tmp/vestrel-evil.txt"},
        {"link entry", {200, link}, {200, linkSig}, "解压失败：不支持符号链接：link"},
    };
    // The program folder starts with only this file, and every case must leave it exactly so.
    WriteFile(prog_ / "vestrel", "OLD PROGRAM");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.Set("/v/update.zip", c.archive);
        server_.Set("/v/update.zip.sig", c.sig);
        auto o = options();
        if (c.adjust) c.adjust(o);
        auto st = makeUpdater(o)->DownloadAndInstall(server_.URL("/v/update.zip"));
        ASSERT_FALSE(st);
        // A wanted text ending in the full-width colon is matched as a prefix, for errors whose
        // detail comes from the HTTP client.
        if (c.wantError.ends_with("：")) {
            EXPECT_TRUE(st.error().Text().starts_with(c.wantError)) << st.error().Text();
        } else {
            EXPECT_EQ(st.error().Text(), c.wantError);
        }
        // At most the downloaded archive is left; nothing unpacked, no script.
        auto left = listTree(work());
        left.erase("update.zip");
        // gtest evaluates the streamed message only on failure, which is exactly when left is
        // non-empty, so dereferencing begin() is fine there.
        EXPECT_TRUE(left.empty()) << *left.begin();
        EXPECT_FALSE(fs::exists(temp_ / "evil.txt"));
        EXPECT_FALSE(fs::exists("/tmp/vestrel-evil.txt"));
        EXPECT_EQ(ReadFile(prog_ / "vestrel"), "OLD PROGRAM");
        EXPECT_EQ(listTree(prog_), std::set<std::string>{"vestrel"});
    }
    // No case may reach Exit.
    EXPECT_EQ(exits_, 0);
    // Only http and https are fetched.
    auto local =
        makeUpdater(options())->DownloadAndInstall("file://" + (root_ / "made.zip").string());
    ASSERT_FALSE(local);
    EXPECT_TRUE(local.error().Text().starts_with("下载失败：")) << local.error().Text();
    // Without a key nothing was even downloaded for that case: every archive request
    // above belongs to a case that had a key.
    EXPECT_EQ(server_.Hits("/v/update.zip"), static_cast<int>(std::size(cases)) - 1);
}
