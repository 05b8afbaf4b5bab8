/*
 * Builds requests that carry a ticket's secret, and sends requests either once or repeatedly while
 * the server answers 409 or 503. Time and sleeping go through a Pacer, so the waiting code never
 * touches the clock directly; real_pacer is the one that uses the real clock.
 */
#include "vantoro/receive/ticket_request.hpp"

#include <thread>

#include "vantoro/receive/answers.hpp"

namespace vantoro::receive {

Request ticket_request(const HttpsClient& client, std::string_view method,
                       std::string_view endpoint, std::string_view secret, Millis timeout) {
    // The three parts are joined without adding a slash, so any separator has to be in the parts
    // themselves.
    std::string url = client.address;
    url += kTicketApi;
    url += endpoint;
    Request r = build_request(client, method, url);
    set_ticket_header(r, secret);
    set_timeout(r, timeout);
    return r;
}

const Pacer& real_pacer() {
    // Never destroyed: detached report and stop threads may still wait on it
    // while the process runs its exit handlers.
    static const Pacer& pacer = *new Pacer{
        [] { return Clock::now(); },
        [](Millis d, const std::atomic<bool>* stop) {
            // What is left is slept whole, to the clock's own precision: cut
            // to whole milliseconds, the last one of every wait was spun
            // through.
            const auto until = Clock::now() + d;
            // Sleeps in pieces of at most 50 ms and looks at the stop flag before each, so 120 ms
            // goes as 50, 50 and about 20, and a stop is noticed within roughly one piece.
            for (auto now = Clock::now(); now < until; now = Clock::now()) {
                if (stop != nullptr && stop->load()) return;
                std::this_thread::sleep_for(std::min<Clock::duration>(until - now, Millis(50)));
            }
        }};
    return pacer;
}

// Reads a whole number of seconds and holds it between 1 and 120: "0" gives 1 s, "+5" gives 5 s
// and "600" gives 120 s. Anything else, such as a date, gives nullopt, and send_waiting then keeps
// its own wait.
std::optional<Millis> retry_after_wait(std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    uint64_t seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap to a small number; a value
        // too large for 64 bits gives nullopt, not 120 s.
        if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    return Millis(std::clamp<uint64_t>(seconds, 1, 120) * 1000);
}

// Returns the answer on success, nullopt when stopped, and an error for a failed transport or a
// refusal that is not waited out. The request is built anew for each try because send consumes it.
Result<std::optional<Answer>> send_waiting(const HttpsClient& client,
                                           const std::function<Request()>& build, WaitRule rule,
                                           const Pacer& pacer, const std::atomic<bool>* stop) {
    const auto first = pacer.now();
    for (;;) {
        auto answer = send(client, build());
        if (!answer) return fail(describe_transport_error(client, answer.error()));
        uint16_t status = answer->status();
        if (status >= 200 && status <= 299) return std::optional<Answer>(std::move(*answer));

        // Measured from before the first try and checked before the wait, so the last try can fall
        // past the limit: a 409 at 119 s still waits 5 s and is sent again.
        auto passed = std::chrono::duration_cast<std::chrono::seconds>(pacer.now() - first);
        std::optional<Millis> wait;
        if (status == 409 && passed.count() < 120) wait = Millis(5'000);
        if (status == 503 && passed.count() < 900) wait = Millis(10'000);
        if (wait && rule.retry_after) {
            if (auto header = answer->header("retry-after")) {
                if (auto asked = retry_after_wait(*header)) wait = asked;
            }
        }
        auto detail = read_error_body(*answer);
        Error refusal = refusal_error(client, status, detail ? *detail : ErrorDetail{});
        auto stopped = [&] { return stop != nullptr && stop->load(); };
        // A final refusal is reported even if stop is already set.
        if (!wait) return fail(std::move(refusal));
        if (stopped()) return std::optional<Answer>();
        pacer.sleep(*wait, stop);
        if (stopped()) return std::optional<Answer>();
    }
}

Result<void> send_expecting_json(const HttpsClient& client, Request request) {
    auto answer = send(client, std::move(request));
    if (!answer) return fail(describe_transport_error(client, answer.error()));
    auto checked = check_response(client, std::move(*answer));
    if (!checked) return fail(std::move(checked).error());
    return {};
}

}  // namespace vantoro::receive
