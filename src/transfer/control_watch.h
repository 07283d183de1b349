#pragma once
// While the chunks of a receive arrive, the control connection carries nothing,
// but the sender may still close it (it gave up) or send its completion message
// early. ControlWatch reads the next message on a thread of its own, so the
// waiting handler learns at once that the sender has gone, keeps an early message
// for later, and can also give up when no chunk bytes arrive for too long.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/stop_signal.h"
#include "net/socket.h"
#include "transfer/framing.h"
#include "transfer/receive_session.h"

namespace vestrel::transfer {

class ControlWatch {
  public:
    enum class Outcome {
        Complete,    // every chunk has been counted
        Canceled,    // the stop signal fired
        SenderGone,  // the control connection ended or failed
        Stalled,     // no chunk bytes arrived within the limit
    };

    // Starts reading `conn`; the connection must not be read by anyone else until
    // Finish().
    explicit ControlWatch(net::TcpConn conn);
    ~ControlWatch();
    ControlWatch(const ControlWatch&) = delete;
    ControlWatch& operator=(const ControlWatch&) = delete;

    Outcome WaitChunks(const StopSignal& stop, const ChunkCounter& counter,
                       Clock::duration stallLimit);
    // The next message of the connection (perhaps read long ago), waiting at most
    // `limit`. Fails with kind Timeout after the limit, Canceled when `stop` fires.
    Result<Message> NextMessage(const StopSignal& stop, Clock::duration limit);
    // Ends the reading thread and leaves the connection ready for the answer.
    void Finish();

  private:
    void wake();

    net::TcpConn conn_;
    CancelHandle cancelRead_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Result<Message>> result_;
    std::thread reader_;
};

}  // namespace vestrel::transfer
