#include "vantoro/tls/root_store.hpp"

#include <dirent.h>

#include <unordered_set>

#include "file_read.hpp"
#include "vantoro/tls/pem.hpp"

namespace vantoro::tls {

namespace {

constexpr uintmax_t kMaxBundleBytes = 8u << 20;
constexpr size_t kMaxFolderEntries = 5000;

// Only these lower-case extensions are read from a certificate folder.
bool certificate_file_name(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    return ext == "pem" || ext == "crt" || ext == "cer";
}

void load_folder(const std::filesystem::path& folder, RootSet& into) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    size_t examined = 0;
    while (examined < kMaxFolderEntries) {
        dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        ++examined;
        if (certificate_file_name(name)) load_bundle_file(folder / name, into);
    }
    closedir(dir);
}

// SSL_CERT_DIR is a list of folders separated by ":".
std::vector<std::filesystem::path> split_folders(const std::string& list) {
    std::vector<std::filesystem::path> out;
    size_t start = 0;
    while (true) {
        size_t end = list.find(':', start);
        std::string piece = list.substr(start, end == std::string::npos ? end : end - start);
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Keeps the first of identical certificates.
RootSet without_duplicates(RootSet set) {
    std::unordered_set<std::string> seen;
    RootSet out;
    out.reserve(set.size());
    for (auto& anchor : set) {
        const Der& der = anchor.der();
        if (seen.emplace(der.begin(), der.end()).second) out.push_back(std::move(anchor));
    }
    return out;
}

}  // namespace

void load_bundle_file(const std::filesystem::path& path, RootSet& into) {
    auto text = detail::read_whole_file(path, kMaxBundleBytes);
    if (!text) return;
    for (const Der& der : pem_certificates(*text)) {
        if (auto anchor = TrustAnchor::from_der(der)) into.push_back(std::move(*anchor));
    }
}

RootSet build_root_set(const RootSources& sources) {
    RootSet set;
    if (sources.cert_file) load_bundle_file(*sources.cert_file, set);
    for (const auto& file : sources.bundle_files) load_bundle_file(file, set);

    std::vector<std::filesystem::path> folders;
    if (sources.cert_dir) folders = split_folders(*sources.cert_dir);

    // The system's own store. When the environment names a file or folder,
    // those paths stand in for it (and are read above and below); otherwise
    // it is the distribution's bundle and folder.
    if (!sources.cert_file && folders.empty()) {
        if (!sources.system_bundle.empty()) load_bundle_file(sources.system_bundle, set);
        if (!sources.system_folder.empty()) load_folder(sources.system_folder, set);
    }

    if (set.empty()) {
        folders.insert(folders.end(), sources.fallback_folders.begin(),
                       sources.fallback_folders.end());
    }
    for (const auto& folder : folders) load_folder(folder, set);
    return without_duplicates(std::move(set));
}

std::shared_ptr<const RootSet> root_store() {
    // Never destroyed: detached threads may still build clients while the
    // process runs its exit handlers.
    static const auto& set = *new std::shared_ptr<const RootSet>(
        std::make_shared<const RootSet>(build_root_set(RootSources::from_environment())));
    return set;
}

}  // namespace vantoro::tls
