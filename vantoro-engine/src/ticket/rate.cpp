#include "ticket/rate.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "vantoro/util/white_space.hpp"

namespace vantoro::engine {
namespace {

void strip_suffix_repeatedly(std::string& s, std::string_view suffix) {
    while (s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
        s.resize(s.size() - suffix.size());
    }
}

// A decimal floating-point number filling the whole text: optional sign,
// digits with an optional fraction and exponent, or the words for infinity
// and not-a-number.
Result<double> read_number(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // Another sign after the first one is not a number; from_chars would take it.
    if (body.empty()) return fail("cannot parse a number from an empty text");
    if (body.front() == '+' || body.front() == '-') return fail("invalid number");
    double value = 0;
    const char* first = body.data();
    const char* last = body.data() + body.size();
    auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range && end == last) {
        // Too large or too small for a double: the reader's own rounding
        // (infinity, or zero) decides, as strtod does.
        const std::string copy(body);
        errno = 0;
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || end != last) {
        return fail("invalid number");
    }
    // "nan(...)" payloads are not a word this reader knows.
    if (std::isnan(value) && body.size() != 3) return fail("invalid number");
    return negative ? -value : value;
}

}  // namespace

Result<double> parse_rate(std::string_view text) {
    std::string s(trim_white_space(text));
    for (char& ch : s) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    strip_suffix_repeatedly(s, "bps");
    strip_suffix_repeatedly(s, "bit");
    strip_suffix_repeatedly(s, "b/s");
    double multiplier = 1;
    if (!s.empty()) {
        switch (s.back()) {
            case 'k':
                multiplier = 1e3;
                break;
            case 'm':
                multiplier = 1e6;
                break;
            case 'g':
                multiplier = 1e9;
                break;
            case 't':
                multiplier = 1e12;
                break;
            default:
                break;
        }
        if (multiplier != 1) s.pop_back();
    }
    const std::string given(text);
    auto number = read_number(trim_white_space(s));
    if (!number) {
        return fail(std::move(number).error().context(
            "bad rate '" + given + "' (use a number with k, m or g, for example 500m)"));
    }
    if (!std::isfinite(*number) || *number < 0) return fail("bad rate '" + given + "'");
    if (*number == 0) return 0.0;  // "-0" is zero, not a negative rate
    return *number * multiplier * 0.125;
}

}  // namespace vantoro::engine
