#pragma once
// Checks of a folder transfer that lean on the b3sum tool rather than on
// our own hashing: the packed stream's hash, and every file's hash below a
// folder.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scratch.hpp"
#include "vantoro/engine/tree/packed.hpp"
#include "vantoro/engine/tree/send_list.hpp"

namespace vantoro::engine::test_support {

// b3sum of a tree's packed stream, written out whole to `scratch` and
// removed again; empty when a read fails.
inline std::string packed_b3sum(const SendList& list, const std::filesystem::path& scratch) {
    std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
    FileSlot slot;
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t at = 0; at < list.packed_size();) {
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(buf.size(), list.packed_size() - at));
        if (!read_packed_at(list, slot, std::span(buf.data(), n), at)) return {};
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        at += n;
    }
    out.close();
    const std::string hash = b3sum(scratch);
    std::filesystem::remove(scratch);
    return hash;
}

// Everything below `top`: each folder as "path/", each file as its b3sum
// and path, sorted. Two trees with equal listings hold the same folders and
// byte-equal files. Empty when the tool cannot be run.
inline std::vector<std::string> tree_listing(const std::filesystem::path& top) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    const fs::path names = top.native() + ".names";
    {
        std::ofstream list(names, std::ios::binary | std::ios::trunc);
        for (const auto& e : fs::recursive_directory_iterator(top)) {
            const std::string rel = fs::relative(e.path(), top).string();
            if (e.is_directory())
                out.push_back(rel + "/");
            else
                list << rel << '\0';
        }
    }
    // One run of the tool for all the files; its lines are "hash  path".
    const CommandRun run =
        run_command("cd '" + top.string() + "' && xargs -0 -r b3sum < '" + names.string() + "'");
    fs::remove(names);
    if (run.status != 0) return {};
    size_t start = 0;
    while (start < run.out.size()) {
        size_t end = run.out.find('\n', start);
        if (end == std::string::npos) end = run.out.size();
        out.push_back(run.out.substr(start, end - start));
        start = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vantoro::engine::test_support
