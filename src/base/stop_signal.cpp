/*
 * Implements stop signals and one-shot events on a shared SignalState: a fired flag under a mutex,
 * a condition variable for waiters, and a map of callbacks run once on firing. Event and
 * StopSignal are handles to that state. WithCancel links a child to its parent through a parent
 * callback, so the parent's firing fires the child with the same reason. WithDeadline also queues
 * the child on a single DeadlineTimer thread, which fires it with Timeout. Destroying a
 * StopCallback unregisters it and waits if the callback is running on another thread. WaitHandle
 * exposes an eventfd that becomes readable once the signal fires.
 */
#include "base/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vestrel {
namespace detail {

// All handles share this state; every field is read and written under mu.
struct SignalState : std::enable_shared_from_this<SignalState> {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    ErrorKind reason = ErrorKind::Canceled;
    std::optional<Clock::time_point> deadline;
    std::map<uint64_t, std::function<void()>> callbacks;
    uint64_t nextId = 1;
    bool firing = false;  // callbacks are being run
    std::thread::id firingThread;
    int eventFd = -1;
    StopCallback parentLink;  // keeps us registered with the parent
    // The key under which DeadlineTimer queues this state, so the destructor can take the entry
    // out.
    std::optional<std::pair<Clock::time_point, uint64_t>> timerKey;

    ~SignalState();

    // Only the first call has any effect. Callbacks are taken under the lock but run outside it,
    // so a callback may call add or remove on this same state without deadlocking.
    void fire(ErrorKind why) {
        std::map<uint64_t, std::function<void()>> toRun;
        {
            std::lock_guard lock(mu);
            if (fired) return;
            fired = true;
            reason = why;
            // Swapping empties the map, so a later remove() can tell from a failed erase that
            // fire() has already taken its callback.
            toRun.swap(callbacks);
            firing = true;
            firingThread = std::this_thread::get_id();
            if (eventFd >= 0) {
                uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);
            }
        }
        cv.notify_all();
        // The map is ordered by id, so callbacks run in registration order.
        for (auto& [id, fn] : toRun) fn();
        {
            std::lock_guard lock(mu);
            firing = false;
        }
        // This second notification wakes remove() callers that are waiting for firing to end.
        cv.notify_all();
    }

    // Returns 0 when fn ran at once because the signal had already fired.
    uint64_t add(std::function<void()> fn) {
        {
            std::lock_guard lock(mu);
            // The check and the insert happen under one lock. A callback is therefore either
            // registered before fire() takes the map or run here, and is never lost.
            if (!fired) {
                uint64_t id = nextId++;
                callbacks.emplace(id, std::move(fn));
                return id;
            }
        }
        fn();
        return 0;
    }

    void remove(uint64_t id) {
        std::unique_lock lock(mu);
        if (callbacks.erase(id)) return;
        // Already taken by fire(): wait until it has run, unless we are inside it.
        if (firing && firingThread != std::this_thread::get_id())
            cv.wait(lock, [&] { return !firing; });
    }

    // Returns whether the state has fired. A nullopt time waits with no limit; with a time, a
    // timeout returns false.
    bool waitUntil(std::optional<Clock::time_point> t) {
        std::unique_lock lock(mu);
        if (!t) {
            cv.wait(lock, [&] { return fired; });
            return true;
        }
        return cv.wait_until(lock, *t, [&] { return fired; });
    }
};

namespace {

// One thread fires every deadline; it starts on first use and sleeps otherwise.
class DeadlineTimer {
  public:
    static DeadlineTimer& instance() {
        static DeadlineTimer* timer =
            new DeadlineTimer();  // never destroyed: threads may use it at exit
        return *timer;
    }

    // The running id keeps keys unique when two deadlines are equal. The worker thread starts on
    // the first add and is detached. The notification makes it re-read the earliest entry, which
    // may be the one just added.
    std::pair<Clock::time_point, uint64_t> add(Clock::time_point when,
                                               std::weak_ptr<SignalState> state) {
        std::pair<Clock::time_point, uint64_t> key;
        {
            std::lock_guard lock(mu_);
            key = {when, nextId_++};
            queue_.emplace(key, std::move(state));
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        cv_.notify_one();
        return key;
    }

    // Erasing a key that run() has already popped does nothing.
    void remove(const std::pair<Clock::time_point, uint64_t>& key) {
        std::lock_guard lock(mu_);
        queue_.erase(key);
    }

  private:
    // The map is ordered by time, so begin() is the next deadline. After every wake the loop reads
    // the head again, because entries may have been added or removed meanwhile.
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (queue_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = queue_.begin();
            // A copy: wait_until reads the time again after waking, when remove() may
            // have freed the entry.
            const Clock::time_point due = first->first.first;
            if (Clock::now() < due) {
                cv_.wait_until(lock, due);
                continue;
            }
            // The entry is erased before unlocking, so each deadline fires at most once. A state
            // already destroyed fails weak.lock() and is skipped. Firing happens outside the timer
            // lock because callbacks may add or remove timers.
            auto weak = first->second;
            queue_.erase(first);
            lock.unlock();
            if (auto state = weak.lock()) state->fire(ErrorKind::Timeout);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<SignalState>> queue_;
    uint64_t nextId_ = 1;
    bool started_ = false;
};

}  // namespace

SignalState::~SignalState() {
    if (timerKey) DeadlineTimer::instance().remove(*timerKey);
    if (eventFd >= 0) ::close(eventFd);
}

}  // namespace detail

using detail::SignalState;

// An id of 0 means fn already ran inside add(), so no state is kept and Reset has nothing to
// remove.
StopCallback::StopCallback(std::shared_ptr<SignalState> state, uint64_t id)
    : state_(id ? std::move(state) : nullptr), id_(id) {}
// The moved-from object is left with id 0, so its destructor does nothing.
StopCallback::StopCallback(StopCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
StopCallback& StopCallback::operator=(StopCallback&& other) noexcept {
    if (this != &other) {
        Reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}
StopCallback::~StopCallback() {
    Reset();
}
// When the callback is running on another thread, remove() blocks until it ends. After Reset, the
// callback is therefore not running anywhere except possibly on this thread.
void StopCallback::Reset() {
    if (state_ && id_) state_->remove(id_);
    state_.reset();
    id_ = 0;
}

Event::Event() : state_(std::make_shared<SignalState>()) {}
void Event::Set() const {
    // A waiter may return and destroy this Event while fire() still runs: the state
    // stays alive through our own reference until fire() is done.
    auto state = state_;
    state->fire(ErrorKind::Generic);
}
bool Event::IsSet() const {
    std::lock_guard lock(state_->mu);
    return state_->fired;
}
bool Event::WaitFor(Clock::duration d) const {
    return state_->waitUntil(Clock::now() + d);
}
bool Event::WaitUntil(Clock::time_point t) const {
    return state_->waitUntil(t);
}
void Event::Wait() const {
    state_->waitUntil(std::nullopt);
}
StopCallback Event::OnSet(std::function<void()> fn) const {
    return StopCallback(state_, state_->add(std::move(fn)));
}

void CancelHandle::Cancel() const {
    if (auto state = state_) state->fire(ErrorKind::Canceled);  // see Event::Set
}

StopSignal::StopSignal() : state_(std::make_shared<SignalState>()) {}

// The child copies the parent's deadline only for Deadline() to report; it owns no timer here. The
// parent callback holds the child weakly and forwards the parent's reason, so a parent timeout
// becomes a child timeout. If the parent has already fired, add() runs the callback at once and
// the child starts out fired.
std::pair<StopSignal, CancelHandle> StopSignal::WithCancel(const StopSignal& parent) {
    auto state = std::make_shared<SignalState>();
    state->deadline = parent.Deadline();
    std::weak_ptr<SignalState> weak = state;
    auto id = parent.state_->add([weak, parent = parent.state_] {
        if (auto s = weak.lock()) {
            ErrorKind why;
            {
                std::lock_guard lock(parent->mu);
                why = parent->reason;
            }
            s->fire(why);
        }
    });
    // The link unregisters from the parent when the child state is destroyed.
    state->parentLink = StopCallback(parent.state_, id);
    return {StopSignal(state), CancelHandle(state)};
}

std::pair<StopSignal, CancelHandle> StopSignal::WithDeadline(const StopSignal& parent,
                                                             Clock::time_point deadline) {
    auto [signal, cancel] = WithCancel(parent);
    auto& state = signal.state_;
    {
        std::lock_guard lock(state->mu);
        // Deadline() reports the earlier of the two: with a parent deadline at 10 s and a request
        // for 15 s, it stays at 10 s. The timer itself is still queued for the requested time.
        if (!state->deadline || deadline < *state->deadline) state->deadline = deadline;
    }
    // The timer holds the state only weakly; the stored key lets the destructor remove the entry.
    auto key = detail::DeadlineTimer::instance().add(deadline, state);
    std::lock_guard lock(state->mu);
    state->timerKey = key;
    return {signal, cancel};
}

std::pair<StopSignal, CancelHandle> StopSignal::WithTimeout(const StopSignal& parent,
                                                            Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
}

bool StopSignal::Stopped() const {
    std::lock_guard lock(state_->mu);
    return state_->fired;
}

Error StopSignal::Reason() const {
    std::lock_guard lock(state_->mu);
    // Only a deadline yields Timeout. Every other case reads as canceled, including Generic and a
    // signal that has not fired.
    if (state_->reason == ErrorKind::Timeout)
        return Error("context deadline exceeded", ErrorKind::Timeout);
    return Error("context canceled", ErrorKind::Canceled);
}

std::optional<Clock::time_point> StopSignal::Deadline() const {
    std::lock_guard lock(state_->mu);
    return state_->deadline;
}

bool StopSignal::WaitFor(Clock::duration d) const {
    return state_->waitUntil(Clock::now() + d);
}
bool StopSignal::WaitUntil(Clock::time_point t) const {
    return state_->waitUntil(t);
}
void StopSignal::Wait() const {
    state_->waitUntil(std::nullopt);
}

StopCallback StopSignal::OnStop(std::function<void()> fn) const {
    return StopCallback(state_, state_->add(std::move(fn)));
}

// The eventfd is made lazily and starts at 1 if the state has already fired, so a late caller
// still sees it readable. The fd stays owned by the state, which closes it on destruction.
int StopSignal::WaitHandle() const {
    std::lock_guard lock(state_->mu);
    if (state_->eventFd < 0) {
        state_->eventFd = ::eventfd(state_->fired ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return state_->eventFd;
}

// Both OnSet and OnStop run `wake` at once if their source has already fired, so the wait below
// cannot miss an earlier event. The callbacks hold the local state by shared pointer, so it lives
// as long as any copy of them does. The result is the event's state, so a stop or a deadline with
// the event unset gives false.
bool WaitAny(const StopSignal& stop, const Event& event,
             std::optional<Clock::time_point> deadline) {
    // Both sources notify one local condition variable.
    struct Local {
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;
    };
    auto local = std::make_shared<Local>();
    auto wake = [local] {
        {
            std::lock_guard lock(local->mu);
            local->woken = true;
        }
        local->cv.notify_all();
    };
    auto a = event.OnSet(wake);
    auto b = stop.OnStop(wake);
    {
        std::unique_lock lock(local->mu);
        if (deadline)
            local->cv.wait_until(lock, *deadline, [&] { return local->woken; });
        else
            local->cv.wait(lock, [&] { return local->woken; });
    }
    return event.IsSet();
}

}  // namespace vestrel
