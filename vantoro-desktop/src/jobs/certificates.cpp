#include "vantoro/desktop/jobs/certificates.hpp"

#include <mutex>

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/store/settings_folder.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/tls/pem.hpp"

namespace vantoro::desktop {

namespace {
// The trust store is one for the process, and so is this lock.
std::mutex certificate_lock;
}  // namespace

std::expected<void, std::string> update_trusted_certificates(AppState& state,
                                                             const CertificateChange& change) {
    if (!state.store.folder) return std::unexpected(std::string(kNoSettingsFolder));
    {
        std::lock_guard guard(certificate_lock);
        auto next = change(tls::added_certificates());
        if (!next) return std::unexpected(std::move(next).error());
        std::string text;
        for (const auto& der : *next) text += tls::write_pem(der);
        if (auto r = replace_file(*state.store.folder, kCertificatesFile, text, true); !r)
            return std::unexpected(std::string(kCouldNotSaveCertificates) + r.error().to_string());
        auto views = describe_trusted_certificates(*next);
        state.lock()->trusted = std::move(views);
        tls::set_added_certificates(std::move(*next));
    }
    pump_jobs(state);
    return {};
}

std::expected<void, std::string> save_trusted_certificates(AppState& state,
                                                           std::vector<tls::Der> certificates) {
    return update_trusted_certificates(
        state, [&](std::vector<tls::Der>) -> std::expected<std::vector<tls::Der>, std::string> {
            return std::move(certificates);
        });
}

}  // namespace vantoro::desktop
