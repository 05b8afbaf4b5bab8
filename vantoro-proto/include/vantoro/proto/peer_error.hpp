#pragma once
// What the far end of a transfer reported, marked as such in the error chain
// (a peer link, `Error::peer`), so that callers can tell it apart: it is not
// reported back to the far end, not retried, and shown as the far end's.

#include <optional>
#include <string>
#include <string_view>

#include "vantoro/proto/msg.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::proto {

// A Reject gives "the receiver refused the file: <reason>", an Error message
// "the other side reported an error: <msg>", both with paths scrubbed; every
// other message gives none.
std::optional<vantoro::Error> peer_refusal_error(const Msg& m);

// Removes local file paths from an error text before it crosses the wire or
// is shown as the far end's report. The text is cut into parts at ": "; a part
// that is a path as a whole is dropped, and within the other parts each
// space-separated word that looks like a path keeps only its last component.
// A word looks like a path when it begins with "/" or "\" followed by a
// non-blank byte, or with a drive letter, ":" and a slash.
std::string scrub_paths(std::string_view text);

}  // namespace vantoro::proto
