/*
 * Decides from an error's links and text whether an HTTPS transfer may be tried again, and
 * supplies the error for one that stopped unexpectedly.
 */
#include "vantoro/receive/https_retry.hpp"

#include <string>
#include <string_view>

#include "vantoro/receive/answers.hpp"

namespace vantoro::receive {

bool is_retryable_https_error(const Error& error) {
    // The first Peer or Refused link settles it, whatever the text says: status 503 allows a
    // retry, 404 does not.
    for (const auto& link : error.links()) {
        if (link.kind == Error::Kind::Peer) return false;
        if (const Refused* r = link.get<Refused>()) {
            return r->status == 408 || r->status == 429 || (r->status >= 500 && r->status <= 599);
        }
    }
    std::string text = error.to_string();
    for (std::string_view word :
         {"cannot write", "cannot read", "cannot create", "cannot size", "cannot move"}) {
        if (text.find(word) != std::string::npos) return false;
    }
    return true;
}

Error https_transfer_panicked() {
    return Error("the HTTPS transfer stopped unexpectedly");
}

}  // namespace vantoro::receive
