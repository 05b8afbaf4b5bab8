#pragma once
// What every request of a server's ticket API shares: the address under the
// ticket prefix, the ticket's secret in its header, a time-out of its own, and
// the waits for a server that is busy (409) or unavailable (503).

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/receive/https_client.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

inline constexpr std::string_view kTicketApi = "/api/v1/transfers/ticket/";

// The time-outs of the ticket requests.
inline constexpr Millis kListingTimeout{30'000};
inline constexpr Millis kProbeTimeout{15'000};
inline constexpr Millis kContentTimeout{1'800'000};
inline constexpr Millis kDoneTimeout{30'000};
inline constexpr Millis kStopTimeout{5'000};
inline constexpr Millis kCreateUploadTimeout{60'000};
inline constexpr Millis kPartTimeout{1'800'000};
inline constexpr Millis kFinishTimeout{1'800'000};

// A request for `endpoint` under the ticket prefix, authorised by the ticket's
// secret text, with its own time-out.
Request ticket_request(const HttpsClient& client, std::string_view method,
                       std::string_view endpoint, std::string_view secret, Millis timeout);

// The clock and the sleep that waits between tries go through here, so tests
// can run hours of waiting in no time.
struct Pacer {
    std::function<Clock::time_point()> now;
    // Sleeps `d`, or less once `stop` (when given) is raised.
    std::function<void(Millis d, const std::atomic<bool>* stop)> sleep;
};
const Pacer& real_pacer();

// How long a numeric Retry-After asks to wait: printable ASCII, trimmed, an
// optional "+" and digits that fit 64 bits; capped at 120 s, 0 taken as 1 s.
// Nothing for any other value.
std::optional<Millis> retry_after_wait(std::string_view value);

// How a request waits out a busy or unavailable server: 409 asked again every
// 5 s while fewer than 120 whole seconds passed since the first try, 503 every
// 10 s for 900 s; with `retry_after`, a numeric Retry-After replaces the wait.
struct WaitRule {
    bool retry_after = false;
};

// Sends the request `build` makes, again after each wait the rule allows.
// A 2xx answer comes back unread; a transport failure is described for the
// user; any other status is the refusal its error body gives. A raised stop
// flag ends a wait early with no answer and no error: stopping is not a
// failure of the request.
Result<std::optional<Answer>> send_waiting(const HttpsClient& client,
                                           const std::function<Request()>& build, WaitRule rule,
                                           const Pacer& pacer,
                                           const std::atomic<bool>* stop = nullptr);

// Sends the request and checks that a 2xx answer holds one JSON value.
Result<void> send_expecting_json(const HttpsClient& client, Request request);

}  // namespace vantoro::receive
