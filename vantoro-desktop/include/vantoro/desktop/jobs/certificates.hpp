#pragma once
// The certificates the user added to what the program trusts, kept in
// trusted-certificates.pem and shown in the settings.

#include <functional>
#include <string>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/tls/certificate.hpp"

namespace vantoro::desktop {

// Makes the new list from the current one, or refuses with a sentence.
using CertificateChange =
    std::function<std::expected<std::vector<tls::Der>, std::string>(std::vector<tls::Der>)>;

// Applies one change to the trusted certificates. One lock is held from
// reading the current list through the change, the durable write of
// trusted-certificates.pem, the settings views and the trust of later HTTPS
// clients, so concurrent changes never lose each other. Pumps afterwards.
// Fails with a sentence for the page; then nothing changed.
std::expected<void, std::string> update_trusted_certificates(AppState& state,
                                                             const CertificateChange& change);

// Replaces the whole list.
std::expected<void, std::string> save_trusted_certificates(AppState& state,
                                                           std::vector<tls::Der> certificates);

inline constexpr std::string_view kNoSettingsFolder =
    "Vantoro Desktop has no settings folder to keep it in.";
inline constexpr std::string_view kCouldNotSaveCertificates =
    "Could not save the trusted certificates: ";

}  // namespace vantoro::desktop
