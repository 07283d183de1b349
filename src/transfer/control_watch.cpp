/*
 * Owns the control connection during a receive and reads exactly one message from it on a separate
 * thread, storing the result under the mutex. WaitChunks and NextMessage both wait on one
 * condition variable and recheck their conditions on each wake, which comes from the reader
 * thread, a stop callback or the counter's done callback. Finish cancels the read, joins the
 * thread and clears the stop signal, and it must run before anyone else uses the connection.
 */
#include "transfer/control_watch.h"

namespace vestrel::transfer {

ControlWatch::ControlWatch(net::TcpConn conn) : conn_(std::move(conn)) {
    // Cancelling this handle makes the reader's blocked ReadMsg return, which is how Finish ends
    // the thread.
    auto [readStop, cancel] = StopSignal::WithCancel(StopSignal());
    cancelRead_ = cancel;
    conn_.SetStop(readStop);
    // No read deadline: the sender may rightly stay silent for the whole receive, so only the
    // cancel ends this read.
    conn_.SetReadDeadline(std::nullopt);
    reader_ = std::thread([this] {
        auto message = ReadMsg(conn_);
        {
            std::lock_guard lock(mu_);
            result_ = std::move(message);
        }
        cv_.notify_all();
    });
}

ControlWatch::~ControlWatch() {
    Finish();
}

void ControlWatch::wake() {
    // Taking the lock orders the wake-up after the waiter's last check.
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
}

ControlWatch::Outcome ControlWatch::WaitChunks(const StopSignal& stop, const ChunkCounter& counter,
                                               Clock::duration stallLimit) {
    auto onStop = stop.OnStop([this] { wake(); });
    auto onDone = counter.Done().OnSet([this] { wake(); });
    std::unique_lock lock(mu_);
    for (;;) {
        if (counter.Complete()) return Outcome::Complete;
        if (stop.Stopped()) return Outcome::Canceled;
        // A message that arrived early does not end the wait; only a read error does. Either
        // result is kept for NextMessage.
        if (result_ && !result_->has_value()) return Outcome::SenderGone;
        // Each new chunk activity moves the deadline, so with a 30 s limit and the last bytes at
        // time t, the result is Stalled only if nothing arrives before t + 30 s.
        auto deadline = counter.LastActivity() + stallLimit;
        if (Clock::now() >= deadline) return Outcome::Stalled;
        cv_.wait_until(lock, deadline);
    }
}

Result<Message> ControlWatch::NextMessage(const StopSignal& stop, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    auto onStop = stop.OnStop([this] { wake(); });
    std::unique_lock lock(mu_);
    for (;;) {
        // The stored result, whether a message or an error, is returned and also kept.
        if (result_) return *result_;
        if (stop.Stopped()) return Fail("canceled", ErrorKind::Canceled);
        if (Clock::now() >= deadline) return Fail("i/o timeout", ErrorKind::Timeout);
        cv_.wait_until(lock, deadline);
    }
}

void ControlWatch::Finish() {
    if (!reader_.joinable()) return;
    cancelRead_.Cancel();
    reader_.join();
    // Runs only after the join, so the reader thread no longer touches conn_.
    conn_.SetStop(StopSignal());
}

}  // namespace vestrel::transfer
