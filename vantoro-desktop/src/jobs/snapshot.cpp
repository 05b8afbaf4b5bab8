/*
 * Turns the copied state into the JSON the page reads. published_fields works out the values that
 * are derived from a job rather than stored in it, and write_snapshot later writes them beside
 * each job, followed by offers, settings, notice and update. Neither takes a lock, as both work on
 * data passed in.
 */
#include "vantoro/desktop/jobs/snapshot.hpp"

#include "vantoro/desktop/jobs/new_link_page.hpp"
#include "vantoro/engine/engine.hpp"

namespace vantoro::desktop {

std::string retry_host(std::string_view address) {
    if (auto scheme = address.find("://"); scheme != std::string_view::npos)
        address.remove_prefix(scheme + 3);
    return std::string(address.substr(0, address.find_first_of("#/?")));
}

PublishedFields published_fields(const Job& job, const SettingsView* settings) {
    PublishedFields f;
    // Resuming needs the ticket text still at hand and a link that has not been marked as used up
    // by needs_new_link, and makes sense only for a job that is waiting or stopped.
    f.resumable_here = job.ticket_text.has_value() && !job.needs_new_link &&
                       (job.state == JobState::Queued || job.state == JobState::Paused ||
                        job.state == JobState::Failed);
    if (auto page = new_link_page(job)) f.retry_at = retry_host(*page);
    // The page's lane control names the source of a running job's count: the
    // run's own, or the same precedence worked out now when it has none yet.
    if (job.state == JobState::Running && settings) {
        // Left empty for jobs that are not running and when settings is null.
        f.lanes_from = job.lanes_from;
        if (f.lanes_from.empty())
            f.lanes_from =
                choose_lanes(job.lanes, find_saved_server(settings->servers, job.ticket.host),
                             settings->lanes)
                    .from;
    }
    return f;
}

// Text is gathered in a local writer and appended to `out` last, so when a job or an offer fails
// to write, `out` is left as it was.
Result<void> write_snapshot(const Snapshot& snap, std::string& out) {
    json::Writer w;
    w.begin_object().key("jobs").begin_array();
    for (const auto& job : snap.jobs) VT_TRY(write_job(w, *job.job, job.fields));
    w.end_array().key("offers").begin_array();
    for (const auto& offer : snap.offers) VT_TRY(write_offer(w, offer));
    w.end_array();
    const auto& s = snap.settings;
    // This object stays open until after the servers array, so laneRule, trusted and servers are
    // all nested inside "settings".
    w.key("settings")
        .begin_object()
        .field("downloadDir", s.download_dir)
        .field("speedLimitMbps", s.speed_limit_mbps)
        .field("lanes", s.lanes);
    // The page draws its lane choices and words from the core's own rule.
    w.key("laneRule")
        .begin_object()
        .field("most", engine::kMostLanes)
        .field("newPath", engine::kNewPathLanes)
        .field("streams", engine::kAutomaticStreams)
        .field("bitsPerLane", engine::kBitsPerLane)
        .end_object()
        .field("transport", transport_word(s.transport))
        .field("welcomed", s.welcomed)
        .field("ifExists", if_exists_word(s.if_exists))
        .field("startMode", start_mode_word(s.start_mode))
        .field("parallel", s.parallel)
        .field("betaUpdates", s.beta_updates);
    w.key("trusted").begin_array();
    for (const auto& c : s.trusted)
        w.begin_object()
            .field("subject", c.subject)
            .field("issuer", c.issuer)
            .field("notAfter", c.notAfter)
            .field("isCa", c.isCa)
            .field("fingerprint", c.fingerprint)
            .end_object();
    w.end_array().field("rememberServers", s.remember_servers);
    w.key("servers").begin_array();
    for (const auto& server : s.servers) write_server_settings(w, server);
    w.end_array().end_object();
    w.field("notice", snap.notice).field("update", snap.update).end_object();
    out += w.text();
    return {};
}

}  // namespace vantoro::desktop
