#pragma once
// Errors are values: an Error carries the text that reaches the user and may wrap
// the error that caused it, so "连接失败: <cause>" keeps its cause and its kind.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vestrel {

// Kinds that callers branch on; everything else is Generic.
enum class ErrorKind {
    Generic,
    Timeout,   // a deadline passed
    Canceled,  // a stop signal fired
    Closed,    // the peer closed the connection (end of stream) or the socket was closed here
    NotFound,
};

class Error {
  public:
    Error() = default;
    explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic)
        : text_(std::move(text)), kind_(kind) {}

    // A new error whose text is prefix + cause's text; it keeps the cause's kind.
    static Error Wrap(std::string prefix, const Error& cause) {
        Error e(std::move(prefix) + cause.text_, cause.kind_);
        e.cause_ = std::make_shared<const Error>(cause);
        return e;
    }

    const std::string& Text() const { return text_; }
    ErrorKind Kind() const { return kind_; }
    const Error* Cause() const { return cause_.get(); }
    bool Is(ErrorKind kind) const { return kind_ == kind; }

  private:
    std::string text_;
    ErrorKind kind_ = ErrorKind::Generic;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::Generic) {
    return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}
inline Status Ok() {
    return {};
}

}  // namespace vestrel
