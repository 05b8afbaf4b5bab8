#pragma once
// The certificates the user added to what the program trusts, kept in
// trusted-certificates.pem and shown in the settings.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/tls/certificate.hpp"

namespace vantoro::desktop {

// Makes the new list from the current one, or refuses with a sentence.
using CertificateChange =
    std::function<std::expected<std::vector<tls::Der>, std::string>(std::vector<tls::Der>)>;

enum class IfUnchanged { Save, Skip };

// Applies one change to the trusted certificates. The current list is read
// from trusted-certificates.pem, strictly, so that no save drops
// certificates the program could not read. One lock is held from that read
// through the change, the durable write, the settings views and the trust of
// later HTTPS clients, so concurrent changes never lose each other. Pumps
// afterwards. Fails with a sentence for the page; then nothing changed. A
// change that leaves the list as it was is saved only when asked.
std::expected<void, std::string> update_trusted_certificates(
    AppState& state, const CertificateChange& change, IfUnchanged if_unchanged = IfUnchanged::Save);

// Replaces the whole list.
std::expected<void, std::string> save_trusted_certificates(AppState& state,
                                                           std::vector<tls::Der> certificates);

// The certificates stored in the folder: none when the file is missing; the
// sentence "Could not read {path}: {why}" when it cannot be read or holds PEM
// text that does not read.
std::expected<std::vector<tls::Der>, std::string> read_stored_certificates(
    const std::filesystem::path& folder);

// The certificates of a file the user chose, each checked to parse and not to
// have expired before `now_secs`; or the sentence that refuses the file.
std::expected<std::vector<tls::Der>, std::string> certificates_to_trust(std::string_view bytes,
                                                                        int64_t now_secs);

// Reads the chosen file (at most kMostCertificateFileBytes) and appends its
// certificates that are not trusted yet; how many were appended. Nothing is
// saved when that is 0.
std::expected<uint64_t, std::string> add_trusted_certificates(AppState& state,
                                                              const std::filesystem::path& file);

// Removes every stored certificate with exactly this fingerprint and saves
// the list, also when none matched.
std::expected<void, std::string> remove_trusted_certificate(AppState& state,
                                                            std::string_view fingerprint);

inline constexpr std::string_view kNoSettingsFolder =
    "Vantoro Desktop has no settings folder to keep it in.";
inline constexpr std::string_view kCouldNotSaveCertificates =
    "Could not save the trusted certificates: ";
inline constexpr std::string_view kHoldsPrivateKey =
    "This holds a private key. Add only the certificate, never its key.";
inline constexpr std::string_view kDamagedCertificateText =
    "The certificate text is damaged. Copy it again, from -----BEGIN CERTIFICATE----- to "
    "-----END CERTIFICATE-----.";
inline constexpr std::string_view kNotACertificate =
    "This is not a certificate. Use a .pem, .crt or .cer file.";
inline constexpr std::string_view kUnreadableCertificate =
    "This is not a certificate Vantoro can read. Ask your IT team for the CA certificate in PEM "
    "or DER form.";
inline constexpr size_t kMostCertificatesInFile = 50;
// 50 certificates fit in this many times over; a larger file is not read.
inline constexpr uint64_t kMostCertificateFileBytes = 1u << 20;

}  // namespace vantoro::desktop
