/*
 * Binds the route seams used by run_worker_input to the real wire and HTTPS code. Apart from the
 * wire and checked HTTPS routes, each seam builds its own client from the ticket on every call, so
 * no client is shared or kept between calls.
 */
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/listing.hpp"
#include "vantoro/receive/server_version.hpp"
#include "vantoro/worker/https_route/route_driver.hpp"
#include "vantoro/worker/wire/wire_route.hpp"
#include "vantoro/worker/worker.hpp"

namespace vantoro::desktop {

RouteSeams worker_route_seams() {
    RouteSeams s;
    // A client that cannot be built is returned as this call's error, so the caller sees one
    // failure path for both steps.
    s.capabilities = [](const engine::Ticket& t) -> Result<std::vector<std::string>> {
        auto client = receive::ticket_client(t);
        if (!client) return std::unexpected(std::move(client).error());
        return receive::fetch_server_capabilities(*client);
    };
    s.wire = [](const engine::Ticket& t, const WorkerJob& job, const std::optional<UploadHint>& h) {
        return run_ticket_wire(t, job, nullptr, h, system_wire_seams());
    };
    s.https_checked = run_ticket_https_checked;
    s.https_auto = [](const engine::Ticket& t, const WorkerJob& job,
                      const std::optional<UploadHint>& hint, uint64_t reused_bytes) {
        auto client = receive::ticket_client(t);
        if (!client) return failed_outcome(client.error());
        return run_ticket_https(*client, t, job, HttpsMode::Automatic, hint, reused_bytes);
    };
    // Has no way to report an error: a client that cannot be built gives an empty probe.
    s.probe = [](const engine::Ticket& t) -> std::optional<FilesProbe> {
        auto client = receive::ticket_client(t);
        if (!client) return std::nullopt;
        return receive::probe_ticket_files(*client, t.s);
    };
    // False covers both a server without the capability and a client that could not be built, so
    // it does not prove what the server lacks.
    s.has_capability = [](const engine::Ticket& t, const std::string& word) {
        auto client = receive::ticket_client(t);
        return client && receive::server_has_capability(*client, word);
    };
    return s;
}

}  // namespace vantoro::desktop
