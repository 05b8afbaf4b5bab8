// UDP receive errors from the kernel's SNMP counters.

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/udp_stats.hpp"

namespace vantoro::engine {

namespace {

// Reads to the end instead of asking for the size, which /proc files report as 0. A file that
// cannot be opened gives empty text, in which the parsers find nothing.
std::string read_all(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The words are views into `line`, so the text behind it must outlive them; runs of blanks give no
// empty words.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// Takes the leading digits: "12x" gives 12, while no digits or a value past 64 bits gives 0.
uint64_t number(std::string_view w) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    return ec == std::errc() ? v : 0;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // An empty line between others is kept, but a final newline adds none: "a\nb\n" gives two
        // lines.
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

uint64_t udp_in_errors_v4(std::string_view snmp) {
    // A header line of field names is followed by a line of values, both "Udp: ...".
    auto all = lines(snmp);
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        // The colon and space keep out other names that begin the same way, such as "UdpLite:".
        if (!all[i].starts_with("Udp: ") || !all[i + 1].starts_with("Udp: ")) continue;
        auto names = words(all[i]);
        auto values = words(all[i + 1]);
        // Both lines start with the word "Udp:", so a name and its value share an index: in "Udp:
        // InDatagrams InErrors" over "Udp: 90 4", index 2 gives 4.
        for (size_t k = 0; k < names.size() && k < values.size(); ++k)
            if (names[k] == "InErrors") return number(values[k]);
        return 0;
    }
    return 0;
}

uint64_t udp_in_errors_v6(std::string_view snmp6) {
    for (auto line : lines(snmp6)) {
        auto w = words(line);
        if (w.size() >= 2 && w[0] == "Udp6InErrors") return number(w[1]);
    }
    return 0;
}

uint64_t udp_receive_errors() {
    return udp_in_errors_v4(read_all("/proc/net/snmp")) +
           udp_in_errors_v6(read_all("/proc/net/snmp6"));
}

}  // namespace vantoro::engine
