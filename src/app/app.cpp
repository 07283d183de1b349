/*
 * Runs the desktop application object. Startup opens the settings store, builds the discovery
 * service, prober, scanner, transfer server and sender, and points their callbacks at the device
 * registry and transfer table; only then does it set ready_, which readyStore reads with acquire
 * ordering. Bound calls check readyStore or waitReady first, so before startup, or after a failed
 * store, they return the not-ready error or do nothing. Sends, scans, the scan schedule and update
 * checks run on tasks_ under ctx. Callbacks from the prober and scanner pass through gate_.
 * Destruction cancels ctx, stops the services, waits for tasks_ and closes the gate last.
 */
#include "app/app.h"

#include <algorithm>

#include "app/binding.h"
#include "base/log.h"
#include "base/uuid.h"
#include "discovery/nics.h"
#include "net/socket.h"
#include "platform/autostart.h"
#include "platform/file_actions.h"

namespace vestrel::app {

namespace {

// Error text that bound calls return before the services exist.
constexpr const char* notReady = "服务尚未就绪";

// The four end states of a transfer. onProgress uses them so that a record which has ended never
// goes back to a busy one.
bool isFinalStatus(std::string_view status) {
    return status == models::StatusDone || status == models::StatusFailed ||
           status == models::StatusCanceled || status == models::StatusRejected;
}

// Builds a registry entry for a device entered by address: one IP, marked manual, and offline
// until the prober reports on it.
models::DeviceInfo manualRecord(const std::string& id, const std::string& name,
                                const std::string& ip, int64_t port) {
    models::DeviceInfo d;
    d.DeviceID = id;
    d.Name = name;
    d.IPs = {ip};
    d.Port = port;
    d.Online = false;
    d.Source = std::string(models::SourceManual);
    return d;
}

}  // namespace

json::Json IpReachability::ToJson() const {
    json::Json j;
    j["ip"] = Ip;
    j["reachable"] = Reachable;
    j["selected"] = Selected;
    return j;
}

// now_ falls back to the steady clock when the options give none, and the throttle is built with
// it, so a supplied Now also drives progress pacing. The updater's callbacks turn an offer into an
// update:available event and its messages into a box whose headless answer is Ok; every icon other
// than Error maps to Information.
App::App(Shell& shell, AppOptions options)
    : shell_(shell),
      options_(std::move(options)),
      now_(options_.Now ? options_.Now : SteadyNow()),
      throttle_(options_.Timing.ProgressInterval, now_),
      updater_(options_.Update) {
    updater_.OnUpdateAvailable = [this](const json::Json& offer) {
        emit("update:available", offer);
    };
    updater_.ShowMessage = [this](const std::string& text, const std::string& caption,
                                  desktop::MessageIcon icon) {
        MessageBoxRequest box;
        box.Text = text;
        box.Caption = caption;
        box.Icon = icon == desktop::MessageIcon::Error ? BoxIcon::Error : BoxIcon::Information;
        box.HeadlessAnswer = BoxAnswer::Ok;
        shell_.MessageBox(box);
    };
}

// Cancelling ctx first lets tasks that wait on it return, and the servers stop before tasks_ is
// waited for. The gate closes only after everything App owns has finished.
App::~App() {
    cancel.Cancel();
    if (discoverySvc) discoverySvc->Stop();
    if (transferSrv) {
        transferSrv->Stop();
        transferSrv->Wait();  // its handlers report into this object
    }
    tasks_.Wait();
    gate_->Close();  // the prober's checks and the scanner's probes may outlive us
}

WindowOptions App::Window() const {
    WindowOptions w;
    w.Title = "Vestrel";
    w.Width = 1100;
    w.Height = 700;
    w.MinWidth = 800;
    w.MinHeight = 550;
    w.BackgroundR = w.BackgroundG = w.BackgroundB = 240;
    w.BackgroundA = 255;
    return w;
}

ShellHooks App::Hooks() {
    ShellHooks h;
    h.Startup = [this](const StopSignal& c) { startup(c); };
    h.Shutdown = [this](const StopSignal& c) { shutdown(c); };
    h.BeforeClose = [this](const StopSignal& c) { return onBeforeClose(c); };
    return h;
}

void App::emit(const std::string& name, const json::Json& payload) {
    shell_.Emit(name, payload);
}

// The acquire pairs with the release store at the end of wiring in startup, so a non-null result
// also means every service pointer is already set.
std::shared_ptr<settings::Store> App::readyStore() const {
    return ready_.load(std::memory_order_acquire) ? store : nullptr;
}

std::shared_ptr<settings::Store> App::Store() const {
    return readyStore();
}

// ---- lifecycle ----

void App::startup(const StopSignal& shellContext) {
    // ctx is derived from the shell's signal, so either shutdown's cancel or the shell's own stop
    // ends every task started with it.
    auto [c, h] = StopSignal::WithCancel(shellContext);
    ctx = c;
    cancel = h;
    initTray();

    auto opened = options_.OpenStore ? options_.OpenStore() : settings::Store::NewStore();
    // Without a store nothing else is built. startupDone_ is still set, so waiting bound calls
    // stop waiting and report not ready.
    if (!opened) {
        Logf("app", "加载配置失败：{}", opened.error().Text());
        startupDone_.Set();
        return;
    }
    store = *opened;

    discovery::Options discoveryOptions;
    discoveryOptions.Nics = options_.Nics;
    discoveryOptions.Now = options_.Now;
    discoveryOptions.Times = options_.Timing.Discovery;
    if (!options_.DiscoveryListenIP.empty()) discoveryOptions.ListenIP = options_.DiscoveryListenIP;
    discoverySvc = discovery::Service::NewService(store, discoveryOptions);
    prober = discovery::Prober::NewProber(options_.Timing.Prober);
    scanner = std::make_unique<discovery::Scanner>();
    transferSrv = std::make_unique<transfer::Server>(store, discoverySvc->DeviceID(),
                                                     options_.Timing.Transfer);
    sender = std::make_unique<transfer::Sender>(store, options_.Timing.Transfer);

    // Callbacks are attached before any service starts, so early events reach the registry. The
    // prober's callbacks go through the gate because its checks may outlive this object.
    discoverySvc->OnOnline = [this](const models::DeviceInfo& d) { onDeviceOnline(d); };
    discoverySvc->OnOffline = [this](const std::string& id) { onDeviceOffline(id); };
    prober->OnOnline = [this, gate = gate_](const models::DeviceInfo& d) {
        gate->Run([&] { onDeviceOnline(d); });
    };
    prober->OnOffline = [this, gate = gate_](const std::string& id) {
        gate->Run([&] { onDeviceOffline(id); });
    };
    transferSrv->OnTransferRequest = [this](const models::AcceptRequest& r) {
        return askUserAccept(r);
    };
    transferSrv->OnProgress = [this](models::TransferProgress p) { onProgress(p); };
    sender->OnProgress = [this](models::TransferProgress p) { onProgress(p); };
    // Published after every member is assigned and before the services start, so callbacks that
    // call readyStore already see the store.
    ready_.store(true, std::memory_order_release);

    discoverySvc->Start();
    if (auto started = transferSrv->Start(); !started)
        Logf("app", "传输服务启动失败：{}", started.error().Text());
    loadManualDevices();
    prober->Start(ctx);
    startScheduledScan();
    startupDone_.Set();

    auto delay = options_.Timing.StartupScanDelay;
    // The first scan waits StartupScanDelay (2 s by default). It is skipped when ctx stops during
    // the wait.
    tasks_.Go([this, delay, stop = ctx] {
        if (!stop.WaitFor(delay)) runScan();
    });
    tasks_.Go([this, stop = ctx] { updater_.checkUpdateOnStartup(stop); });
}

// Cancels the scheduled scan loop, stops both services, then cancels ctx. It waits for nothing;
// the destructor does the waiting.
void App::shutdown(const StopSignal&) {
    stopTray();
    {
        std::lock_guard lock(scanCancelMu);
        if (scanCancel) scanCancel->Cancel();
    }
    if (discoverySvc) discoverySvc->Stop();
    if (transferSrv) transferSrv->Stop();
    cancel.Cancel();
}

// Returns true to keep the app running and false to let the close go through. The tray's quit sets
// forceQuit so its close is not asked about again. Without a ready store the behaviour is to ask.
bool App::onBeforeClose(const StopSignal& shellContext) {
    if (forceQuit.load()) return false;
    std::string behavior(settings::CloseAsk);
    if (auto s = readyStore()) behavior = s->Get().CloseBehavior;
    if (behavior == settings::CloseQuit) return false;
    if (behavior == settings::CloseMinimize) {
        shell_.Hide();
        return true;
    }
    return askCloseBehavior(shellContext);
}

bool App::askCloseBehavior(const StopSignal&) {
    MessageBoxRequest box;
    box.Text = "最小化到托盘 or 退出？";
    box.Caption = "关闭确认";
    box.Buttons = BoxButtons::YesNoCancel;
    box.Icon = BoxIcon::Question;
    box.DefaultButton = BoxAnswer::No;
    // Without a screen nobody can answer: a quit request then means quit.
    box.HeadlessAnswer = BoxAnswer::No;
    // Yes hides to the tray, No quits, and Cancel or a closed box keeps the window as it is.
    switch (shell_.MessageBox(box)) {
        case BoxAnswer::Yes:
            shell_.Hide();
            return true;
        case BoxAnswer::No:
            return false;
        default:
            return true;
    }
}

// ---- settings ----

bool App::waitReady() {
    // Returns as soon as startup finishes, or after ReadyWait (5 s by default) if startup is still
    // running. A failed startup ends the wait but leaves readyStore null.
    startupDone_.WaitFor(options_.Timing.ReadyWait);
    return readyStore() != nullptr;
}

Result<settings::Settings> App::GetSettings() {
    if (!waitReady()) return Fail(notReady);
    return store->Get();
}

Status App::SaveSettings(settings::Settings s) {
    if (!waitReady()) return Fail(notReady);
    {
        // Held across the save so it cannot interleave with the read-change-save sequences in
        // AddScannedDevice or loadManualDevices.
        std::lock_guard lock(manualDevicesMu);
        if (auto saved = store->Save(std::move(s)); !saved) return saved;
    }
    // Reloading registers any newly listed manual devices. The schedule restarts with the new
    // interval and ranges.
    loadManualDevices();
    startScheduledScan();
    return Ok();
}

std::vector<models::NicInfo> App::GetNics() {
    auto nics = options_.Nics ? options_.Nics() : discovery::GetNics();
    auto s = readyStore();
    if (!s) return nics;
    auto monitored = s->Get().MonitoredNicIDs;
    // With no monitored list, the adapters keep whatever Selected value their source gave them.
    if (monitored.empty()) return nics;
    for (auto& n : nics)
        n.Selected = std::find(monitored.begin(), monitored.end(), n.ID) != monitored.end();
    return nics;
}

Result<std::vector<std::string>> App::SelectFiles() {
    return shell_.OpenFilesDialog(ctx, "选择要发送的文件");
}
Result<std::string> App::SelectFolderDialog() {
    return shell_.OpenFolderDialog(ctx, "选择要发送的文件夹");
}
Result<std::string> App::SelectSaveDir() {
    return shell_.OpenFolderDialog(ctx, "选择接收保存目录");
}

// ---- device registry ----

void App::onDeviceOnline(const models::DeviceInfo& device) {
    {
        std::unique_lock lock(devicesMu);
        // Replaces the whole entry, so a device reported under the same ID overwrites a manual
        // record.
        devices[device.DeviceID] = device;
    }
    emit("device:online", device.ToJson());
}

void App::onDeviceOffline(const std::string& id) {
    {
        std::unique_lock lock(devicesMu);
        // An unknown ID is not added, but the event is still emitted.
        if (auto it = devices.find(id); it != devices.end()) it->second.Online = false;
    }
    emit("device:offline", json::Json{{"device_id", id}});
}

std::vector<models::DeviceInfo> App::GetDevices() {
    std::shared_lock lock(devicesMu);
    std::vector<models::DeviceInfo> list;
    list.reserve(devices.size());
    for (const auto& [id, d] : devices) list.push_back(d);
    return list;
}

// Returns a copy taken under the shared lock, so callers can use it after the lock is released.
std::optional<models::DeviceInfo> App::getDevice(const std::string& id) {
    std::shared_lock lock(devicesMu);
    auto it = devices.find(id);
    if (it == devices.end()) return std::nullopt;
    return it->second;
}

Status App::AddScannedDevice(const std::string& address, int64_t port, const std::string& name) {
    if (!waitReady()) return Fail(notReady);
    std::string id;
    {
        std::lock_guard lock(manualDevicesMu);
        auto s = store->Get();
        // An address that already has a manual entry returns success without adding a second one.
        // The match is on IP alone, so a different port or name for that address is ignored.
        for (const auto& m : s.ManualDevices)
            if (m.IP == address) return Ok();
        id = NewUUID();
        s.ManualDevices.push_back(models::ManualDevice{id, address, port, name});
        if (auto saved = store->Save(std::move(s)); !saved) return saved;
    }
    auto record = manualRecord(id, name, address, port);
    // The device is known to the prober, the registry and the page before it is probed, so the
    // first result has an entry to update.
    prober->Add(record);
    {
        std::unique_lock lock(devicesMu);
        devices[id] = record;
    }
    emit("device:added", record.ToJson());
    prober->ProbeNow(id);
    return Ok();
}

Status App::AddManualDevice(const std::string& address, int64_t port) {
    if (!waitReady()) return Fail(notReady);
    // A port of zero or below falls back to the configured transfer port.
    if (port <= 0) port = store->Get().TransferPort;
    return AddScannedDevice(address, port, "");
}

void App::RemoveManualDevice(const std::string& id) {
    if (!readyStore()) return;
    // Only the prober and the registry lose the device; the event tells the page it went away.
    prober->Remove(id);
    {
        std::unique_lock lock(devicesMu);
        devices.erase(id);
    }
    emit("device:offline", json::Json{{"device_id", id}});
}

void App::NotifyNameChange(const std::string& name) {
    if (readyStore() && discoverySvc) discoverySvc->NotifyNameChange(name);
}

void App::loadManualDevices() {
    auto s = readyStore();
    if (!s) return;
    std::vector<models::DeviceInfo> records;
    {
        std::lock_guard lock(manualDevicesMu);
        auto current = s->Get();
        bool changed = false;
        for (auto& m : current.ManualDevices) {
            // A stored port of 0 means the configured transfer port; e.g. Port 0 with TransferPort
            // 9000 yields a record on 9000.
            int64_t port = m.Port == 0 ? current.TransferPort : m.Port;
            if (m.DeviceID.empty()) {
                m.DeviceID = NewUUID();
                changed = true;
            }
            records.push_back(manualRecord(m.DeviceID, m.Name, m.IP, port));
        }
        // A failed save only means the identifiers last for this run.
        if (changed) (void)s->Save(current);
    }
    // try_emplace keeps an existing entry, so reloading after SaveSettings does not reset a device
    // already reported online. The settings lock is released before devicesMu is taken.
    for (const auto& record : records) {
        prober->Add(record);
        std::unique_lock lock(devicesMu);
        devices.try_emplace(record.DeviceID, record);
    }
}

// ---- sending ----

Status App::startSend(SendKind kind, const std::string& deviceId, const std::string& path,
                      const std::optional<std::vector<std::string>>& ips, const char* logName) {
    // Returns as soon as the work is queued. A send failure is only logged, and progress reaches
    // the page through onProgress. The device is a copy, so overriding its IPs leaves the registry
    // untouched.
    if (!readyStore()) return Fail(notReady);
    auto device = getDevice(deviceId);
    if (!device) return Fail("设备不存在：" + deviceId);
    if (ips) device->IPs = *ips;
    tasks_.Go([this, kind, device = *device, path, logName, stop = ctx] {
        auto result = kind == SendKind::File ? sender->SendFile(stop, device, path)
                                             : sender->SendFolder(stop, device, path);
        if (!result) Logf("app", "{} error: {}", logName, result.error().Text());
    });
    return Ok();
}

Status App::SendFile(const std::string& deviceId, const std::string& path) {
    return startSend(SendKind::File, deviceId, path, std::nullopt, "SendFile");
}
Status App::SendFolder(const std::string& deviceId, const std::string& path) {
    return startSend(SendKind::Folder, deviceId, path, std::nullopt, "SendFolder");
}
Status App::SendFileWithIps(const std::string& deviceId, const std::string& path,
                            const std::vector<std::string>& ips) {
    return startSend(SendKind::File, deviceId, path, ips, "SendFileWithIps");
}
Status App::SendFolderWithIps(const std::string& deviceId, const std::string& path,
                              const std::vector<std::string>& ips) {
    return startSend(SendKind::Folder, deviceId, path, ips, "SendFolderWithIps");
}

// Probes each address in turn, so a device with three unreachable addresses can take about three
// ProbeTimeouts. Selected starts equal to Reachable. The result is empty when the device is
// unknown.
std::optional<std::vector<IpReachability>> App::ProbeTargetIPs(const std::string& deviceId) {
    auto device = getDevice(deviceId);
    if (!device) return std::nullopt;
    std::vector<IpReachability> rows;
    for (const auto& ip : device->IPs) {
        bool ok = probeSingleIP(ip, device->Port);
        rows.push_back({ip, ok, ok});
    }
    return rows;
}

bool App::probeSingleIP(const std::string& address, int64_t port) {
    // A port below 1 falls back to a fixed default.
    if (port < 1) port = 23457;
    auto conn = net::TcpConn::Dial(address, int(port), options_.Timing.ProbeTimeout);
    if (!conn) return false;
    conn->Close();
    return true;
}

std::vector<models::TransferProgress> App::GetTransfers() {
    std::shared_lock lock(transfersMu);
    std::vector<models::TransferProgress> list;
    list.reserve(transfers.size());
    for (const auto& [id, t] : transfers) list.push_back(t);
    return list;
}

// ---- incoming transfers and progress ----

transfer::AcceptAnswer App::askUserAccept(const models::AcceptRequest& request) {
    // Answers with a save directory and a verdict. When not ready it rejects with an empty
    // directory; AutoAccept accepts into the default save directory without asking.
    auto s = readyStore();
    if (!s) return {"", false};
    auto current = s->Get();
    if (current.AutoAccept) return {current.DefaultSaveDirectory, true};
    // The slot is opened before the request event goes out, so an answer that AcceptTransfer
    // delivers right away has a slot to land in. The wait ends on an answer, when ctx stops, or
    // after AcceptWait; with no answer the transfer is rejected.
    auto slot = pendingAccept.Open(request.TransferID);
    emit("transfer:request", request.ToJson());
    auto decision = pendingAccept.Wait(slot, ctx, Clock::now() + options_.Timing.AcceptWait);
    pendingAccept.Close(request.TransferID, slot);
    if (!decision) return {"", false};
    // An empty directory in the answer means the default save directory.
    return {decision->SaveDir.empty() ? current.DefaultSaveDirectory : decision->SaveDir,
            decision->Accepted};
}

void App::AcceptTransfer(const std::string& transferId, const std::string& saveDir, bool accepted) {
    pendingAccept.Deliver(transferId, {saveDir, accepted});
}

void App::onProgress(const models::TransferProgress& progress) {
    {
        std::unique_lock lock(transfersMu);
        auto it = transfers.find(progress.TransferID);
        // A late busy record of a worker must not undo the final record.
        if (it != transfers.end() && isFinalStatus(it->second.Status) &&
            !isFinalStatus(progress.Status))
            return;
        // Any other record replaces the stored one, including a final record that replaces an
        // earlier final one.
        transfers[progress.TransferID] = progress;
    }
    // The table takes every record, but the throttle decides which ones reach the page, pacing
    // busy updates by ProgressInterval.
    if (shouldEmitProgress(progress)) emit("transfer:update", progress.ToJson());
}

bool App::shouldEmitProgress(const models::TransferProgress& progress) {
    return throttle_.ShouldEmit(progress.TransferID, progress.Status);
}

// ---- scanning ----

void App::StartScan() {
    if (!readyStore()) return;
    tasks_.Go([this] { runScan(); });
}

// Emits scan:start with the number of addresses the ranges expand to, one scan:result per device
// found, then scan:done even when the scan was stopped or hit ScanLimit. Nothing is emitted when
// the ranges are empty or expand to nothing.
void App::runScan() {
    auto s = readyStore();
    if (!s) return;
    auto current = s->Get();
    if (current.ScanRanges.empty()) return;
    auto addresses = discovery::Scanner::expandRanges(current.ScanRanges);
    if (!addresses || addresses->empty()) return;
    int total = int(addresses->size());

    discovery::ScanConfig config;
    config.Ranges = current.ScanRanges;
    config.Timeout = options_.Timing.ScanTimeout;
    config.MaxConc = options_.Timing.ScanConcurrency;
    config.Port = int(current.TransferPort);
    // Probes that end after the scan was stopped still report, possibly after this
    // object is gone: through the gate.
    config.OnProgress = [this, gate = gate_](int scanned, int all) {
        gate->Run([&] { emit("scan:progress", json::Json{{"scanned", scanned}, {"total", all}}); });
    };
    // The whole scan is bounded by ScanLimit and by ctx. release frees the timeout once the stream
    // is drained.
    auto [stop, release] = StopSignal::WithTimeout(ctx, options_.Timing.ScanLimit);
    emit("scan:start", json::Json{{"total", total}});
    auto stream = scanner->Scan(stop, config);
    while (auto r = stream->Next()) {
        emit("scan:result", json::Json{{"ip", r->IP},
                                       {"device_name", r->DeviceName},
                                       {"device_id", r->DeviceID},
                                       {"port", r->Port},
                                       {"latency_ms", r->LatencyMs}});
    }
    emit("scan:done", nullptr);
    release.Cancel();
}

// A running loop is cancelled before a new one may start, so repeated saves never leave two
// schedules. An interval of 0 or empty ranges leaves no schedule at all.
void App::startScheduledScan() {
    auto s = readyStore();
    if (!s) return;
    std::lock_guard lock(scanCancelMu);
    if (scanCancel) scanCancel->Cancel();
    auto current = s->Get();
    if (current.ScanIntervalMinutes > 0 && !current.ScanRanges.empty()) {
        auto [stop, handle] = StopSignal::WithCancel(ctx);
        scanCancel = handle;
        // E.g. 5 minutes with the default one-minute unit gives a 5-minute interval.
        auto interval = options_.Timing.ScanIntervalUnit * current.ScanIntervalMinutes;
        tasks_.Go([this, stop = stop, interval] { scheduledScanLoop(stop, interval); });
    }
}

void App::scheduledScanLoop(StopSignal stop, std::chrono::milliseconds interval) {
    // Ticks at start + k*interval; ticks that fall during a scan do not pile up: at
    // most one is served, right after the scan.
    auto start = Clock::now();
    int64_t k = 1;
    for (;;) {
        if (stop.WaitUntil(start + interval * k)) return;
        runScan();
        // With a 10-minute interval: a scan at tick 1 that ends at minute 35 gives passed 3, so k
        // becomes 3, the wait for minute 30 returns at once, and a scan runs again. A scan that
        // ends at minute 12 gives passed 1, so k becomes 2 and the next tick is minute 20.
        int64_t passed = (Clock::now() - start) / interval;
        k = passed > k ? passed : k + 1;
    }
}

// ---- desktop integration ----

void App::initTray() {
    desktop::TrayActions actions;
    actions.ShowWindow = [this] { shell_.Show(); };
    // Runs on tasks_, so the tray action returns at once and the destructor waits for the check.
    actions.CheckForUpdate = [this] { tasks_.Go([this] { updater_.TrayCheckForUpdate(); }); };
    actions.Quit = [this] {
        MessageBoxRequest box;
        box.Text = desktop::kQuitConfirmText;
        box.Caption = desktop::kQuitConfirmCaption;
        box.Buttons = BoxButtons::YesNo;
        box.Icon = BoxIcon::Question;
        box.DefaultButton = BoxAnswer::No;
        // With no screen the box answers Closed, so a headless quit from the tray does nothing.
        box.HeadlessAnswer = BoxAnswer::Closed;
        if (shell_.MessageBox(box) != BoxAnswer::Yes) return;
        // Set before Quit so onBeforeClose lets the resulting close through without asking.
        forceQuit = true;
        shell_.Quit();
    };
    tray_.Start(std::move(actions));
}

void App::stopTray() { tray_.Stop(); }

std::string App::GetCurrentVersion() { return updater_.GetCurrentVersion(); }
Result<json::Json> App::CheckForUpdate() { return updater_.CheckForUpdate(); }
Status App::DownloadAndInstall(const std::string& url) { return updater_.DownloadAndInstall(url); }
Status App::SetAutoStart(bool enabled) { return platform::SetAutoStart(enabled); }
Status App::OpenFile(const std::string& path) { return platform::OpenFile(path); }
Status App::RevealFile(const std::string& path) { return platform::RevealFile(path); }
Status App::FileProperties(const std::string& path) { return platform::FileProperties(path); }

// ---- bound methods ----

MethodTable App::Methods() {
    // The keys are the names the page calls, and each entry binds one public method of this
    // object.
    MethodTable m;
    m["GetDevices"] = Bind(this, &App::GetDevices);
    m["AddManualDevice"] = Bind(this, &App::AddManualDevice);
    m["AddScannedDevice"] = Bind(this, &App::AddScannedDevice);
    m["RemoveManualDevice"] = Bind(this, &App::RemoveManualDevice);
    m["NotifyNameChange"] = Bind(this, &App::NotifyNameChange);
    m["GetTransfers"] = Bind(this, &App::GetTransfers);
    m["SendFile"] = Bind(this, &App::SendFile);
    m["SendFolder"] = Bind(this, &App::SendFolder);
    m["SendFileWithIps"] = Bind(this, &App::SendFileWithIps);
    m["SendFolderWithIps"] = Bind(this, &App::SendFolderWithIps);
    m["ProbeTargetIPs"] = Bind(this, &App::ProbeTargetIPs);
    m["AcceptTransfer"] = Bind(this, &App::AcceptTransfer);
    m["StartScan"] = Bind(this, &App::StartScan);
    m["GetSettings"] = Bind(this, &App::GetSettings);
    m["SaveSettings"] = Bind(this, &App::SaveSettings);
    m["GetNics"] = Bind(this, &App::GetNics);
    m["SelectFiles"] = Bind(this, &App::SelectFiles);
    m["SelectFolderDialog"] = Bind(this, &App::SelectFolderDialog);
    m["SelectSaveDir"] = Bind(this, &App::SelectSaveDir);
    m["OpenFile"] = Bind(this, &App::OpenFile);
    m["RevealFile"] = Bind(this, &App::RevealFile);
    m["FileProperties"] = Bind(this, &App::FileProperties);
    m["SetAutoStart"] = Bind(this, &App::SetAutoStart);
    m["GetCurrentVersion"] = Bind(this, &App::GetCurrentVersion);
    m["CheckForUpdate"] = Bind(this, &App::CheckForUpdate);
    m["DownloadAndInstall"] = Bind(this, &App::DownloadAndInstall);
    return m;
}

}  // namespace vestrel::app
