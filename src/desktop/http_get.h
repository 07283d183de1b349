#pragma once
// A bounded HTTP GET for the updater: a total time limit, a byte limit, and the body
// handed on only when the answer's status is 200.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vestrel::desktop {

enum class HttpFailure {
    None,
    Request,   // no answer: connection, time limit, protocol (Text says which)
    Body,      // the answer (status 200) broke off or ran out of time while its body was read
    Status,    // an answer whose status is not 200 (Status holds it)
    TooLarge,  // the body exceeds the byte limit
    Sink,      // the body's receiver failed (Text holds its error)
};

struct HttpOutcome {
    HttpFailure Failure = HttpFailure::None;
    long Status = 0;
    std::string Text;
    bool Ok() const { return Failure == HttpFailure::None; }
};

using BodySink = std::function<Status(std::string_view chunk)>;

HttpOutcome httpGet(const std::string& url, std::chrono::milliseconds timeout, uint64_t maxBytes,
                    const BodySink& sink);

// The same, collecting the body in `body`.
HttpOutcome httpGetText(const std::string& url, std::chrono::milliseconds timeout,
                        uint64_t maxBytes, std::string& body);

}  // namespace vestrel::desktop
