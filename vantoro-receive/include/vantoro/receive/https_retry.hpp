#pragma once
// Whether a failed HTTPS transfer may be started again.

#include "vantoro/util/error.hpp"

namespace vantoro::receive {

// The outermost far-end report or refusal in the chain decides: a far-end
// report never; a refusal for 408, 429 and 5xx. Without either, the text
// decides: local disk failures ("cannot write" and the like) are final,
// anything else may be tried again.
bool is_retryable_https_error(const Error& error);

// The error of a lane or part thread that ended by an exception.
Error https_transfer_panicked();

}  // namespace vantoro::receive
