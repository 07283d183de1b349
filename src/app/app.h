#pragma once
// The application object: wires the services together at startup, keeps the device
// registry and the transfer table, and offers the page its bound methods and events.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/callback_gate.h"
#include "app/pending_accepts.h"
#include "app/progress_throttle.h"
#include "app/shell.h"
#include "app/tasks.h"
#include "base/clock.h"
#include "base/stop_signal.h"
#include "desktop/tray.h"
#include "desktop/update.h"
#include "discovery/prober.h"
#include "discovery/scanner.h"
#include "discovery/service.h"
#include "models/records.h"
#include "settings/store.h"
#include "transfer/sender.h"
#include "transfer/server.h"

namespace vestrel::app {

using namespace std::chrono_literals;

struct AppTiming {
    std::chrono::milliseconds AcceptWait = 60s;          // for the user's answer to a request
    std::chrono::milliseconds ProgressInterval = 200ms;  // between busy progress events
    std::chrono::milliseconds ProbeTimeout = 500ms;      // reachability of one target address
    std::chrono::milliseconds ScanLimit = 120s;          // one whole scan
    std::chrono::milliseconds ScanTimeout = 500ms;       // per scanned address
    int ScanConcurrency = 50;
    std::chrono::milliseconds ScanIntervalUnit = 1min;  // what one "minute" of the schedule is
    std::chrono::milliseconds StartupScanDelay = 2s;
    std::chrono::milliseconds UpdateCheckDelay = 3s;
    // How long a bound call made while startup runs waits for it.
    std::chrono::milliseconds ReadyWait = 5s;
    transfer::Timing Transfer;
    discovery::Timing Discovery;
    discovery::ProberTiming Prober;
};

struct AppOptions {
    AppTiming Timing;
    // Opens the settings store; the default is the user's configuration folder.
    std::function<Result<std::shared_ptr<settings::Store>>()> OpenStore;
    // Adapters for discovery; the default is the machine's list.
    discovery::NicSource Nics;
    // Address the discovery service listens on ("0.0.0.0" by default).
    std::string DiscoveryListenIP;
    NowFn Now;
    // The update check; tests point it at their own endpoint and key.
    desktop::UpdaterOptions Update;
};

// One row of ProbeTargetIPs.
struct IpReachability {
    std::string Ip;
    bool Reachable = false;
    bool Selected = false;
    json::Json ToJson() const;
};

class App {
  public:
    explicit App(Shell& shell, AppOptions options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    WindowOptions Window() const;
    ShellHooks Hooks();
    MethodTable Methods();

    // Hooks of the shell.
    void startup(const StopSignal& shellContext);
    void shutdown(const StopSignal& shellContext);
    bool onBeforeClose(const StopSignal& shellContext);
    bool askCloseBehavior(const StopSignal& shellContext);

    // Settings and adapters.
    Result<settings::Settings> GetSettings();
    Status SaveSettings(settings::Settings s);
    std::vector<models::NicInfo> GetNics();
    Result<std::vector<std::string>> SelectFiles();
    Result<std::string> SelectFolderDialog();
    Result<std::string> SelectSaveDir();

    // Device registry.
    std::vector<models::DeviceInfo> GetDevices();
    std::optional<models::DeviceInfo> getDevice(const std::string& id);
    Status AddScannedDevice(const std::string& address, int64_t port, const std::string& name);
    Status AddManualDevice(const std::string& address, int64_t port);
    void RemoveManualDevice(const std::string& id);
    void NotifyNameChange(const std::string& name);
    void loadManualDevices();
    void onDeviceOnline(const models::DeviceInfo& device);
    void onDeviceOffline(const std::string& id);

    // Sending.
    Status SendFile(const std::string& deviceId, const std::string& path);
    Status SendFolder(const std::string& deviceId, const std::string& path);
    Status SendFileWithIps(const std::string& deviceId, const std::string& path,
                           const std::vector<std::string>& ips);
    Status SendFolderWithIps(const std::string& deviceId, const std::string& path,
                             const std::vector<std::string>& ips);
    std::optional<std::vector<IpReachability>> ProbeTargetIPs(const std::string& deviceId);
    bool probeSingleIP(const std::string& address, int64_t port);
    std::vector<models::TransferProgress> GetTransfers();

    // Incoming transfers and progress.
    transfer::AcceptAnswer askUserAccept(const models::AcceptRequest& request);
    void AcceptTransfer(const std::string& transferId, const std::string& saveDir, bool accepted);
    void onProgress(const models::TransferProgress& progress);
    bool shouldEmitProgress(const models::TransferProgress& progress);

    // Scanning.
    void StartScan();
    void runScan();
    void startScheduledScan();

    // Set by the tray's quit; lets the next close through without a question.
    std::atomic<bool> forceQuit{false};

    // The tray icon (only where there is a window to come back to).
    void initTray();
    void stopTray();

    // Updates, start with the system and file actions.
    std::string GetCurrentVersion();
    Result<json::Json> CheckForUpdate();
    Status DownloadAndInstall(const std::string& url);
    Status SetAutoStart(bool enabled);
    Status OpenFile(const std::string& path);
    Status RevealFile(const std::string& path);
    Status FileProperties(const std::string& path);
    desktop::Updater& Updater() { return updater_; }

    // The services, for tests and the process entry; null before startup.
    std::shared_ptr<settings::Store> Store() const;
    discovery::Service* DiscoveryService() const { return discoverySvc.get(); }
    transfer::Server* TransferServer() const { return transferSrv.get(); }

  private:
    enum class SendKind { File, Folder };
    Status startSend(SendKind kind, const std::string& deviceId, const std::string& path,
                     const std::optional<std::vector<std::string>>& ips, const char* logName);
    void emit(const std::string& name, const json::Json& payload);
    void scheduledScanLoop(StopSignal stop, std::chrono::milliseconds interval);
    // The store once startup has opened it; nullptr before (or when it failed).
    std::shared_ptr<settings::Store> readyStore() const;
    // Waits (briefly) for startup; false when the services are not there.
    bool waitReady();

    Shell& shell_;
    const AppOptions options_;
    NowFn now_;

    // Set by startup; read by every bound call after `ready_` is set.
    StopSignal ctx;
    CancelHandle cancel;
    std::shared_ptr<settings::Store> store;
    std::unique_ptr<discovery::Service> discoverySvc;
    std::shared_ptr<discovery::Prober> prober;
    std::unique_ptr<discovery::Scanner> scanner;
    std::unique_ptr<transfer::Server> transferSrv;
    std::unique_ptr<transfer::Sender> sender;
    std::atomic<bool> ready_{false};
    Event startupDone_;  // set when startup has finished, successfully or not

    std::shared_mutex devicesMu;
    std::map<std::string, models::DeviceInfo> devices;
    std::shared_mutex transfersMu;
    std::map<std::string, models::TransferProgress> transfers;
    PendingAccepts pendingAccept;
    ProgressThrottle throttle_;

    std::mutex scanCancelMu;  // serialises startScheduledScan and shutdown around scanCancel
    std::optional<CancelHandle> scanCancel;
    // Serialises the read-change-save sequences on manual_devices.
    std::mutex manualDevicesMu;

    desktop::Updater updater_;
    desktop::Tray tray_;

    Tasks tasks_;  // every thread App starts; waited for on destruction
    // For callbacks from threads that are not ours to wait for.
    std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();
};

}  // namespace vestrel::app
