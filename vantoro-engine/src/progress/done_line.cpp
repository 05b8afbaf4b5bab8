#include "vantoro/engine/progress/done_line.hpp"

#include "vantoro/engine/progress/format.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::engine {

namespace {
std::string padded_left(const std::string& s, size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}
}  // namespace

void print_done_line(StatusLine& line, uint64_t bytes) {
    print_done_line_at(line, bytes, mono_now_ns());
}

void print_done_line_at(StatusLine& line, uint64_t bytes, uint64_t now) {
    if (!line.shown) return;
    double seconds = now > line.started_at ? static_cast<double>(now - line.started_at) / 1e9 : 0.0;
    double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    std::string out = "\r";
    // The name is the line's already-shortened one; pad it by characters.
    size_t chars = 0;
    for (unsigned char c : line.name)
        if ((c & 0xC0) != 0x80) ++chars;
    out += line.name;
    if (chars < 24) out.append(24 - chars, ' ');
    out += " 100% ";
    out += padded_left(format_bytes(bytes), 10);
    out += "  ";
    out += padded_left(format_bits_per_second(rate), 11);
    out += "  in ";
    out += format_eta(seconds);
    out.append(50, ' ');
    out += '\n';
    write_console_line(line, out);
    line.drawn = false;
}

}  // namespace vantoro::engine
