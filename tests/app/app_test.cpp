/*
 * Tests the App end to end on a TestShell that records every event, message box and window hide.
 * Fixture writes settings into a temporary folder with port 0 and short timings, runs the App in
 * the background and force-ends the shell before the App is destroyed. Tests call App methods
 * directly or through shell.Call, then check the recorded events and payloads, the saved settings,
 * or the live transfer server. Table-driven cases cover the close behaviour and the device
 * registry's state changes; others cover manual devices, acceptance, progress throttling, scans
 * against fake probe listeners, and calls made before a working startup.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "net/socket.h"
#include "support/temp_env.h"
#include "support/test_shell.h"
#include "transfer/framing.h"

using namespace vestrel;
using namespace vestrel::app;
using namespace std::chrono_literals;
using vestrel::testing::TempDir;
using vestrel::testing::TestShell;

namespace {

// An App on a test shell, its settings in a temporary folder, no adapters (so
// discovery sends nothing) and short time limits.
struct Fixture {
    TempDir dir;
    TestShell shell;
    std::unique_ptr<App> app;

    // edit changes the settings before they are saved and timing changes AppTiming before the App
    // is built; either may be null.
    explicit Fixture(std::function<void(settings::Settings&)> edit = nullptr,
                     std::function<void(AppTiming&)> timing = nullptr) {
        auto store = settings::Store::NewStoreAt(dir.Path() / "config").value();
        auto s = store->Get();
        s.TransferPort = 0;  // any free port: tests run side by side
        s.DefaultSaveDirectory = (dir.Path() / "inbox").string();
        if (edit) edit(s);
        EXPECT_TRUE(store->Save(s).has_value());

        AppOptions options;
        // OpenStore reopens the same config folder, so the App starts from exactly the settings
        // the fixture saved.
        options.OpenStore = [folder = dir.Path() / "config"] {
            return settings::Store::NewStoreAt(folder);
        };
        options.Nics = [] { return std::vector<models::NicInfo>{}; };
        // AcceptWait of 300 ms is what the refusal case in AcceptanceDecisions times; the one-hour
        // startup delay and prober period keep both from running during a test, and a
        // ScanIntervalUnit of 100 ms makes one saved "minute" 100 ms long.
        options.Timing.AcceptWait = 300ms;
        options.Timing.StartupScanDelay = 1h;
        options.Timing.ScanIntervalUnit = 100ms;
        options.Timing.Prober.Period = 1h;
        if (timing) timing(options.Timing);
        app = std::make_unique<App>(shell, options);
        EXPECT_TRUE(shell.RunInBackground(app->Window(), app->Hooks(), app->Methods()));
    }
    // The shell's run is ended and waited for, up to 10 s, before the App is reset.
    ~Fixture() {
        shell.ForceEnd();
        shell.WaitRunEnded(10s);
        app.reset();
    }
    size_t count(const std::string& name) { return shell.Payloads(name).size(); }
};

// Tests that need a live address overwrite IPs and Port.
models::DeviceInfo broadcastDevice(const std::string& id, bool online = true) {
    models::DeviceInfo d;
    d.DeviceID = id;
    d.Name = "peer-" + id;
    d.IPs = {"127.0.0.9"};
    d.Port = 23457;
    d.Online = online;
    d.Source = "broadcast";
    return d;
}

}  // namespace

TEST(App, WindowSettings) {
    TestShell shell;
    App app(shell);
    auto w = app.Window();
    EXPECT_EQ(w.Title, "Vestrel");
    EXPECT_EQ(std::tie(w.Width, w.Height, w.MinWidth, w.MinHeight),
              std::make_tuple(1100, 700, 800, 550));
    EXPECT_EQ(std::tie(w.BackgroundR, w.BackgroundG, w.BackgroundB, w.BackgroundA),
              std::make_tuple(uint8_t(240), uint8_t(240), uint8_t(240), uint8_t(255)));
}

TEST(App, StartupWiresServicesAndLoadsManualDevices) {
    Fixture f([](settings::Settings& s) {
        // The first entry has no identifier and port 0, the second a fixed identifier and port
        // 4000.
        s.ManualDevices = {models::ManualDevice{"", "127.0.0.50", 0, "nas"},
                           models::ManualDevice{"fixed-id", "127.0.0.51", 4000, ""}};
    });
    auto store = f.app->Store();
    ASSERT_NE(store, nullptr);
    // The stored entry without an identifier got one, and it was written.
    auto saved = settings::Store::NewStoreAt(f.dir.Path() / "config").value()->Get();
    ASSERT_EQ(saved.ManualDevices.size(), 2u);
    // The missing identifier was generated as a 36-character string; the given one is kept
    // unchanged.
    EXPECT_EQ(saved.ManualDevices[0].DeviceID.size(), 36u);
    EXPECT_EQ(saved.ManualDevices[1].DeviceID, "fixed-id");
    EXPECT_FALSE(saved.DeviceGUID.empty());

    auto devices = f.app->GetDevices();
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& d : devices) {
        EXPECT_FALSE(d.Online);
        EXPECT_EQ(d.Source, "manual");
        if (d.DeviceID == "fixed-id") {
            EXPECT_EQ(d.Port, 4000);
        } else {
            EXPECT_EQ(d.Port, store->Get().TransferPort);  // stored 0: the current port
            EXPECT_EQ(d.Name, "nas");
        }
    }
    // No event for loaded devices; the transfer server is up and answers probes.
    EXPECT_EQ(f.count("device:added"), 0u);
    ASSERT_NE(f.app->TransferServer(), nullptr);
    // The fixture asked for port 0, so the probe goes to the port the server actually bound; the
    // answer's body must contain this device's GUID.
    auto conn = net::TcpConn::Dial("127.0.0.1", f.app->TransferServer()->Port(), 1s).value();
    conn.SetDeadline(Clock::now() + 5s);
    ASSERT_TRUE(transfer::WriteMsg(conn, models::MsgProbe).has_value());
    auto answer = transfer::ReadMsg(conn).value();
    EXPECT_EQ(answer.Type, models::MsgProbeResponse);
    EXPECT_NE(answer.Body.find(saved.DeviceGUID), std::string::npos);
}

TEST(App, CloseBehaviourTable) {
    struct Case {
        std::string behavior;
        bool force;
        std::vector<BoxAnswer> answers;
        bool keepsRunning;
        int hides;
        int boxes;
    };
    // keepsRunning is onBeforeClose's result. An empty or capitalised "Minimize" value behaves
    // like "ask": Yes hides the window, No quits, Cancel or closing the box keeps the window
    // without hiding. forceQuit skips both the box and the hide.
    const Case cases[] = {
        {"quit", false, {}, false, 0, 0},
        {"minimize", false, {}, true, 1, 0},
        {"ask", false, {BoxAnswer::Yes}, true, 1, 1},
        {"ask", false, {BoxAnswer::No}, false, 0, 1},
        {"ask", false, {BoxAnswer::Cancel}, true, 0, 1},
        {"ask", false, {BoxAnswer::Closed}, true, 0, 1},
        {"", false, {BoxAnswer::No}, false, 0, 1},
        {"Minimize", false, {BoxAnswer::Cancel}, true, 0, 1},
        {"minimize", true, {}, false, 0, 0},
        {"ask", true, {}, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behavior + (c.force ? " forced" : ""));
        Fixture f([&](settings::Settings& s) { s.CloseBehavior = c.behavior; });
        f.app->forceQuit = c.force;
        f.shell.QueueBoxAnswers(c.answers);
        EXPECT_EQ(f.app->onBeforeClose(f.shell.ShellContext()), c.keepsRunning);
        EXPECT_EQ(f.shell.HideCount(), c.hides);
        auto boxes = f.shell.Boxes();
        ASSERT_EQ(int(boxes.size()), c.boxes);
        if (!boxes.empty()) {
            EXPECT_EQ(boxes[0].Text, "最小化到托盘 or 退出？");
            EXPECT_EQ(boxes[0].Caption, "关闭确认");
            EXPECT_EQ(boxes[0].Buttons, BoxButtons::YesNoCancel);
            EXPECT_EQ(boxes[0].DefaultButton, BoxAnswer::No);
        }
    }
}

TEST(App, RegistryTransitionsAndEvents) {
    Fixture f;
    auto& app = *f.app;
    struct Step {
        std::function<void()> act;
        std::string event;
        std::optional<bool> onlineAfter;  // nullopt: absent
    };
    const std::string id = "dev-1";
    auto online = [&](bool flag) {
        return [&, flag] { app.onDeviceOnline(broadcastDevice(id, flag)); };
    };
    auto offline = [&] { app.onDeviceOffline(id); };
    const Step steps[] = {
        {offline, "device:offline", std::nullopt},  // absent + offline: stays absent
        {online(true), "device:online", true},      // absent -> online
        {online(true), "device:online", true},      // online -> online, replaced
        {offline, "device:offline", false},         // online -> offline
        {offline, "device:offline", false},         // offline -> offline
        {online(false), "device:online", false},    // a renamed offline device stays offline
        {online(true), "device:online", true},      // offline -> online
        {[&] { app.RemoveManualDevice(id); }, "device:offline", std::nullopt},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        f.shell.ClearEvents();
        // Every step must emit exactly one event; an offline event's payload carries only the
        // device_id.
        steps[i].act();
        auto events = f.shell.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].Name, steps[i].event);
        if (steps[i].event == "device:offline") {
            EXPECT_EQ(events[0].Payload, json::Json({{"device_id", id}}));
        }
        auto d = app.getDevice(id);
        // A nullopt onlineAfter means the device must be absent from the registry after the step.
        EXPECT_EQ(d.has_value(), steps[i].onlineAfter.has_value());
        if (d && steps[i].onlineAfter) {
            EXPECT_EQ(d->Online, *steps[i].onlineAfter);
        }
    }
}

TEST(App, ManualDevicesAddDuplicateRemoveAndReload) {
    Fixture f;
    auto& app = *f.app;
    ASSERT_TRUE(app.AddManualDevice("127.0.0.60", 0).has_value());
    auto added = f.shell.Payloads("device:added");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]["source"], "manual");
    EXPECT_EQ(added[0]["online"], false);
    // A stored port of 0 is reported as the current transfer port.
    EXPECT_EQ(added[0]["port"], app.Store()->Get().TransferPort);
    EXPECT_EQ(added[0]["ips"], json::Json::array({"127.0.0.60"}));
    std::string id = added[0]["device_id"];

    // The same address again, with another port and a name: success, nothing new.
    ASSERT_TRUE(app.AddScannedDevice("127.0.0.60", 999, "other").has_value());
    EXPECT_EQ(f.count("device:added"), 1u);
    EXPECT_EQ(app.Store()->Get().ManualDevices.size(), 1u);

    // Removed from the registry but not from the settings: the next save brings it
    // back under the same identifier, offline, without "device:added".
    app.RemoveManualDevice(id);
    EXPECT_FALSE(app.getDevice(id).has_value());
    ASSERT_TRUE(app.SaveSettings(app.Store()->Get()).has_value());
    auto back = app.getDevice(id);
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->Online);
    EXPECT_EQ(f.count("device:added"), 1u);
}

// Sixteen threads add sixteen distinct addresses at once; both the saved list and the added events
// must reach 16, so no concurrent update of the settings overwrote another.
TEST(App, ConcurrentAddsLoseNoManualDevice) {
    Fixture f;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            EXPECT_TRUE(f.app->AddManualDevice("127.0.1." + std::to_string(i), 0).has_value());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(f.app->Store()->Get().ManualDevices.size(), 16u);
    EXPECT_EQ(f.count("device:added"), 16u);
}

TEST(App, SendToUnknownDeviceFailsAtOnce) {
    Fixture f;
    // An unknown device identifier fails before the file path is looked at.
    auto r = f.app->SendFile("nope", "/etc/hostname");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "设备不存在：nope");
    auto viaPage =
        f.shell.Call("SendFolderWithIps", json::Json::array({"nope", "/tmp", {"1.2.3.4"}}));
    ASSERT_FALSE(viaPage.has_value());
    EXPECT_EQ(viaPage.error().Text(), "设备不存在：nope");
    // For an unknown device ProbeTargetIPs returns null rather than an error.
    EXPECT_EQ(f.shell.Call("ProbeTargetIPs", json::Json::array({"nope"})).value(), nullptr);
}

TEST(App, ProbeTargetIPsMarksReachableAddresses) {
    Fixture f;
    auto listener = net::TcpListener::Listen("127.0.0.1", 0).value();
    auto d = broadcastDevice("t");
    d.IPs = {"127.0.0.1", "127.0.0.2"};  // nothing listens on .2 at that port
    d.Port = listener.Port();
    f.app->onDeviceOnline(d);
    auto rows = f.shell.Call("ProbeTargetIPs", json::Json::array({"t"})).value();
    // Rows keep the device's IP order, and only reachable addresses are selected.
    EXPECT_EQ(rows, json::Json::parse(R"([{"ip":"127.0.0.1","reachable":true,"selected":true},
                                          {"ip":"127.0.0.2","reachable":false,"selected":false}])"));
}

TEST(App, AcceptanceDecisions) {
    models::AcceptRequest request{"tid-1", "peer", "a.txt", 10, false, 0};
    {
        SCOPED_TRACE("auto accept: no event, default folder");
        Fixture f([](settings::Settings& s) { s.AutoAccept = true; });
        auto answer = f.app->askUserAccept(request);
        EXPECT_TRUE(answer.Accepted);
        EXPECT_EQ(answer.SaveDirectory, (f.dir.Path() / "inbox").string());
        EXPECT_EQ(f.count("transfer:request"), 0u);
    }
    {
        SCOPED_TRACE("decision with an empty folder takes the default folder");
        Fixture f;
        // The page thread waits for the request event, then accepts with an empty folder, which
        // must turn into the default save folder.
        std::thread page([&] {
            ASSERT_TRUE(f.shell.WaitForEvent("transfer:request", 5s).has_value());
            f.app->AcceptTransfer("tid-1", "", true);
        });
        auto answer = f.app->askUserAccept(request);
        page.join();
        EXPECT_TRUE(answer.Accepted);
        EXPECT_EQ(answer.SaveDirectory, (f.dir.Path() / "inbox").string());
        EXPECT_EQ(f.shell.Payloads("transfer:request")[0], request.ToJson());
    }
    {
        SCOPED_TRACE("no decision in time: refused; a late answer has no effect");
        Fixture f;
        auto start = Clock::now();
        auto answer = f.app->askUserAccept(request);
        // 290 ms rather than the full 300 ms AcceptWait leaves room for clock rounding.
        EXPECT_GE(Clock::now() - start, 290ms);
        EXPECT_FALSE(answer.Accepted);
        EXPECT_EQ(answer.SaveDirectory, "");
        // The answer for an id whose wait already ended is dropped without effect.
        f.app->AcceptTransfer("tid-1", "/x", true);  // returns at once, changes nothing
    }
}

TEST(App, ProgressTableKeepsTheFinalRecordAndThrottlesEvents) {
    // An interval of one hour means only records that bypass throttling produce events: the first
    // record of a transfer and its final one.
    Fixture f([](settings::Settings&) {}, [](AppTiming& t) { t.ProgressInterval = 1h; });
    models::TransferProgress p;
    p.TransferID = "x";
    p.Direction = "receive";
    p.Status = "transfer";
    p.Transferred = 1;
    f.app->onProgress(p);
    p.Transferred = 2;
    // The table is updated with every record, even when the event is held back, so Transferred
    // reads 2 while only one update event went out.
    f.app->onProgress(p);  // held back, but stored
    EXPECT_EQ(f.app->GetTransfers()[0].Transferred, 2);
    EXPECT_EQ(f.count("transfer:update"), 1u);
    p.Status = "done";
    // A final status is emitted at once despite the interval, giving the second event.
    f.app->onProgress(p);
    EXPECT_EQ(f.count("transfer:update"), 2u);
    p.Status = "transfer";  // a late worker record after the final one
    p.Transferred = 1;
    // Once a transfer is done, a later record neither replaces the stored one nor emits an event.
    f.app->onProgress(p);
    auto list = f.app->GetTransfers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Status, "done");
    EXPECT_EQ(f.count("transfer:update"), 2u);
}

// With no scan ranges, neither the direct runScan nor the background StartScan emits any scan
// event; the sleep gives the background scan time to run.
TEST(App, ScanWithoutRangesEmitsNothing) {
    Fixture f;
    f.app->runScan();
    f.app->StartScan();
    std::this_thread::sleep_for(100ms);
    for (auto name : {"scan:start", "scan:progress", "scan:result", "scan:done"})
        EXPECT_EQ(f.count(name), 0u) << name;
}

TEST(App, ScanOfTwentyAddressesReportsEveryInstance) {
    // Two fake instances among 127.0.3.1-20 answer probes on one port.
    auto listenerA = net::TcpListener::Listen("127.0.3.5", 0).value();
    int port = listenerA.Port();
    auto listenerB = net::TcpListener::Listen("127.0.3.9", port).value();
    auto serve = [](net::TcpListener l, std::string id) {
        for (;;) {
            auto c = l.Accept();
            if (!c) return;
            c->SetDeadline(Clock::now() + 2s);
            // serve answers any readable first frame with a probe response; a connection that
            // sends nothing within 2 s is skipped.
            if (!transfer::ReadMsg(*c)) continue;
            json::Json body = {{"device_id", id},
                               {"device_name", "name-" + id},
                               {"transfer_port", 23457},
                               {"ip_addresses", nullptr}};
            (void)transfer::WriteMsg(*c, models::MsgProbeResponse, &body);
        }
    };
    std::thread a(serve, listenerA, "A"), b(serve, listenerB, "B");

    Fixture f([&](settings::Settings& s) {
        s.ScanRanges = {"127.0.3.1-20"};
        s.ScanIntervalMinutes = 0;
    });
    // The port is saved straight to the store after startup, so the scan probes every address on
    // the fake listeners' port.
    f.app->Store()->Save([&] {
        auto s = f.app->Store()->Get();
        s.TransferPort = port;
        return s;
    }());
    f.app->runScan();
    // Closing the listeners makes Accept fail, ending both serve loops so their threads can be
    // joined.
    listenerA.Close();
    listenerB.Close();
    a.join();
    b.join();

    auto events = f.shell.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().Name, "scan:start");
    EXPECT_EQ(events.front().Payload, json::Json({{"total", 20}}));
    int maxScanned = 0;
    std::set<std::string> ids;
    bool done = false;
    // Every progress event has total 20 and the highest scanned count reaches 20; results must all
    // come before scan:done and name exactly A and B.
    for (const auto& e : events) {
        if (e.Name == "scan:progress") {
            EXPECT_EQ(e.Payload["total"], 20);
            maxScanned = std::max(maxScanned, int(e.Payload["scanned"]));
        }
        if (e.Name == "scan:result") {
            EXPECT_FALSE(done);
            ids.insert(e.Payload["device_id"]);
            EXPECT_EQ(e.Payload["device_name"], "name-" + std::string(e.Payload["device_id"]));
        }
        if (e.Name == "scan:done") {
            done = true;
            EXPECT_TRUE(e.Payload.is_null());
        }
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(maxScanned, 20);
    EXPECT_EQ(ids, (std::set<std::string>{"A", "B"}));
}

TEST(App, ScheduledScanFollowsSavedInterval) {
    // One "minute" is 100 ms here; the range has one address that never answers.
    Fixture f([](settings::Settings& s) {
        s.ScanRanges = {"127.0.4.1"};
        s.ScanIntervalMinutes = 0;
    });
    auto s = f.app->Store()->Get();
    s.ScanIntervalMinutes = 3;  // every 300 ms, first one 300 ms after saving
    ASSERT_TRUE(f.app->SaveSettings(s).has_value());
    // At 150 ms the first scheduled scan, due at 300 ms, has not started yet.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(f.count("scan:start"), 0u);
    ASSERT_TRUE(f.shell.WaitForEvent("scan:done", 3s).has_value());
    // This wait starts from the events already recorded, so it needs a second scan:done, proving
    // the schedule repeats.
    ASSERT_TRUE(
        f.shell.WaitForEvent("scan:done", 3s, nullptr, f.shell.Events().size()).has_value());

    s.ScanIntervalMinutes = 0;  // stops the schedule
    ASSERT_TRUE(f.app->SaveSettings(s).has_value());
    std::this_thread::sleep_for(700ms);  // let a scan that was running finish
    auto before = f.count("scan:start");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(f.count("scan:start"), before);
    auto seen = f.shell.Events().size();
    f.app->StartScan();  // on demand still works
    ASSERT_TRUE(f.shell.WaitForEvent("scan:start", 3s, nullptr, seen).has_value());
}

TEST(App, CallsBeforeStartupOrWithoutSettingsAnswerAtOnce) {
    TestShell shell;
    AppOptions options;
    // Opening the store always fails, so startup never gets settings; ReadyWait of 50 ms bounds
    // how long the later calls wait before failing with the not-ready error.
    options.OpenStore = []() -> Result<std::shared_ptr<settings::Store>> {
        return Fail("no config folder");
    };
    options.Timing.ReadyWait = 50ms;
    App app(shell, options);
    // Before startup: empty lists, clear errors.
    EXPECT_TRUE(app.GetDevices().empty());
    EXPECT_TRUE(app.GetTransfers().empty());
    EXPECT_EQ(app.GetSettings().error().Text(), "服务尚未就绪");
    ASSERT_TRUE(shell.RunInBackground(app.Window(), app.Hooks(), app.Methods()));
    // Startup failed to open the settings: still no crash, no hang.
    EXPECT_EQ(app.AddManualDevice("1.2.3.4", 0).error().Text(), "服务尚未就绪");
    EXPECT_EQ(app.SendFile("x", "/y").error().Text(), "服务尚未就绪");
    app.StartScan();
    app.NotifyNameChange("n");
    // Neither StartScan nor NotifyNameChange emitted anything while the App had no settings.
    EXPECT_TRUE(shell.Events().empty());
    shell.ForceEnd();
    EXPECT_TRUE(shell.WaitRunEnded(5s));
}
