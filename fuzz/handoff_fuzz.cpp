// Any text given to the hand-off reader: it either refuses it or gives a host
// and a code of the allowed characters and lengths.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantoro/desktop/link/absolute_url.hpp"
#include "vantoro/desktop/link/handoff.hpp"

using namespace vantoro::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto h = read_handoff(text)) {
        if (h->host_text.empty() || h->code.empty() || h->code.size() > 128) std::abort();
        for (char c : h->code)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-'))
                std::abort();
    }
    // The normal form of a URL reads back as itself.
    if (auto url = parse_absolute_url(text)) {
        auto again = parse_absolute_url(url->href);
        if (!again || again->href != url->href) std::abort();
    }
    return 0;
}
