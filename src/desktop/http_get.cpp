/*
 * Runs one blocking libcurl GET whose body flows chunk by chunk through onBody into the caller's
 * sink. The running count is kept in a Transfer on httpGet's stack for the length of
 * curl_easy_perform. onBody records the first problem it meets in the Transfer's outcome and
 * aborts the transfer. httpGet then prefers that recorded outcome over curl's return code and maps
 * a curl size stop to TooLarge. Otherwise it tells a failed request from a broken 200 body by the
 * response code.
 */
#include "desktop/http_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vestrel::desktop {
namespace {

// Passed to onBody through CURLOPT_WRITEDATA. outcome stays None unless onBody aborts the
// transfer.
struct Transfer {
    CURL* curl = nullptr;
    const BodySink* sink = nullptr;
    uint64_t maxBytes = 0;
    uint64_t received = 0;
    // The response code is fetched once, on the first chunk, and reused for later chunks.
    bool statusSeen = false;
    HttpOutcome outcome;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * count;
    if (!t->statusSeen) {
        t->statusSeen = true;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->outcome.Status);
    }
    // The body of a failed answer is of no use: stop reading it.
    if (t->outcome.Status != 200) {
        t->outcome.Failure = HttpFailure::Status;
        return CURL_WRITEFUNC_ERROR;
    }
    // received never exceeds maxBytes, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes received, a 20-byte chunk is refused and a 10-byte one fits exactly.
    if (len > t->maxBytes - t->received) {
        t->outcome.Failure = HttpFailure::TooLarge;
        return CURL_WRITEFUNC_ERROR;
    }
    t->received += len;
    if (auto st = (*t->sink)(std::string_view(data, len)); !st) {
        t->outcome.Failure = HttpFailure::Sink;
        t->outcome.Text = st.error().Text();
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

}  // namespace

HttpOutcome httpGet(const std::string& url, std::chrono::milliseconds timeout, uint64_t maxBytes,
                    const BodySink& sink) {
    // curl_global_init is not thread-safe; the first request of any thread does it once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    // This result covers curl-level failures: Request, unless the response code shows a 200
    // answer.
    HttpOutcome failed;
    failed.Failure = HttpFailure::Request;
    if (!curl) {
        failed.Text = "curl_easy_init failed";
        return failed;
    }
    Transfer t;
    t.curl = curl.get();
    t.sink = &sink;
    t.maxBytes = maxBytes;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // threaded: no SIGALRM for DNS time-outs
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Lets curl refuse early when the server announces a larger length. onBody still counts the
    // bytes of answers that announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Vestrel/1.0.0");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    CURLcode code = curl_easy_perform(c);
    // A failure recorded by onBody wins, because curl's code is then only the write error it
    // caused.
    if (t.outcome.Failure != HttpFailure::None) return t.outcome;
    if (code == CURLE_FILESIZE_EXCEEDED) {
        t.outcome.Failure = HttpFailure::TooLarge;
        return t.outcome;
    }
    if (code != CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // A 200 status means the answer had arrived, so the break came while reading the body.
        if (status == 200) failed.Failure = HttpFailure::Body;
        failed.Status = status;
        failed.Text = errbuf[0] ? errbuf : curl_easy_strerror(code);
        return failed;
    }
    // An answer with an empty body never reaches onBody, so its status is checked here as well.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.outcome.Status);
    if (t.outcome.Status != 200) t.outcome.Failure = HttpFailure::Status;
    return t.outcome;
}

HttpOutcome httpGetText(const std::string& url, std::chrono::milliseconds timeout,
                        uint64_t maxBytes, std::string& body) {
    // This sink never fails, so a Sink outcome cannot come from httpGetText.
    return httpGet(url, timeout, maxBytes, [&body](std::string_view chunk) {
        body.append(chunk);
        return Ok();
    });
}

}  // namespace vestrel::desktop
