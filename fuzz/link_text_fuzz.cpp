// Text a user pastes or a server names: the link reader gives a ticket with a
// plain host or exactly one of its sentences, and a local name made from any
// text is one plain, non-empty, bounded name.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vantoro/desktop/link/link_text.hpp"
#include "vantoro/util/utf8.hpp"
#include "vantoro/worker/contract/safe_file_name.hpp"

using namespace vantoro;
using namespace vantoro::desktop;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto ticket = parse_link_text(text);
    if (ticket) {
        check(!ticket->h.empty());
        check(ticket->h.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-.:[]") == std::string::npos);
    } else {
        const std::string& m = ticket.error().to_string();
        check(m == kLinkWithoutHost || m == kLinkNotReadable || m == kLinkNeedsNewerVersion ||
              m == kLinkWithoutTransfer);
    }

    const std::string name = safe_file_name(text);
    check(!name.empty() && name.size() <= kSafeNameMaxBytes && valid_utf8(name));
    check(name.find_first_of("/\\:*?\"<>|") == std::string::npos);
    size_t chars = 0;
    for (size_t i = 0; i < name.size(); i += decode_utf8(name, i).length) {
        const char32_t c = decode_utf8(name, i).value;
        check(c > 0x1F && (c < 0x7F || c > 0x9F));
        ++chars;
    }
    check(chars <= kSafeNameMaxChars);
    return 0;
}
