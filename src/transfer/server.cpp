/*
 * Runs the receiving side of the transfer port: Start opens the listener on the settings' port and
 * launches an accept thread, which gives each accepted connection its own detached thread and
 * counts it so Wait can block until every handler has returned. Each connection must send its
 * first frame within a deadline, and the frame's type picks the handler: probes are answered here,
 * transfer requests and data headers go to the receive handlers. Stop cancels the stop signal
 * shared by the loop and all handlers, closes the listener and joins the accept thread. The
 * destructor runs Stop, then Wait, so no handler is still running once the server is gone.
 */
#include "transfer/server.h"

#include "base/log.h"
#include "net/interfaces.h"
#include "transfer/framing.h"

namespace vestrel::transfer {

Server::Server(std::shared_ptr<settings::Store> store, std::string deviceID, Timing timing)
    : store(std::move(store)), deviceID(std::move(deviceID)), timing(timing) {}

Server::~Server() {
    Stop();
    Wait();
}

Status Server::Start() {
    std::lock_guard lock(mu_);
    // The check is on the cancel handle, which Start sets below under the same lock, so two racing
    // Starts cannot both open a listener.
    if (cancel) return Fail("transfer server already started");
    auto settings = store->Get();
    auto listener = net::TcpListener::Listen(ListenAddress, int(settings.TransferPort));
    if (!listener) return Fail(listener.error());
    ln = *listener;
    // One stop signal reaches the accept loop and every connection handler, so the single Cancel
    // in Stop ends them all.
    auto [stop, handle] = StopSignal::WithCancel(StopSignal());
    cancel = handle;
    acceptThread_ = std::thread([this, stop = stop, listener = ln] { acceptLoop(stop, listener); });
    return Ok();
}

void Server::Stop() {
    std::thread acceptThread;
    {
        std::lock_guard lock(mu_);
        if (cancel) cancel.Cancel();
        if (ln.Valid()) ln.Close();
        // The thread is moved out under mu_ but joined after the lock is released, so Port and
        // Start are not blocked for the length of the join.
        acceptThread = std::move(acceptThread_);
    }
    if (!acceptThread.joinable()) return;
    // Stop may run on the accept thread itself; joining a thread from within itself cannot return,
    // so that thread is detached instead.
    if (acceptThread.get_id() == std::this_thread::get_id())
        acceptThread.detach();
    else
        acceptThread.join();
}

void Server::Wait() {
    std::unique_lock lock(handlersMu_);
    handlersIdle_.wait(lock, [this] { return handlers_ == 0; });
}

int Server::Port() const {
    std::lock_guard lock(mu_);
    return ln.Port();
}

void Server::acceptLoop(StopSignal stop, net::TcpListener listener) {
    for (;;) {
        auto conn = listener.Accept();
        if (!conn) {
            // After Stop closes the listener, a failed Accept with the signal stopped is the
            // normal exit; other errors are logged and retried after AcceptRetryPause unless the
            // signal stops during that pause.
            if (stop.Stopped()) return;
            Logf("server", "accept error: {}", conn.error().Text());
            if (stop.WaitFor(timing.AcceptRetryPause)) return;
            continue;
        }
        {
            // The count rises before the handler thread starts, so Wait cannot see zero between
            // the accept and the handler's start.
            std::lock_guard lock(handlersMu_);
            ++handlers_;
        }
        std::thread([this, stop, c = std::move(*conn)]() mutable {
            handleConn(stop, std::move(c));
            // Notified under the lock: once it is released this thread no longer
            // touches the server, which Wait() may then let go.
            std::lock_guard lock(handlersMu_);
            --handlers_;
            handlersIdle_.notify_all();
        }).detach();
    }
}

void Server::handleConn(StopSignal stop, net::TcpConn conn) {
    conn.SetStop(stop);
    // Only the first frame has this deadline (FirstMessage, 10 s by default); it is cleared
    // afterwards so each handler sets its own limits. A connection that sends no readable frame in
    // time is closed unanswered.
    conn.SetDeadline(Clock::now() + timing.FirstMessage);
    auto message = ReadMsg(conn);
    if (!message) {
        conn.Close();
        return;
    }
    conn.SetDeadline(std::nullopt);
    switch (message->Type) {
        case models::MsgTransferRequest:
            handleTransferRequest(stop, conn, message->Body);
            break;
        case models::MsgDataHeader:
            handleDataConn(stop, conn, message->Body);
            break;
        case models::MsgProbe:
            handleProbe(conn);
            break;
        // Unknown frame types get no answer; the connection is simply closed.
        default:
            break;
    }
    conn.Close();
}

void Server::handleProbe(net::TcpConn& conn) {
    auto ips = net::GetLocalIPs();
    auto settings = store->Get();
    models::ProbeResponse answer;
    answer.DeviceID = deviceID;
    answer.DeviceName = settings.DeviceName;
    answer.TransferPort = settings.TransferPort;
    answer.IPAddresses = std::move(ips);
    // The write result is ignored: the connection is closed right after, whatever happened.
    conn.SetWriteDeadline(Clock::now() + timing.FirstMessage);
    (void)WriteMsg(conn, models::MsgProbeResponse, answer);
}

AcceptAnswer Server::decide(const settings::Settings& settings, const models::AcceptRequest& ask) {
    // Auto-accept skips the callback and always uses the default save folder.
    if (settings.AutoAccept) return {settings.DefaultSaveDirectory, true};
    // Without a callback the default AcceptAnswer refuses, with an empty save directory.
    if (!OnTransferRequest) return {};
    auto answer = OnTransferRequest(ask);
    if (answer.Accepted && answer.SaveDirectory.empty())
        answer.SaveDirectory = settings.DefaultSaveDirectory;
    return answer;
}

void Server::reportProgress(models::TransferProgress progress) {
    if (OnProgress) OnProgress(std::move(progress));
}

std::shared_ptr<ReceiveReporter> Server::newReporter(const std::string& transferID,
                                                     const std::string& name, int64_t total,
                                                     const std::string& peer) {
    // The callback captures this rather than OnProgress itself, so each record goes through
    // reportProgress and its check that OnProgress is set.
    return std::make_shared<ReceiveReporter>(
        [this](models::TransferProgress p) { reportProgress(std::move(p)); }, transferID, name,
        total, peer);
}

}  // namespace vestrel::transfer
