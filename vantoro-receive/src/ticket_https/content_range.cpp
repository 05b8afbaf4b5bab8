/*
 * Compares a Content-Range header as text, first the part up to the slash and then the total, so
 * another spelling of the same range is refused.
 */
#include "content_range.hpp"

#include <string_view>

#include "vantoro/util/escaped_controls.hpp"

namespace vantoro::receive {

Result<void> check_content_range(const std::string& host, const std::optional<std::string>& header,
                                 uint64_t start, uint64_t end, uint64_t size) {
    if (!header) return fail(host + " did not say which range it sent");
    std::string_view got = *header;
    // The end is exclusive here but inclusive in the header: [0, 100) wants "bytes 0-99/".
    const std::string want = "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/";
    if (!got.starts_with(want)) return fail(host + " did not send the range asked for");
    got.remove_prefix(want.size());
    if (got == "*" || got == std::to_string(size)) return {};
    return fail(host + " sent a range of a file of " + escaped_controls(std::string(got)) +
                " bytes where it listed " + std::to_string(size));
}

}  // namespace vantoro::receive
