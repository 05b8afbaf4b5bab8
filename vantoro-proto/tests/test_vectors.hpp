#pragma once
// Reads the "Name = value" blocks of the published test-vector files that
// Debian's python3-cryptography-vectors installs.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vantoro/util/encoding.hpp"

namespace vantoro::testing {

inline const std::string kVectorDir = "/usr/lib/python3/dist-packages/cryptography_vectors/";

// One vector: its fields, the "[Name = value]" section headers in force, and
// the bare words of the block (such as FAIL).
struct Vector {
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> section;
    std::vector<std::string> words;

    std::vector<uint8_t> bytes(const std::string& name) const {
        auto it = fields.find(name);
        if (it == fields.end() || it->second.empty()) return {};
        return hex_decode(it->second).value();
    }
    bool has_word(const std::string& w) const {
        for (const auto& x : words)
            if (x == w) return true;
        return false;
    }
};

inline std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// A vector ends where a field it already has appears again (a new "Count"),
// at a section header or at the end; blank lines do not end one, as some
// files put one inside a vector. "#" lines are comments.
inline std::vector<Vector> read_vectors(const std::string& relative_path) {
    std::ifstream in(kVectorDir + relative_path);
    EXPECT_TRUE(in) << "missing test vectors " << relative_path
                    << " (scripts/setup.sh installs python3-cryptography-vectors)";
    std::vector<Vector> out;
    std::map<std::string, std::string> section;
    Vector cur;
    auto flush = [&] {
        if (!cur.fields.empty()) {
            cur.section = section;
            out.push_back(cur);
        }
        cur = Vector{};
    };
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            flush();
            auto eq = line.find('=');
            if (eq != std::string::npos)
                section[trim(line.substr(1, eq - 1))] =
                    trim(line.substr(eq + 1, line.size() - eq - 2));
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            cur.words.push_back(line);
        } else {
            std::string name = trim(line.substr(0, eq));
            if (cur.fields.count(name)) flush();
            cur.fields[name] = trim(line.substr(eq + 1));
        }
    }
    flush();
    return out;
}

}  // namespace vantoro::testing
