#pragma once
// The process's root certificates: the system's roots and the well-known bundle
// files and folders. Loading never fails and never reports: anything unreadable
// is skipped.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantoro/tls/trust_anchor.hpp"

namespace vantoro::tls {

// Where the root set comes from. The defaults read the environment once.
struct RootSources {
    std::optional<std::string> cert_file;  // SSL_CERT_FILE, when set (even empty)
    std::optional<std::string> cert_dir;   // SSL_CERT_DIR, when set
    // The well-known bundle files always tried after cert_file.
    std::vector<std::filesystem::path> bundle_files;
    // Folders scanned when nothing else gave a root.
    std::vector<std::filesystem::path> fallback_folders;
    // Folders scanned as the system's own store when neither cert_file nor a
    // non-empty cert_dir entry is given.
    std::filesystem::path system_bundle;
    std::filesystem::path system_folder;

    static RootSources from_environment();
};

using RootSet = std::vector<TrustAnchor>;

// Builds a root set from the given sources (without deduplication across calls).
RootSet build_root_set(const RootSources& sources);

// The process root set: built once, on first use, from the environment.
std::shared_ptr<const RootSet> root_store();

// Appends the certificates of one PEM bundle file; files above 8 MiB and
// unreadable files are skipped.
void load_bundle_file(const std::filesystem::path& path, RootSet& into);

// The built-in public roots, parsed once.
std::span<const TrustAnchor> builtin_roots();

}  // namespace vantoro::tls
