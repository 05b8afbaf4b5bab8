/*
 * Keeps an error as a chain of messages, outermost first, each link tagged with a kind and, for
 * system errors, a code. The factories start a chain with one link, context() puts a message in
 * front, and caused_by() appends another chain behind. Printing joins the links in that order, and
 * the lookups search them by kind.
 */
#include "vantoro/util/error.hpp"

#include <cstring>
#include <ranges>

#include "vantoro/util/escaped_controls.hpp"

namespace vantoro {

Error::Error(std::string message) {
    links_.push_back(Link{std::move(message), Kind::Plain, 0});
}

Error Error::os(int code) {
    char buf[256];
    // GNU strerror_r returns the message, possibly not in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    Error e;
    e.links_.push_back(
        Link{std::string(text) + " (os error " + std::to_string(code) + ")", Kind::Os, code});
    return e;
}

Error Error::peer(std::string text) {
    Error e;
    e.links_.push_back(Link{std::move(text), Kind::Peer, 0});
    return e;
}

Error Error::check_failed(std::string text) {
    Error e;
    e.links_.push_back(Link{std::move(text), Kind::CheckFailed, 0});
    return e;
}

bool Error::has_check_failed() const {
    for (const auto& l : links_)
        if (l.kind == Kind::CheckFailed) return true;
    return false;
}

Error Error::context(std::string message) && {
    links_.insert(links_.begin(), Link{std::move(message), Kind::Plain, 0});
    return std::move(*this);
}

Error Error::context(std::string message) const& {
    // The copy takes the new message, so this error stays unchanged.
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

Error Error::caused_by(Error inner) && {
    // Links move over with their kind and code, so a peer or system error in the inner chain can
    // still be found.
    for (auto& l : inner.links_) links_.push_back(std::move(l));
    return std::move(*this);
}

std::string Error::to_string() const {
    std::string out;
    for (size_t i = 0; i < links_.size(); ++i) {
        if (i) out += ": ";
        out += links_[i].message;
    }
    return out;
}

std::string Error::debug() const {
    std::string out = "Error(";
    for (size_t i = 0; i < links_.size(); ++i) {
        if (i) out += " <- ";
        const Link& l = links_[i];
        if (l.kind == Kind::CheckFailed) {
            // Only this kind's text is escaped; the others go in as they are.
            out += "CheckFailed(" + quoted(l.message) + ")";
            continue;
        }
        if (l.kind == Kind::Peer) out += "PeerError(";
        out += '"' + l.message + '"';
        if (l.kind == Kind::Peer) out += ')';
    }
    return out + ")";
}

const std::string* Error::find_peer() const {
    for (const auto& l : links_)
        if (l.kind == Kind::Peer) return &l.message;
    return nullptr;
}

int Error::os_code() const {
    // Searched from the back, so the innermost system error decides the code.
    for (const auto& l : std::views::reverse(links_))
        if (l.kind == Kind::Os) return l.os_code;
    return 0;
}

}  // namespace vantoro
