#pragma once
// StopSignal: a cancellation token shared by the threads of one piece of work.
// It is derived from a parent (it fires when the parent fires), fired by its
// CancelHandle, and optionally fires by itself at a deadline. Threads wait on it
// alone, together with a one-shot Event, or through poll() on its WaitHandle(), so a
// blocked socket operation is abandoned when it fires.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vestrel {

using Clock = std::chrono::steady_clock;

namespace detail {
struct SignalState;
}

// Keeps a callback registered; unregisters on destruction, waiting for the callback
// when it is running on another thread at that moment.
class StopCallback {
  public:
    StopCallback() = default;
    StopCallback(std::shared_ptr<detail::SignalState> state, uint64_t id);
    StopCallback(StopCallback&& other) noexcept;
    StopCallback& operator=(StopCallback&& other) noexcept;
    StopCallback(const StopCallback&) = delete;
    StopCallback& operator=(const StopCallback&) = delete;
    ~StopCallback();
    void Reset();

  private:
    std::shared_ptr<detail::SignalState> state_;
    uint64_t id_ = 0;
};

// A one-shot event: set once, stays set.
class Event {
  public:
    Event();
    void Set() const;
    bool IsSet() const;
    bool WaitFor(Clock::duration d) const;  // true when set
    bool WaitUntil(Clock::time_point t) const;
    void Wait() const;
    [[nodiscard]] StopCallback OnSet(std::function<void()> fn) const;

  private:
    friend class StopSignal;
    friend bool WaitAny(const class StopSignal&, const Event&, std::optional<Clock::time_point>);
    std::shared_ptr<detail::SignalState> state_;
};

class CancelHandle {
  public:
    CancelHandle() = default;
    explicit CancelHandle(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {}
    void Cancel() const;  // idempotent
    explicit operator bool() const { return state_ != nullptr; }

  private:
    std::shared_ptr<detail::SignalState> state_;
};

class StopSignal {
  public:
    // A signal that never fires.
    StopSignal();

    static std::pair<StopSignal, CancelHandle> WithCancel(const StopSignal& parent);
    static std::pair<StopSignal, CancelHandle> WithDeadline(const StopSignal& parent,
                                                            Clock::time_point deadline);
    static std::pair<StopSignal, CancelHandle> WithTimeout(const StopSignal& parent,
                                                           Clock::duration timeout);

    bool Stopped() const;
    // Why it fired: Canceled or Timeout (deadline). Only meaningful once Stopped().
    Error Reason() const;
    // The earliest deadline of this signal and its ancestors, if any.
    std::optional<Clock::time_point> Deadline() const;

    bool WaitFor(Clock::duration d) const;  // true when stopped
    bool WaitUntil(Clock::time_point t) const;
    void Wait() const;

    // Runs fn once when the signal fires (at once, on this thread, if it already has).
    [[nodiscard]] StopCallback OnStop(std::function<void()> fn) const;

    // A descriptor that becomes readable when the signal fires, for poll().
    // Valid as long as this signal (or a copy of it) lives.
    int WaitHandle() const;

  private:
    friend bool WaitAny(const StopSignal&, const Event&, std::optional<Clock::time_point>);
    explicit StopSignal(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SignalState> state_;
};

// Waits until the stop signal fires, the event is set, or the deadline passes.
// Returns true when the event is set (checked first), false otherwise.
bool WaitAny(const StopSignal& stop, const Event& event,
             std::optional<Clock::time_point> deadline = std::nullopt);

}  // namespace vestrel
