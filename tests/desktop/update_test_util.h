/*
 * MakeZip writes an archive through libzip from a list of entries, each with a name, contents, a
 * directory flag and an optional Unix mode. WaitUntil polls a condition until a time limit runs
 * out. TestServer runs an httplib server on its own thread. Its handler looks up the reply for
 * each request path under a mutex and counts hits and the last t parameter. Tests call Set before
 * making requests and read Hits and LastT afterwards, and the destructor stops the server and
 * joins the thread.
 */
#pragma once
// Helpers of the updater tests: zip archives made on the spot and a loopback HTTP
// server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vestrel::testing {

struct ZipEntry {
    std::string Name;
    std::string Data;
    // The mode goes into the upper 16 bits of the external attributes, with Unix as the host
    // system.
    std::optional<uint32_t> UnixMode = std::nullopt;  // e.g. S_IFREG | 0755, S_IFLNK | 0777
    bool Directory = false;
};

inline void MakeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    // ZIP_TRUNCATE replaces any archive already at path, so one file can be reused for every
    // archive made.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // ASSERT_* here returns only from MakeZip, not from the calling test.
    ASSERT_NE(za, nullptr) << "zip_open " << err;
    for (const auto& e : entries) {
        zip_int64_t idx;
        if (e.Directory) {
            idx = zip_dir_add(za, e.Name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // With freep 0, libzip neither copies nor frees the data and reads it at zip_close.
            // The entries are still alive then, because zip_close runs before MakeZip returns.
            zip_source_t* src = zip_source_buffer(za, e.Data.data(), e.Data.size(), 0);
            ASSERT_NE(src, nullptr);
            idx = zip_file_add(za, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8);
            // A failed add leaves the source owned by the caller, so it is freed here; after a
            // successful add the archive owns it.
            if (idx < 0) zip_source_free(src);
        }
        ASSERT_GE(idx, 0) << e.Name << ": " << zip_strerror(za);
        if (e.UnixMode) {
            ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0,
                                                       ZIP_OPSYS_UNIX, *e.UnixMode << 16),
                      0);
        }
    }
    // The entries are written to disk only here, and a write error surfaces at this point.
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// Polls until the condition holds or the limit passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return cond();
}

// An HTTP server on 127.0.0.1 that answers each path with a configured reply.
class TestServer {
  public:
    struct Reply {
        int Status = 200;
        std::string Body;
        bool Chunked = false;  // no Content-Length: the client must count by itself
        bool Stall = false;    // send nothing until the client gives up
    };

    TestServer() {
        // The pattern matches every path, so requests to unconfigured paths are counted too.
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Reply reply;
            {
                // Only the lookup holds mu_. The reply is copied out, so sending a slow or stalled
                // body never blocks Set, Hits or LastT.
                std::lock_guard lock(mu_);
                hits_[req.path]++;
                if (req.has_param("t")) lastT_ = req.get_param_value("t");
                auto it = replies_.find(req.path);
                if (it == replies_.end()) {
                    // An unknown path gets an empty 404, and it is still counted.
                    res.status = 404;
                    return;
                }
                reply = it->second;
            }
            res.status = reply.Status;
            if (reply.Stall) {
                res.set_chunked_content_provider(
                    "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                        // The stall ends after 5 s, when the client stops reading or when the
                        // server stops; returning false then aborts the response.
                        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                        while (!stopping_ && sink.is_writable() &&
                               std::chrono::steady_clock::now() < end) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        }
                        return false;
                    });
            } else if (reply.Chunked) {
                auto body = std::make_shared<std::string>(reply.Body);
                res.set_chunked_content_provider(
                    "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                        // Sends at most 4096 bytes per call, starting at offset, and calls done()
                        // once the last piece is sent. An empty body sends nothing and finishes on
                        // the first call.
                        size_t n = std::min<size_t>(4096, body->size() - offset);
                        if (n > 0 && !sink.write(body->data() + offset, n)) return false;
                        if (offset + n >= body->size()) sink.done();
                        return true;
                    });
            } else {
                res.set_content(reply.Body, "application/octet-stream");
            }
        });
        // The OS picks a free port on loopback only.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only works on a running server: wait until the accept loop has begun.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TestServer() {
        // stopping_ is set first so a stalling provider leaves its loop; otherwise stop() and
        // join() could wait up to 5 s.
        stopping_ = true;
        server_.stop();
        thread_.join();
    }

    void Set(const std::string& path, Reply reply) {
        std::lock_guard lock(mu_);
        replies_[path] = std::move(reply);
    }
    int Hits(const std::string& path) {
        std::lock_guard lock(mu_);
        // operator[] gives 0 for a path that was never requested.
        return hits_[path];
    }
    std::string LastT() {
        std::lock_guard lock(mu_);
        return lastT_;
    }
    std::string URL(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, int> hits_;
    std::string lastT_;
};

}  // namespace vestrel::testing
