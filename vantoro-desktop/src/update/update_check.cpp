/*
 * Asks the release site which desktop version it offers and compares that with the running one.
 * check_for_update fetches a small JSON record, read_offered_version takes the version from it,
 * and a newer one comes back with the page to open. Failures to fetch or read the record become
 * one readable sentence through could_not_check.
 */
#include "vantoro/desktop/update/update_check.hpp"

#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/util/json_record.hpp"
#include "vantoro/util/json_writer.hpp"
#include "vantoro/version/release.hpp"

namespace vantoro::desktop {

namespace {

std::unexpected<std::string> could_not_check(const Error& why) {
    return std::unexpected(std::string(kCouldNotCheckForUpdates) + why.to_string());
}

std::string status_text(uint16_t status) {
    auto phrase = receive::reason_phrase(status);
    return "the release server answered " + std::to_string(status) + " " +
           std::string(phrase.value_or("<unknown status code>"));
}

}  // namespace

Result<std::string> read_offered_version(std::string_view body) {
    return json::read_document(body, [](const json::Value& v) -> Result<std::string> {
        std::string version;
        json::Record r("struct Offered");
        r.required("version", version);
        VT_TRY(r.read(v));
        return version;
    });
}

// There are three outcomes: an error text when the check failed, an empty optional when there is
// nothing newer, and otherwise the update. The site must end in a slash, because the paths below
// are joined straight onto it.
std::expected<std::optional<AvailableUpdate>, std::string> check_for_update(
    std::string_view site, bool beta, std::string_view running, std::string_view user_agent,
    std::chrono::milliseconds connect, std::chrono::milliseconds whole) {
    using Clock = std::chrono::steady_clock;
    // Fixed before any work, so that the client's setup and the wait for the answer count against
    // the whole limit.
    const auto deadline = Clock::now() + whole;
    std::string_view base = site;
    if (base.ends_with('/')) base.remove_suffix(1);
    auto client = receive::https_client(base, user_agent);
    if (!client) return could_not_check(client.error());

    const std::string address =
        std::string(site) + "releases/desktop/" + (beta ? "beta" : "latest") + "/desktop.json";
    receive::Request request = receive::build_request(*client, "GET", address);
    receive::set_timeout(request, whole);
    receive::set_connect_timeout(request, connect);
    auto answer = receive::send(*client, std::move(request));
    if (!answer) return could_not_check(answer.error());
    if (answer->status() >= 400 && answer->status() <= 599)
        return could_not_check(Error(status_text(answer->status())));
    // The limit covers the body too, counted from the start of the check.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is negative once the deadline has passed, so it is raised to zero.
    auto body = answer->read_body(std::max(left, std::chrono::milliseconds(0)));
    if (!body) return could_not_check(body.error());
    auto offered = read_offered_version(*body);
    if (!offered)
        return could_not_check(
            Error("the release record does not read").caused_by(offered.error()));

    auto newest = version::parse_release_version(*offered);
    auto mine = version::parse_release_version(running);
    // Equal and older versions offer nothing, and neither does a version on either side that does
    // not parse.
    if (!newest || !mine || version::compare_releases(*newest, *mine) <= 0) return std::nullopt;
    // A hyphen marks a version such as "2.1.0-beta.1", which gets its own release page; "2.1.0"
    // gets the general download page. This must come before the version is moved out below.
    std::string url = offered->find('-') != std::string::npos
                          ? version::release_page_address(site, *offered)
                          : std::string(site) + "download";
    return AvailableUpdate{std::move(*offered), std::move(url)};
}

std::string available_update_json(const AvailableUpdate& update) {
    json::Writer w;
    w.begin_object().field("version", update.version).field("url", update.url).end_object();
    return w.take();
}

}  // namespace vantoro::desktop
