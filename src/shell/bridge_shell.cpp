#include "shell/bridge_shell.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "base/uuid.h"
#include "platform/folders.h"

namespace vestrel::shell {
namespace {

using httplib::DataSink;
using httplib::Request;
using httplib::Response;

constexpr const char* kJsonType = "application/json; charset=utf-8";
// Name of the file in the runtime folder that holds the page URL and its token while Run lasts.
constexpr const char* kPageUrlFileName = "vestrel-page-url";

// httplib listens with a backlog of 5, too few for a page that opens its files, its
// event stream and several calls at once; listen() again on the bound socket widens it.
class LoopbackServer : public httplib::Server {
  public:
    // svr_sock_ is the listening socket that httplib keeps; calling listen on it again only
    // changes the backlog.
    void WidenBacklog() {
        auto sock = svr_sock_.load();
        if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
    }
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// sodium_memcmp takes the same time wherever the bytes differ; strings of different lengths are
// unequal at once.
bool sameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void sendJson(Response& res, int status, const json::Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(json::Dump(body), kJsonType);
}

void sendError(Response& res, int status, const std::string& text) {
    sendJson(res, status, json::Json{{"error", text}});
}

// One connected page's event stream: Emit queues, the stream's own thread writes.
struct EventStream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    // Sum of the sizes of the queued messages, checked against MaxQueuedBytes by emit.
    size_t queuedBytes = 0;
    bool closing = false;  // the shell is ending: finish the stream cleanly
    bool dropped = false;  // too slow or replaced: abandon the connection
    // Set by the first pump, which sends a comment so the page sees the stream open.
    bool greeted = false;
    Clock::time_point lastWrite = Clock::now();
};

// One question asked of the page: askPage waits on answered, and serveDialogAnswer stores answer
// under mu before setting it.
struct PendingDialog {
    std::string kind;
    Event answered;
    std::mutex mu;
    json::Json answer;
};

// 32 random bytes as 64 lowercase hex characters; the raw bytes are wiped once encoded.
std::string newToken() {
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::array<char, 65> hex{};
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    sodium_memzero(bytes.data(), bytes.size());
    return std::string(hex.data(), 64);
}

// Writes the file through a private temporary name, so it never exists half-written or
// with wider permissions.
Status writePrivateFile(const std::string& path, const std::string& text) {
    std::string temp = path + ".XXXXXX";
    // mkostemp fills in the XXXXXX and opens a new file, close-on-exec so spawned programs do not
    // inherit it; fchmod makes it 0600 before any byte is written.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("无法创建 {}：{}", path, std::strerror(errno)));
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    // errno is kept before close, so that a failed write reports its own cause rather than the
    // rename's.
    int err = errno;
    ::close(fd);
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return Ok();
    err = ok ? errno : err;
    ::unlink(temp.c_str());
    return Fail(fmt::format("无法写入 {}：{}", path, std::strerror(err)));
}

}  // namespace

// All state behind BridgeShell: the server, the token, the life flags, two stop signals, the quit
// eventfd, and the registries of streams and dialogs, each under its own mutex.
struct BridgeShell::Impl {
    explicit Impl(BridgeOptions o) : opt(std::move(o)) {
        if (opt.Page.empty()) opt.Page = BuiltInPage();
        // shellCtx goes to the hooks and is cancelled only after shutdown; closing is cancelled by
        // stop to end streams and waiting dialogs.
        std::tie(shellCtx, shellCancel) = StopSignal::WithCancel(StopSignal());
        std::tie(closing, closingCancel) = StopSignal::WithCancel(StopSignal());
        // A non-blocking counter that RequestQuit adds to and waitQuit polls; a failure leaves -1,
        // which start reports.
        quitFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~Impl() {
        if (quitFd >= 0) ::close(quitFd);
    }

    BridgeOptions opt;
    LoopbackServer svr;
    app::MethodTable methods;
    std::string token;
    // 0 until start binds; portText is the same number as text, used by the Host and Origin
    // checks.
    int port = 0;
    std::string portText;

    std::mutex lifeMu;  // Start and Stop
    bool started = false;
    bool stopped = false;
    std::thread listenThread;
    // Set by the listen thread when listen_after_bind returns, so start and stop can tell an
    // accept loop that never ran or has already ended.
    std::atomic<bool> listenEnded{false};

    StopSignal shellCtx;
    CancelHandle shellCancel;
    StopSignal closing;  // fired by Stop: ends streams and dialogs
    CancelHandle closingCancel;

    int quitFd = -1;
    // Set by RequestForcedQuit before it wakes the loop, so waitQuit reports a forced quit and
    // BeforeClose is not asked.
    std::atomic<bool> forceQuit{false};

    mutable std::mutex streamsMu;
    std::condition_variable streamsCv;
    // Oldest first; serveEvents drops the front one when MaxStreams is reached.
    std::list<std::shared_ptr<EventStream>> streams;

    std::mutex dialogsMu;
    // Dialogs waiting for an answer, by id; an entry is removed by the first answer or when
    // askPage stops waiting.
    std::map<std::string, std::shared_ptr<PendingDialog>, std::less<>> dialogs;

    // --- request checks ---

    bool hostAllowed(const std::string& host) const {
        return host == "127.0.0.1:" + portText || equalsIgnoreCase(host, "localhost:" + portText);
    }

    bool originAllowed(const std::string& origin) const {
        return origin == "http://127.0.0.1:" + portText ||
               equalsIgnoreCase(origin, "http://localhost:" + portText);
    }

    bool cookieValid(const Request& req) const {
        // Every Cookie header and every name=value pair in it is searched; the first pair named
        // kCookieName whose value matches the token passes.
        size_t count = req.get_header_value_count("Cookie");
        for (size_t i = 0; i < count; ++i) {
            std::string value = req.get_header_value("Cookie", i);
            std::string_view header = value;
            while (!header.empty()) {
                size_t end = header.find(';');
                std::string_view pair = header.substr(0, end);
                header =
                    end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
                while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
                size_t eq = pair.find('=');
                if (eq == std::string_view::npos || pair.substr(0, eq) != kCookieName) continue;
                if (sameSecret(pair.substr(eq + 1), token)) return true;
            }
        }
        return false;
    }

    const PageFile* pageFile(std::string_view path) const {
        // / serves index.html; a path not in the page list gives null.
        if (path == "/") path = "/index.html";
        for (const auto& file : opt.Page)
            if (file.Path == path) return &file;
        return nullptr;
    }

    httplib::Server::HandlerResponse preRoute(const Request& req, Response& res) const {
        auto forbid = [&](const char* why) {
            res.status = 403;
            res.set_content(std::string("禁止访问：") + why, "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        };
        // Another name for this server (a DNS rebinding page) must not reach it.
        if (req.get_header_value_count("Host") != 1 || !hostAllowed(req.get_header_value("Host")))
            return forbid("Host");
        // No Origin header passes; more than one, or one naming another host or port, is refused.
        size_t origins = req.get_header_value_count("Origin");
        if (origins > 1 || (origins == 1 && !originAllowed(req.get_header_value("Origin"))))
            return forbid("Origin");
        // Only GET or HEAD of a listed page file goes through without the cookie; since / counts
        // as index.html, the first visit with ?token= reaches servePage, which checks the token
        // itself.
        bool isPublic = (req.method == "GET" || req.method == "HEAD") && pageFile(req.path);
        if (!isPublic && !cookieValid(req)) return forbid("令牌");
        return httplib::Server::HandlerResponse::Unhandled;
    }

    // --- routes ---

    void servePage(const Request& req, Response& res) const {
        // Opening /?token=<hex> with the right token sets the cookie and redirects with 303 to
        // plain /, so the token leaves the address; a wrong token gets 403.
        if (req.path == "/" && req.has_param("token")) {
            // The page was opened with the token once; from now on the cookie carries it.
            res.set_header("Cache-Control", "no-store");
            if (!sameSecret(req.get_param_value("token"), token)) {
                res.status = 403;
                res.set_content("禁止访问：令牌", "text/plain; charset=utf-8");
                return;
            }
            res.set_header("Set-Cookie", std::string(kCookieName) + "=" + token +
                                             "; HttpOnly; SameSite=Strict; Path=/");
            res.set_redirect("/", 303);
            return;
        }
        const PageFile* file = pageFile(req.path);
        if (!file) {
            res.status = 404;
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        // no-cache lets the browser keep the file but revalidate it on each use.
        res.set_content(file->Data.data(), file->Data.size(), std::string(file->ContentType));
    }

    void serveCall(const Request& req, Response& res) const {
        std::string name = req.matches[1];
        auto method = methods.find(name);
        if (method == methods.end()) return sendError(res, 404, "未知方法：" + name);
        json::Json args = json::Json::array();
        if (!req.body.empty()) {
            auto parsed = json::Parse(req.body);
            if (!parsed) return sendError(res, 400, "参数错误：请求不是有效的 JSON");
            args = std::move(*parsed);
        }
        if (!args.is_array()) return sendError(res, 400, "参数错误：参数必须是数组");
        // Starts as an error so that an exception of unknown type, caught by the bare catch, still
        // answers with that error.
        Result<json::Json> result = Fail("内部错误：未知异常");
        try {
            result = method->second(args);
        } catch (const std::exception& e) {
            result = Fail(fmt::format("内部错误：{}", e.what()));
        } catch (...) {
        }
        // Method errors answer 200 with an error key, so the page tells them from transport errors
        // by the body, not the status.
        if (!result) return sendError(res, 200, result.error().Text());
        sendJson(res, 200, json::Json{{"result", std::move(*result)}});
    }

    void serveDialogAnswer(const Request& req, Response& res) {
        std::string id = req.matches[1];
        std::shared_ptr<PendingDialog> dialog;
        {
            std::lock_guard lock(dialogsMu);
            auto it = dialogs.find(id);
            if (it != dialogs.end()) dialog = it->second;
        }
        if (!dialog) return sendError(res, 404, "对话框不存在：" + id);
        json::Json body = json::Json::object();
        if (!req.body.empty()) {
            auto parsed = json::Parse(req.body);
            if (!parsed) return sendError(res, 400, "参数错误：请求不是有效的 JSON");
            body = std::move(*parsed);
        }
        // A JSON null body counts as an empty object, which gives the empty answer.
        if (body.is_null()) body = json::Json::object();
        if (!body.is_object()) return sendError(res, 400, "参数错误：回答必须是对象");
        json::Json answer;
        // A files dialog answers a list of paths and a folder dialog one path; an absent or null
        // key means cancelled, giving an empty list or empty text.
        if (dialog->kind == "files") {
            answer = json::Json::array();
            if (auto it = body.find("paths"); it != body.end() && !it->is_null()) {
                bool texts = it->is_array() && std::all_of(it->begin(), it->end(),
                                                           [](auto& p) { return p.is_string(); });
                if (!texts) return sendError(res, 400, "参数错误：paths 应为文本列表");
                answer = *it;
            }
        } else {
            answer = "";
            if (auto it = body.find("path"); it != body.end() && !it->is_null()) {
                if (!it->is_string()) return sendError(res, 400, "参数错误：path 应为文本");
                answer = *it;
            }
        }
        {
            // The entry is erased before the answer is stored, so of two racing answers only the
            // one that erases it stores anything; askPage may also have erased it after giving up,
            // which gives 404 too.
            std::lock_guard lock(dialogsMu);
            // Only the first answer counts.
            if (dialogs.erase(id) == 0) return sendError(res, 404, "对话框不存在：" + id);
        }
        {
            std::lock_guard lock(dialog->mu);
            dialog->answer = std::move(answer);
        }
        // Set only after the answer is stored, so askPage reads it after being woken.
        dialog->answered.Set();
        sendJson(res, 200, json::Json{{"result", nullptr}});
    }

    void serveEvents(const Request&, Response& res) {
        auto stream = std::make_shared<EventStream>();
        std::shared_ptr<EventStream> replaced;
        {
            std::lock_guard lock(streamsMu);
            // The check and the push share one hold of streamsMu, so a new stream is either
            // refused here or already in the list when stop marks the streams closing.
            if (closing.Stopped()) return sendError(res, 503, "正在退出");
            // At the limit the oldest stream is dropped to make room; its pump then ends on the
            // dropped flag.
            if (streams.size() >= opt.Limits.MaxStreams) {
                replaced = streams.front();
                streams.pop_front();
            }
            streams.push_back(stream);
        }
        if (replaced) {
            Logf("shell", "事件连接过多，关闭最早的一个");
            dropStream(*replaced);
            streamsCv.notify_all();
        }
        res.set_header("Cache-Control", "no-store");
        // httplib calls the provider on this connection's thread until it returns false, then runs
        // the release lambda, which removes the stream from the list; the shared_ptr captured in
        // both keeps the stream alive meanwhile.
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, DataSink& sink) { return pump(*stream, sink); },
            [this, stream](bool) { removeStream(stream); });
    }

    // Called again and again by the stream's thread; waits a bounded time so that the
    // server's stop is seen.
    bool pump(EventStream& s, DataSink& sink) {
        std::string out;
        bool finish = false;
        {
            std::unique_lock lock(s.mu);
            if (!s.greeted) {
                s.greeted = true;
                out = ": connected\n\n";
            } else {
                // With KeepAliveComment 15 s, StreamPoll 1 s and the last write 14.5 s ago, the
                // wait lasts at most 0.5 s and then a keep-alive comment goes out.
                auto due = s.lastWrite + opt.Timing.KeepAliveComment;
                auto until = std::min(due, Clock::now() + opt.Timing.StreamPoll);
                s.cv.wait_until(lock, until,
                                [&] { return !s.queue.empty() || s.closing || s.dropped; });
                if (s.dropped) return false;
                if (!s.queue.empty()) {
                    // All queued events go out in one write, and both budget counters reset.
                    for (auto& message : s.queue) out += message;
                    s.queue.clear();
                    s.queuedBytes = 0;
                } else if (s.closing) {
                    finish = true;
                } else if (Clock::now() >= due) {
                    out = ": keep-alive\n\n";
                }
            }
        }
        if (!out.empty()) {
            // A failed write ends the stream; lastWrite is only read and written by this pump, on
            // the stream's thread.
            if (!sink.write(out.data(), out.size())) return false;
            s.lastWrite = Clock::now();
        }
        if (finish) {
            // The last chunk ends the stream cleanly; answering false then makes httplib
            // close the connection instead of keeping it for another request, which
            // would hold up the server's stop.
            sink.done();
            return false;
        }
        return true;
    }

    // Marks the stream abandoned and wakes its pump; the stream stays in the list until httplib
    // runs its release callback.
    void dropStream(EventStream& s) {
        {
            std::lock_guard lock(s.mu);
            s.dropped = true;
            s.queue.clear();
            s.queuedBytes = 0;
        }
        s.cv.notify_all();
    }

    void removeStream(const std::shared_ptr<EventStream>& stream) {
        {
            std::lock_guard lock(streamsMu);
            streams.remove(stream);
        }
        streamsCv.notify_all();
    }

    std::vector<std::shared_ptr<EventStream>> liveStreams() const {
        std::lock_guard lock(streamsMu);
        // A copy, so emit and stop can lock each stream without holding streamsMu.
        return {streams.begin(), streams.end()};
    }

    void emit(const std::string& name, const json::Json& payload) {
        std::string event = name;
        // Line breaks are stripped from the name so it cannot start another field of the message.
        std::erase_if(event, [](char c) { return c == '\r' || c == '\n'; });
        std::string message = "event: " + event + "\ndata: " + json::Dump(payload) + "\n\n";
        for (auto& stream : liveStreams()) {
            bool overflow = false;
            {
                std::lock_guard lock(stream->mu);
                if (stream->dropped || stream->closing) continue;
                // With MaxQueuedEvents 100 and 100 already queued, the 101st event drops the whole
                // stream instead of being queued.
                if (stream->queue.size() + 1 > opt.Limits.MaxQueuedEvents ||
                    stream->queuedBytes + message.size() > opt.Limits.MaxQueuedBytes) {
                    overflow = true;
                } else {
                    stream->queue.push_back(message);
                    stream->queuedBytes += message.size();
                }
            }
            if (overflow) {
                Logf("shell", "页面接收事件太慢，断开它的事件连接");
                dropStream(*stream);
            } else {
                stream->cv.notify_all();
            }
        }
    }

    // Counts streams that are neither dropped nor closing; askPage uses it to decide whether any
    // page can answer.
    size_t connectedPages() const {
        size_t count = 0;
        for (auto& stream : liveStreams()) {
            std::lock_guard lock(stream->mu);
            if (!stream->dropped && !stream->closing) ++count;
        }
        return count;
    }

    // Asks the page for paths; null when there is no answer.
    json::Json askPage(const StopSignal& ctx, const std::string& kind, const std::string& title) {
        // With no page connected, or during stop, no question is asked and the caller gets the
        // empty answer.
        if (closing.Stopped() || connectedPages() == 0) return nullptr;
        auto dialog = std::make_shared<PendingDialog>();
        dialog->kind = kind;
        std::string id = NewUUID();
        {
            std::lock_guard lock(dialogsMu);
            // Registered before the event goes out, so an answer that arrives at once finds it.
            dialogs.emplace(id, dialog);
        }
        emit(kDialogEvent, json::Json{{"id", id}, {"kind", kind}, {"title", title}});
        bool answered;
        {
            // The wait ends at the first of the answer, the caller's ctx, DialogTimeout, or
            // closing, which the OnStop registration turns into a cancel of the limit for as long
            // as the wait lasts.
            auto [limit, cancel] = StopSignal::WithTimeout(ctx, opt.Timing.DialogTimeout);
            auto onClosing = closing.OnStop([cancel] { cancel.Cancel(); });
            answered = WaitAny(limit, dialog->answered);
        }
        {
            std::lock_guard lock(dialogsMu);
            // Needed when no answer came; after an answer the entry is already gone and this erase
            // does nothing.
            dialogs.erase(id);
        }
        // Tells every page to close its copy of the dialog, answered or not.
        emit(kDialogClosedEvent, json::Json{{"id", id}});
        if (!answered) return nullptr;
        std::lock_guard lock(dialog->mu);
        return dialog->answer;
    }

    Status start(const app::MethodTable& table) {
        std::lock_guard lock(lifeMu);
        // Start runs at most once, and never after a stop.
        if (started || stopped) return Fail("页面服务只能启动一次");
        if (sodium_init() < 0) return Fail("libsodium 初始化失败");
        if (quitFd < 0) return Fail(fmt::format("无法创建事件描述符：{}", std::strerror(errno)));
        methods = table;
        token = newToken();

        // At least two workers, since an event stream holds one for its whole life and calls need
        // another.
        size_t threads = std::max<size_t>(opt.Limits.Threads, 2);
        svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        // httplib's default also sets SO_REUSEPORT, which would let another process of
        // this user bind the same port and take part of the page's connections.
        svr.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        svr.set_payload_max_length(opt.Limits.MaxRequestBytes);
        svr.set_read_timeout(opt.Timing.ReadTimeout);
        svr.set_write_timeout(opt.Timing.WriteTimeout);
        // The keep-alive timeout takes whole seconds; anything below one is raised to one.
        svr.set_keep_alive_timeout(std::max<time_t>(opt.Timing.IdleConnection.count(), 1));
        svr.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                 {"X-Frame-Options", "DENY"},
                                 {"Referrer-Policy", "no-referrer"}});
        svr.set_pre_routing_handler(
            [this](const Request& req, Response& res) { return preRoute(req, res); });
        svr.Get("/api/events",
                [this](const Request& req, Response& res) { serveEvents(req, res); });
        // The capture allows an empty name, which then fails the table lookup with 404.
        svr.Post("/api/call/([^/]*)",
                 [this](const Request& req, Response& res) { serveCall(req, res); });
        svr.Post("/api/dialog/([^/]*)",
                 [this](const Request& req, Response& res) { serveDialogAnswer(req, res); });
        // Registered after the API routes, as httplib tries handlers in registration order; .*
        // catches every other GET.
        svr.Get(".*", [this](const Request& req, Response& res) { servePage(req, res); });
        svr.set_error_handler([](const Request& req, Response& res) {
            // A body already set by a handler is kept; only bare error statuses get a text.
            if (!res.body.empty()) return;
            std::string text = res.status == 413 ? "请求过大" : fmt::format("HTTP {}", res.status);
            // API paths get the JSON error shape the page reads; other paths get plain text.
            if (startsWith(req.path, "/api/")) return sendError(res, res.status, text);
            res.set_content(text, "text/plain; charset=utf-8");
        });
        svr.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
            sendError(res, 500, "内部错误");
        });

        // Port 0 picks any free port; a fixed port that cannot be bound, or a result not above 0,
        // fails.
        int bound = opt.Port == 0 ? svr.bind_to_any_port("127.0.0.1")
                                  : (svr.bind_to_port("127.0.0.1", opt.Port) ? opt.Port : -1);
        if (bound <= 0) return Fail(fmt::format("无法监听 127.0.0.1:{}", opt.Port));
        port = bound;
        portText = std::to_string(port);
        svr.WidenBacklog();
        listenThread = std::thread([this] {
            svr.listen_after_bind();
            listenEnded = true;
        });
        // stop() is ignored until the accept loop runs, so wait for it.
        while (!svr.is_running() && !listenEnded)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Set even on failure, so stopLocked below goes on to join the listen thread.
        started = true;
        // The accept loop may have ended without ever running, in which case listenEnded broke the
        // wait and start fails after cleaning up.
        if (!svr.is_running()) {
            stopLocked();
            return Fail(fmt::format("页面服务未能启动：127.0.0.1:{}", port));
        }
        Logf("shell", "页面服务已启动：http://127.0.0.1:{}/", port);
        return Ok();
    }

    void stop() {
        std::lock_guard lock(lifeMu);
        stopLocked();
    }

    void stopLocked() {
        // Run's Stop and the destructor's Stop both reach here; only the first acts.
        if (stopped) return;
        stopped = true;
        closingCancel.Cancel();  // gives up waiting dialogs
        if (!started) return;
        for (auto& stream : liveStreams()) {
            {
                std::lock_guard lock(stream->mu);
                stream->closing = true;
            }
            stream->cv.notify_all();
        }
        // Let the streams send their last chunk before the server closes its sockets.
        {
            std::unique_lock lock(streamsMu);
            // Bounded at twice StreamPoll; streams still open after that are cut when the server
            // stops.
            streamsCv.wait_for(lock, opt.Timing.StreamPoll * 2, [&] { return streams.empty(); });
        }
        // svr.stop is skipped when the accept loop has already ended on its own.
        if (!listenEnded) svr.stop();
        if (listenThread.joinable()) listenThread.join();
    }

    std::string pageUrlFile() const {
        // A file named in the options wins; otherwise the runtime folder, where an empty result
        // means no file is written.
        if (opt.PageUrlFile) return *opt.PageUrlFile;
        auto folder = platform::RuntimeFolder();
        if (!folder) {
            Logf("shell", "无法写入页面地址文件：{}", folder.error().Text());
            return "";
        }
        return *folder + "/" + kPageUrlFileName;
    }

    std::string pageUrl() const {
        return fmt::format("http://127.0.0.1:{}/?token={}", port, token);
    }

    bool waitQuit() {
        for (;;) {
            pollfd p{quitFd, POLLIN, 0};
            int n = ::poll(&p, 1, -1);
            if (n < 0 && errno != EINTR) return true;  // cannot wait: end rather than spin
            uint64_t count = 0;
            // Reading the eventfd returns its count and resets it to zero, so several requests
            // before a wake count as one; forceQuit is read after the wake.
            if (n > 0 && ::read(quitFd, &count, sizeof count) == sizeof count) return forceQuit;
        }
    }
};

BridgeShell::BridgeShell(BridgeOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

BridgeShell::~BridgeShell() {
    // Stop does nothing when Run has already stopped; the shell context is cancelled last.
    Stop();
    impl_->shellCancel.Cancel();
}

Status BridgeShell::Start(const app::MethodTable& methods) {
    return impl_->start(methods);
}

void BridgeShell::Stop() {
    impl_->stop();
}

Status BridgeShell::Run(const app::WindowOptions&, const app::ShellHooks& hooks,
                        const app::MethodTable& methods) {
    if (auto started = Start(methods); !started) return started;
    auto& im = *impl_;
    std::string url = im.pageUrl();
    // The file first: whoever sees the printed line can already find it.
    std::string urlFile = im.pageUrlFile();
    if (!urlFile.empty()) {
        // A file that cannot be written is logged and forgotten, so Run does not unlink it at the
        // end.
        if (auto written = writePrivateFile(urlFile, url + "\n"); !written) {
            Logf("shell", "{}", written.error().Text());
            urlFile.clear();
        }
    }
    // The URL, token included, goes to the PrintPageUrl callback when one is given, else to
    // standard output.
    if (im.opt.PrintPageUrl) {
        im.opt.PrintPageUrl(url);
    } else {
        std::fputs((url + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

    // Startup runs on its own thread so the quit loop waits from the start; its references stay
    // valid because of the join below.
    std::thread startup([&] {
        if (hooks.Startup) hooks.Startup(im.shellCtx);
    });
    for (;;) {
        bool forced = im.waitQuit();
        if (forced) break;
        // A normal quit asks BeforeClose: no hook or a false answer ends the loop, a true answer
        // keeps waiting for the next request; a forced quit skips the question.
        if (!hooks.BeforeClose || !hooks.BeforeClose(im.shellCtx)) break;
    }
    // Shutdown must not race a startup that is still creating what it would stop.
    startup.join();
    // Shutdown runs while the server still serves, so it can still emit to the pages; Stop
    // follows.
    if (hooks.Shutdown) hooks.Shutdown(im.shellCtx);
    Stop();
    im.shellCancel.Cancel();
    if (!urlFile.empty()) ::unlink(urlFile.c_str());
    return Ok();
}

void BridgeShell::Emit(const std::string& name, const json::Json& payload) {
    impl_->emit(name, payload);
}

Result<std::vector<std::string>> BridgeShell::OpenFilesDialog(const StopSignal& ctx,
                                                              const std::string& title) {
    json::Json answer = impl_->askPage(ctx, "files", title);
    std::vector<std::string> paths;
    // A null answer (no page, timeout or stop) gives an empty list, the same as a cancelled
    // dialog.
    if (answer.is_array())
        for (const auto& p : answer) paths.push_back(p.get<std::string>());
    return paths;
}

Result<std::string> BridgeShell::OpenFolderDialog(const StopSignal& ctx, const std::string& title) {
    json::Json answer = impl_->askPage(ctx, "folder", title);
    return answer.is_string() ? answer.get<std::string>() : std::string();
}

// With no window to show a box, the caption and text go to standard error and the request's
// HeadlessAnswer is returned at once.
app::BoxAnswer BridgeShell::MessageBox(const app::MessageBoxRequest& request) {
    std::string text = request.Caption + "\n" + request.Text + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return request.HeadlessAnswer;
}

void BridgeShell::Quit() {
    RequestQuit();
}

void BridgeShell::RequestQuit() noexcept {
    uint64_t one = 1;
    // Adds one to the eventfd counter; a failed write is ignored.
    [[maybe_unused]] auto n = ::write(impl_->quitFd, &one, sizeof one);
}

void BridgeShell::RequestForcedQuit() noexcept {
    impl_->forceQuit.store(true);
    RequestQuit();
}

int BridgeShell::Port() const {
    return impl_->port;
}

std::string BridgeShell::PageUrl() const {
    return impl_->pageUrl();
}

std::string BridgeShell::BaseUrl() const {
    return fmt::format("http://127.0.0.1:{}/", impl_->port);
}

const StopSignal& BridgeShell::ShellContext() const {
    return impl_->shellCtx;
}

size_t BridgeShell::ConnectedPages() const {
    return impl_->connectedPages();
}

}  // namespace vestrel::shell
