/*
 * Copies text, then requests that spare capacity be released.
 */
#include "util/text.hpp"

namespace vantoro::engine {

std::string string_from_str(std::string_view text) {
    std::string out(text);
    out.shrink_to_fit();
    return out;
}

}  // namespace vantoro::engine
