/*
 * Tests the settings Store: how it chooses and creates its folder, which defaults it builds from
 * the environment, how keys in settings.json override them, and how Save writes the file. Each
 * StoreTest gets a private temporary config folder and fixed HOME and COMPUTERNAME values, so the
 * defaults are predictable. Tests open a store, call Get or Save, and check both the in-memory
 * record and the bytes on disk. Some tests force failures with file modes and a file size limit.
 */
#include "settings/store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/temp_env.h"

using namespace vestrel;
using namespace vestrel::settings;
using vestrel::testing::ScopedEnv;
using vestrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Binary mode lets the text compare byte for byte. A file that cannot be opened gives an empty
// string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The buffer is zeroed and one byte less than its size is passed, so the name stays terminated
// even if gethostname cuts it off.
std::string hostName() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// Every test runs with its own configuration folder and a fixed environment.
class StoreTest : public ::testing::Test {
  protected:
    // Members are built in declaration order. tmp must come before the paths derived from it, and
    // config before the ScopedEnv that points XDG_CONFIG_HOME at it.
    TempDir tmp;
    fs::path config = tmp.Path() / "config";
    fs::path folder = config / "Vestrel";
    fs::path file = folder / "settings.json";
    ScopedEnv xdg{"XDG_CONFIG_HOME", config.string()};
    ScopedEnv home{"HOME", "/home/tester"};
    // COMPUTERNAME supplies the default DeviceName, which is why expectedDefaults has PC-1.
    ScopedEnv computer{"COMPUTERNAME", "PC-1"};

    std::shared_ptr<Store> open() {
        auto store = Store::NewStore();
        // The message after << is only evaluated when the expectation fails, so error() is read
        // only on a failed result.
        EXPECT_TRUE(store) << store.error().Text();
        // Returns nullptr on failure, so callers that go on have to check it first.
        return store ? *store : nullptr;
    }
    // Writes settings.json before the store is opened.
    std::shared_ptr<Store> openWith(std::string_view text) {
        // Called repeatedly within one test, this overwrites the same settings.json each time.
        fs::create_directories(folder);
        writeFile(file, text);
        return open();
    }
};

Settings expectedDefaults() {
    Settings s;
    s.DeviceName = "PC-1";
    s.DiscoveryPort = 23456;
    s.TransferPort = 23457;
    s.AutoAccept = false;
    // This is HOME=/home/tester with Downloads/Vestrel appended.
    s.DefaultSaveDirectory = "/home/tester/Downloads/Vestrel";
    s.MultiNicTransfer = true;
    s.ParallelConnections = 8;
    s.HeartbeatIntervalMs = 3000;
    s.DeviceTimeoutMs = 10000;
    s.ScanIntervalMinutes = 60;
    s.CloseBehavior = "ask";
    s.AutoStart = true;
    return s;
}

// These are the exact bytes of a defaults save: two-space indent, keys in a fixed order, 17 keys,
// an empty device_guid and no trailing newline.
constexpr std::string_view defaultFileText = R"({
  "device_name": "PC-1",
  "discovery_port": 23456,
  "transfer_port": 23457,
  "auto_accept": false,
  "default_save_directory": "/home/tester/Downloads/Vestrel",
  "monitored_nic_ids": [],
  "multi_nic_transfer": true,
  "parallel_connections": 8,
  "heartbeat_interval_ms": 3000,
  "device_timeout_ms": 10000,
  "extra_broadcast_addresses": [],
  "manual_devices": [],
  "scan_ranges": [],
  "scan_interval_minutes": 60,
  "close_behavior": "ask",
  "auto_start": true,
  "device_guid": ""
})";

Settings fullRecord() {
    Settings s = expectedDefaults();
    s.DeviceName = "书房";
    s.AutoAccept = true;
    s.MonitoredNicIDs = {"eth0", "wlan0"};
    s.ExtraBroadcastAddresses = {"10.1.255.255"};
    // The second device has an empty id and an empty name, and the saved file leaves both keys
    // out, as SavedRecordReadsBackInANewStore checks.
    s.ManualDevices = {{"m1", "10.0.0.9", 23457, "nas"}, {"", "10.0.0.10", 30000, ""}};
    s.ScanRanges = {"192.168.1.1-254"};
    s.CloseBehavior = "quit";
    s.DeviceGUID = "8c1f0c9e-0000-4000-8000-000000000001";
    return s;
}

}  // namespace

TEST_F(StoreTest, NoFileGivesExactDefaults) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Path(), file);
    EXPECT_EQ(store->Get(), expectedDefaults());
    EXPECT_FALSE(fs::exists(file));  // created by the first Save
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and put straight back. The
    // folder must be 0755 less that mask, for example 0755 under umask 022.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
}

TEST_F(StoreTest, DefaultsFileTextAndEmptyLists) {
    auto store = open();
    ASSERT_TRUE(store);
    // Lists emptied after holding values are written as [], not null.
    ASSERT_TRUE(store->Save(fullRecord()));
    ASSERT_TRUE(store->Save(expectedDefaults()));
    EXPECT_EQ(readFile(file), defaultFileText);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, SavedRecordReadsBackInANewStore) {
    ASSERT_TRUE(open()->Save(fullRecord()));
    // A second store reads the file the first one wrote.
    EXPECT_EQ(open()->Get(), fullRecord());
    auto text = readFile(file);
    EXPECT_NE(text.find(R"("manual_devices": [
    {
      "device_id": "m1",
      "ip": "10.0.0.9",
      "port": 23457,
      "name": "nas"
    },
    {
      "ip": "10.0.0.10",
      "port": 30000
    }
  ],)"),
              std::string::npos)
        << text;
}

TEST_F(StoreTest, FileKeysOverrideDefaultsOneByOne) {
    struct Case {
        const char* name;
        const char* text;
        Settings want;
    };
    Settings onlyName = expectedDefaults();
    onlyName.DeviceName = "";  // an empty name in the file stays empty
    Settings ports = expectedDefaults();
    ports.TransferPort = 30000;
    Settings lists = expectedDefaults();
    lists.MonitoredNicIDs = {"eth1"};
    Settings heartbeat = expectedDefaults();
    heartbeat.DeviceTimeoutMs = 0;
    // Each case rewrites the file and opens a fresh store. A key is taken only if it has the right
    // type, and a file that fails to parse or is not an object gives all defaults. For example,
    // "wrong-typed key" keeps discovery_port at 23456 but takes transfer_port 30000. The zero
    // heartbeat is refused while device_timeout_ms 0 is kept, and "truncated" does not even take
    // its device_name.
    Case cases[] = {
        {"only device_name", R"({"device_name": ""})", onlyName},
        {"wrong-typed key", R"({"discovery_port": "x", "transfer_port": 30000})", ports},
        {"null and unknown keys", R"({"monitored_nic_ids": ["eth1"], "scan_ranges": null, "x": 1})",
         lists},
        {"non-positive heartbeat", R"({"heartbeat_interval_ms": 0, "device_timeout_ms": 0})",
         heartbeat},
        {"negative heartbeat", R"({"heartbeat_interval_ms": -5})", expectedDefaults()},
        {"truncated", R"({"device_name": "other", "transfer_port": 3)", expectedDefaults()},
        {"not an object", R"(["device_name"])", expectedDefaults()},
        {"empty file", "", expectedDefaults()},
    };
    for (const auto& c : cases) {
        auto store = openWith(c.text);
        ASSERT_TRUE(store) << c.name;
        EXPECT_EQ(store->Get(), c.want) << c.name;
    }
}

TEST_F(StoreTest, TruncatedFileIsOverwrittenCompleteBySave) {
    // The file is cut off mid-key, so Get gives the defaults.
    auto store = openWith(R"({"device_name": "other", "transf)");
    ASSERT_TRUE(store);
    Settings s = store->Get();
    s.DeviceGUID = "8c1f0c9e-0000-4000-8000-000000000002";
    ASSERT_TRUE(store->Save(s));
    auto parsed = json::Parse(readFile(file));
    ASSERT_TRUE(parsed);
    // 17 keys, as in defaultFileText: every field is written, not only the ones that were read.
    EXPECT_EQ(parsed->size(), 17u);
    // FromJson gets an empty Settings as its base, so equality with s needs every field to come
    // from the file.
    EXPECT_EQ(Settings::FromJson(*parsed, Settings{}), s);
}

TEST_F(StoreTest, MachineDependentDefaults) {
    {
        ScopedEnv noName("COMPUTERNAME", std::nullopt);
        // With COMPUTERNAME unset, the device name falls back to the host name.
        EXPECT_EQ(open()->Get().DeviceName, hostName());
        ASSERT_FALSE(hostName().empty());
    }
    {
        ScopedEnv noHome("HOME", std::nullopt);
        // Without HOME, the save directory is the relative Downloads/Vestrel.
        EXPECT_EQ(open()->Get().DefaultSaveDirectory, "Downloads/Vestrel");
    }
}

TEST_F(StoreTest, ConfigFolderChoice) {
    TempDir homeDir;
    ScopedEnv realHome("HOME", homeDir.Path().string());
    {
        ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(open()->Path(), homeDir.Path() / ".config" / "Vestrel" / "settings.json");
    }
    {
        ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
        EXPECT_EQ(open()->Path(), homeDir.Path() / ".config" / "Vestrel" / "settings.json");
    }
    {
        ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
        ScopedEnv noHome("HOME", std::nullopt);
        // With no absolute XDG_CONFIG_HOME and no HOME there is no folder to use, so NewStore
        // fails.
        EXPECT_FALSE(Store::NewStore());
    }
    {
        // The folder cannot be made: a file stands where a parent folder should be.
        writeFile(tmp.Path() / "plain", "x");
        ScopedEnv blocked("XDG_CONFIG_HOME", (tmp.Path() / "plain").string());
        auto store = Store::NewStore();
        ASSERT_FALSE(store);
        // The error must name the path that blocked the folder.
        EXPECT_NE(store.error().Text().find("plain"), std::string::npos) << store.error().Text();
    }
    // NewStoreAt creates the missing parent folders as well.
    auto at = Store::NewStoreAt(tmp.Path() / "a" / "b");
    ASSERT_TRUE(at);
    EXPECT_TRUE(fs::is_directory(tmp.Path() / "a" / "b"));
}

TEST_F(StoreTest, ReadOnlyFileFailsSaveButRecordIsReplaced) {
    auto store = open();
    ASSERT_TRUE(store->Save(store->Get()));
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    auto before = readFile(file);

    auto failed = store->Save(fullRecord());
    EXPECT_FALSE(failed);
    // Get returns the new record even though Save failed, so the record in memory is replaced
    // whatever the write's outcome.
    EXPECT_EQ(store->Get(), fullRecord());
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFileWhole) {
    auto store = open();
    ASSERT_TRUE(store->Save(store->Get()));
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    auto before = readFile(file);

    // A file size limit makes the write fail part-way, as a full disk would.
    struct rlimit old {};
    // The limit is restored straight after Save with no assertion in between, so no early return
    // can leave the process limited. SIGXFSZ is ignored so that exceeding the limit makes the
    // write fail with an error instead of ending the process.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // 64 bytes is far below the size of a saved record such as defaultFileText, so the write fails
    // part-way.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = store->Save(fullRecord());
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved);
    // The old file is unchanged, and no partial file remains beside it.
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_EQ(store->Get(), fullRecord());

    // The next save succeeds and keeps the mode the user gave the file.
    ASSERT_TRUE(store->Save(fullRecord()));
    EXPECT_EQ(open()->Get(), fullRecord());
    // The replaced file keeps 0600 rather than taking the 0644 a fresh file gets.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, SaveWritesThroughASymbolicLink) {
    fs::create_directories(folder);
    auto real = tmp.Path() / "real.json";
    writeFile(real, "{}");
    // settings.json is a symbolic link to real.json, which lies outside the folder.
    fs::create_symlink(real, file);
    auto store = open();
    ASSERT_TRUE(store->Save(fullRecord()));
    // Save changes the target's content and leaves the link in place.
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(Settings::FromJson(json::Parse(readFile(real)).value(), Settings{}), fullRecord());
}

TEST_F(StoreTest, ConcurrentSavesLeaveTheFileEqualToTheRecord) {
    auto store = open();
    // Rounds of simultaneous saves; after each round the file must hold the record
    // that the store ended with, whichever save came last.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            // Each thread counts itself ready and spins until all six have done so, so the six
            // saves start as close together as possible.
            threads.emplace_back([&, t] {
                Settings s = fullRecord();
                s.DeviceName = "writer " + std::to_string(round) + "/" + std::to_string(t);
                ++ready;
                while (ready < 6) std::this_thread::yield();
                EXPECT_TRUE(store->Save(std::move(s)));
            });
        }
        for (auto& thread : threads) thread.join();
        auto parsed = json::Parse(readFile(file));
        ASSERT_TRUE(parsed);
        // Whichever save finished last, the file and Get must agree, so the store has to keep its
        // record update and its file write in the same order.
        ASSERT_EQ(Settings::FromJson(*parsed, Settings{}), store->Get()) << "round " << round;
    }
}
