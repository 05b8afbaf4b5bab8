#pragma once
// The whole visible state as the page draws it. The copy is taken under the
// state lock; writing it as text happens after the lock is released.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/desktop/records/job.hpp"
#include "vantoro/desktop/records/offer.hpp"
#include "vantoro/desktop/records/settings.hpp"
#include "vantoro/tls/certificate.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

// One trusted certificate as the settings list shows it.
using CertificateView = tls::CertificateSummary;

struct PublishedJob {
    std::shared_ptr<const Job> job;  // shared with the list, never changed
    PublishedFields fields;
};

// What the page receives as the snapshot's settings.
struct SettingsView {
    std::string download_dir;  // the folder in effect, shown as text
    uint32_t speed_limit_mbps = 0;
    uint8_t lanes = 0;
    Transport transport = Transport::Auto;
    bool welcomed = false;
    IfExists if_exists = IfExists::Ask;
    StartMode start_mode = StartMode::Queue;
    uint8_t parallel = 1;  // clamped
    bool beta_updates = false;
    std::vector<CertificateView> trusted;
    bool remember_servers = true;
    std::vector<ServerSettings> servers;
};

struct Snapshot {
    std::vector<PublishedJob> jobs;
    std::vector<LinkOffer> offers;
    SettingsView settings;
    std::optional<std::string> notice;
    std::optional<std::string> update;
};

// The fields the published copy of a job adds: whether it can be resumed
// from here, the host where a new link can be fetched and, given the
// settings, where a running job's lane count comes from.
PublishedFields published_fields(const Job& job, const SettingsView* settings = nullptr);
// The host part of an address: after the first "://", up to the first "/",
// "?" or "#".
std::string retry_host(std::string_view address);

// Appends the compact snapshot to `out`; a path that is not valid UTF-8 fails
// with "path contains invalid UTF-8 characters".
Result<void> write_snapshot(const Snapshot& snapshot, std::string& out);

}  // namespace vantoro::desktop
