#pragma once
// Whatever text hands over a transfer (a pasted link, a command line copied
// from a web page, a bare ticket, a vantoro:// link) turned into the ticket it
// carries, or into the one sentence that tells the user what is wrong.

#include <cstddef>
#include <string_view>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

// A link's scheme and the path before its ticket; the scheme is matched
// without regard to case where a user may have typed it.
inline constexpr std::string_view kLinkScheme = "vantoro://";
inline constexpr std::string_view kLinkTicketPath = "ticket/";

inline constexpr std::string_view kLinkWithoutHost =
    "This link does not say which server it came from, because the server has no hostname "
    "set. Ask the server's administrator to set one, then open the link again.";
inline constexpr std::string_view kLinkNotReadable =
    "This is not a Vantoro transfer link, or part of it is missing. Copy the whole link and "
    "try again.";
inline constexpr std::string_view kLinkNeedsNewerVersion =
    "This link needs a newer Vantoro Desktop. Update Vantoro Desktop, then open the link again.";
inline constexpr std::string_view kLinkWithoutTransfer =
    "This Vantoro link does not carry a transfer. Open the file in your browser and choose Open "
    "in Vantoro Desktop.";

// Longer texts are refused unread: no link comes near this size.
inline constexpr size_t kMaxLinkTextBytes = size_t{64} * 1024;

// The ticket the text carries, its host trimmed of white space; or an error
// whose only message is one of the four sentences above. Text over 64 KiB or
// not valid UTF-8, and a host with anything but ASCII letters, digits, "-",
// ".", ":", "[" and "]", read as not a transfer link. Pure.
Result<engine::Ticket> parse_link_text(std::string_view text);

// The text as pasted, without white space and then single and double quotes
// at either end.
std::string_view unwrap_pasted(std::string_view text);

}  // namespace vantoro::desktop
