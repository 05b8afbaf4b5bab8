#pragma once
// The error every fallible operation returns: a chain of messages, the
// outermost context first, printed joined by ": ".

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantoro {

class Error {
  public:
    // What a link of the chain is. A peer link carries what the far end of a
    // transfer reported, so code can tell it apart wherever it sits in the chain.
    // A check-failed link marks an end-of-file check whose digests differ.
    enum class Kind : unsigned char { Plain, Os, Peer, CheckFailed };

    struct Link {
        std::string message;
        Kind kind = Kind::Plain;
        int os_code = 0;  // errno for Kind::Os
        // A typed record a module attaches so that code walking the chain can
        // recognise the link and read its fields (an HTTP refusal's status).
        std::any detail = {};

        template <typename T>
        const T* get() const {
            return std::any_cast<T>(&detail);
        }
    };

    // A plain error with one message.
    explicit Error(std::string message);

    // "<system message> (os error N)" for an errno value.
    static Error os(int code);
    // The far end's report; its display form is the text exactly as given.
    static Error peer(std::string text);
    // A failed end-of-file check; shown as exactly the text, debug form
    // CheckFailed("text").
    static Error check_failed(std::string text);

    // A plain error with one message that carries a typed record.
    template <typename T>
    static Error with_detail(std::string message, T detail) {
        Error e;
        e.links_.push_back(Link{std::move(message), Kind::Plain, 0, std::any(std::move(detail))});
        return e;
    }
    // Attaches a typed record to the outermost link that holds none yet,
    // leaving the text as it is. A chain whose every link holds one is left
    // unmarked.
    template <typename T>
    Error with_mark(T detail) && {
        for (auto& l : links_)
            if (!l.detail.has_value()) {
                l.detail = std::any(std::move(detail));
                break;
            }
        return std::move(*this);
    }
    // The outermost record of type T in the chain, if any.
    template <typename T>
    const T* find_detail() const {
        for (const auto& l : links_)
            if (const T* d = l.get<T>()) return d;
        return nullptr;
    }

    // Adds an outer message: the result prints "context: <this>".
    Error context(std::string message) &&;
    Error context(std::string message) const&;

    // The whole chain, outermost first, joined by ": ".
    std::string to_string() const;
    // The outermost message alone.
    const std::string& message() const { return links_.front().message; }
    // "Error(\"a\": \"b\")"-style debug form naming peer links as PeerError("...").
    std::string debug() const;

    const std::vector<Link>& links() const { return links_; }

    // The first peer link's text, if any link of the chain is one.
    const std::string* find_peer() const;
    bool has_peer() const { return find_peer() != nullptr; }
    bool has_check_failed() const;
    // The innermost errno found in the chain, or 0.
    int os_code() const;

    // Joins another error's chain under this one's messages (this is outer).
    Error caused_by(Error inner) &&;

  private:
    Error() = default;
    std::vector<Link> links_;  // links_[0] is the outermost
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}
inline std::unexpected<Error> fail_os(int code) {
    return std::unexpected(Error::os(code));
}
// "context: <system message> (os error N)"
inline std::unexpected<Error> fail_os(std::string context, int code) {
    return std::unexpected(Error::os(code).context(std::move(context)));
}

// Adds context to a failed result; a success passes through.
template <typename T>
Result<T> with_context(Result<T>&& r, std::string_view context) {
    if (!r) return std::unexpected(std::move(r).error().context(std::string(context)));
    return std::move(r);
}

}  // namespace vantoro

// Unwraps a Result or returns its error from the calling function. The value
// is taken with *, not value(): the check above already rules out the throwing
// path that value() would carry into every caller, destructors included.
#define VT_TRY(expr)                                                                    \
    ({                                                                                  \
        auto&& vt_try_result_ = (expr);                                                 \
        if (!vt_try_result_) return std::unexpected(std::move(vt_try_result_).error()); \
        *std::move(vt_try_result_);                                                     \
    })

// As VT_TRY, with a context message added to the error on the way up.
#define VT_TRY_CTX(expr, ctx)                                                       \
    ({                                                                              \
        auto&& vt_try_result_ = (expr);                                             \
        if (!vt_try_result_)                                                        \
            return std::unexpected(std::move(vt_try_result_).error().context(ctx)); \
        *std::move(vt_try_result_);                                                 \
    })
