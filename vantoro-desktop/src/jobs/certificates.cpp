/*
 * Keeps the added certificates as PEM text in one file of the settings folder and gives the same
 * list to the TLS layer and, as views, to the app state. Adding, removing and saving each hand a
 * function from old list to new list to one shared update, which reads the file, applies the
 * function, writes the result and then publishes it. One lock covers that sequence, so two changes
 * at once cannot start from the same old list and lose one another's work. A file chosen for
 * adding is read and checked before that lock is taken.
 */
#include "vantoro/desktop/jobs/certificates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/store/settings_folder.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/tls/pem.hpp"
#include "vantoro/util/platform/file.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {
// The trust store is one for the process, and so is this lock.
std::mutex certificate_lock;

// With too_big set, why stays empty, so a caller that passes a limit looks at too_big before it
// builds a message from why.
struct ReadFailure {
    bool too_big = false;
    std::string why;
};

constexpr std::string_view kNotAFile = "it is not a file but a pipe, a socket or a device";

std::string system_text(int error) {
    return std::generic_category().message(error);
}

// The whole file; with a limit, a larger file is refused before its content
// is read. Opened without waiting: a pipe or a device could otherwise hold the
// caller for ever, and only a regular file is read.
std::expected<std::string, ReadFailure> read_file(const fs::path& path,
                                                  std::optional<uint64_t> limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ReadFailure{false, system_text(errno)});
    const File file(fd);
    // Asked of the opened file, not of the path, so the checks below hold for the very file that
    // is read even if the path is replaced meanwhile.
    auto st = file.stat();
    if (!st) return std::unexpected(ReadFailure{false, system_text(st.error().os_code())});
    // Opening a directory for reading succeeds, so it has to be turned down here, with the
    // system's own text for EISDIR.
    if (S_ISDIR(st->st_mode)) return std::unexpected(ReadFailure{false, system_text(EISDIR)});
    if (!S_ISREG(st->st_mode)) return std::unexpected(ReadFailure{false, std::string(kNotAFile)});
    if (limit && static_cast<uint64_t>(st->st_size) > *limit)
        return std::unexpected(ReadFailure{true, {}});
    // A file that grows past the limit while it is read is too big as well.
    auto bytes = read_to_end(file, limit.value_or(UINT64_MAX));
    if (!bytes) {
        if (bytes.error().find_detail<FileTooLarge>())
            return std::unexpected(ReadFailure{true, {}});
        return std::unexpected(ReadFailure{false, system_text(bytes.error().os_code())});
    }
    return std::move(*bytes);
}

std::string could_not_read(const fs::path& path, std::string_view why) {
    return "Could not read " + lossy_utf8(path.native()) + ": " + std::string(why);
}

}  // namespace

// A missing file gives an empty list. A damaged one is an error instead, since taking it for empty
// would let the next update overwrite what it holds.
std::expected<std::vector<tls::Der>, std::string> read_stored_certificates(const fs::path& folder) {
    const fs::path path = folder / kCertificatesFile;
    auto text = read_file(path, std::nullopt);
    if (!text) {
        std::error_code ec;
        // Looks at the entry itself without following links: a link whose target is gone still
        // counts as present and is reported.
        if (!fs::exists(fs::symlink_status(path, ec))) return std::vector<tls::Der>{};
        return std::unexpected(could_not_read(path, text.error().why));
    }
    auto list = tls::pem_certificates_strict(*text);
    if (!list) return std::unexpected(could_not_read(path, list.error().to_string()));
    return std::move(*list);
}

std::expected<void, std::string> update_trusted_certificates(AppState& state,
                                                             const CertificateChange& change,
                                                             IfUnchanged if_unchanged) {
    if (!state.store.folder) return std::unexpected(std::string(kNoSettingsFolder));
    {
        std::lock_guard guard(certificate_lock);
        auto current = read_stored_certificates(*state.store.folder);
        if (!current) return std::unexpected(std::move(current).error());
        auto next = change(*current);
        if (!next) return std::unexpected(std::move(next).error());
        // Returning here skips the write and the pump as well; the comparison covers order, so the
        // same certificates in another order count as a change.
        if (if_unchanged == IfUnchanged::Skip && *next == *current) return {};
        std::string text;
        for (const auto& der : *next) text += tls::write_pem(der);
        // The file comes first: if writing fails, the app state and the TLS layer keep their old
        // list and the caller gets the error.
        if (auto r = replace_file(*state.store.folder, kCertificatesFile, text, true); !r)
            return std::unexpected(std::string(kCouldNotSaveCertificates) + r.error().to_string());
        // The views are built before the state is locked, which keeps that lock short, and before
        // the list is moved away below.
        auto views = describe_trusted_certificates(*next);
        state.lock()->trusted = std::move(views);
        tls::set_added_certificates(std::move(*next));
    }
    // Runs after the block has released certificate_lock, so whatever the pump starts does not
    // hold up other certificate changes.
    pump_jobs(state);
    return {};
}

// The new list replaces the stored one whatever it held, yet the stored file is still read first,
// so a damaged one makes the save fail.
std::expected<void, std::string> save_trusted_certificates(AppState& state,
                                                           std::vector<tls::Der> certificates) {
    return update_trusted_certificates(
        state,
        [&](const std::vector<tls::Der>&) -> std::expected<std::vector<tls::Der>, std::string> {
            return std::move(certificates);
        });
}

// All or nothing: one unreadable or expired certificate refuses the whole input. The private key
// test comes first, so a file with both a certificate and a key is refused too.
std::expected<std::vector<tls::Der>, std::string> certificates_to_trust(std::string_view bytes,
                                                                        int64_t now_secs) {
    std::vector<tls::Der> found;
    // The markers are ASCII, so looking at the raw bytes finds them exactly
    // where a look at the text would.
    if (bytes.find("PRIVATE KEY") != std::string_view::npos)
        return std::unexpected(std::string(kHoldsPrivateKey));
    if (bytes.find("-----BEGIN") != std::string_view::npos) {
        auto pem = tls::pem_certificates_strict(bytes);
        if (!pem) return std::unexpected(std::string(kDamagedCertificateText));
        // Input without a PEM marker is taken as a single DER certificate if it starts with 0x30,
        // the tag of a DER sequence; the summary below then decides whether it parses.
        found = std::move(*pem);
    } else if (!bytes.empty() && static_cast<uint8_t>(bytes[0]) == 0x30) {
        found.emplace_back(bytes.begin(), bytes.end());
    }
    if (found.empty()) return std::unexpected(std::string(kNotACertificate));
    if (found.size() > kMostCertificatesInFile)
        return std::unexpected("This file holds more than " +
                               std::to_string(kMostCertificatesInFile) + " certificates.");
    for (const auto& der : found) {
        auto summary = tls::certificate_summary(der);
        if (!summary) return std::unexpected(std::string(kUnreadableCertificate));
        // The last valid second still counts: with notAfter 1000, a now_secs of 1000 passes and
        // 1001 is refused.
        if (summary->notAfter < now_secs)
            return std::unexpected("The certificate for " + summary->subject +
                                   " has expired. Ask your IT team for the current one.");
    }
    return found;
}

// Returns how many certificates were new; zero is a success and leaves the stored file unwritten.
std::expected<uint64_t, std::string> add_trusted_certificates(AppState& state,
                                                              const fs::path& file) {
    auto bytes = read_file(file, kMostCertificateFileBytes);
    if (!bytes) {
        if (bytes.error().too_big) return std::unexpected(std::string(kNotACertificate));
        return std::unexpected(could_not_read(file, bytes.error().why));
    }
    auto chosen = certificates_to_trust(*bytes, static_cast<int64_t>(unix_now_secs()));
    if (!chosen) return std::unexpected(std::move(chosen).error());
    uint64_t added = 0;
    auto r = update_trusted_certificates(
        state,
        [&](std::vector<tls::Der> list) -> std::expected<std::vector<tls::Der>, std::string> {
            for (auto& der : *chosen) {
                // The search covers entries pushed earlier in this loop, so repeats within the
                // file are dropped too: with A stored and B, B, A chosen, only one is added.
                if (std::find(list.begin(), list.end(), der) != list.end()) continue;
                list.push_back(std::move(der));
                ++added;
            }
            return list;
        },
        IfUnchanged::Skip);
    if (!r) return std::unexpected(std::move(r).error());
    return added;
}

std::expected<void, std::string> remove_trusted_certificate(AppState& state,
                                                            std::string_view fingerprint) {
    return update_trusted_certificates(
        state,
        [&](std::vector<tls::Der> list) -> std::expected<std::vector<tls::Der>, std::string> {
            std::erase_if(list, [&](const tls::Der& der) {
                return tls::certificate_fingerprint(der) == fingerprint;
            });
            return list;
        });
}

}  // namespace vantoro::desktop
