#pragma once
// How the link flow starts its request threads. Tests put in a starter that
// refuses, to see each step undone when the system will not start a thread.

#include <functional>
#include <string>

#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

using LinkThreadStarter = std::function<Result<void>(std::string name, std::function<void()> body)>;

// An empty starter puts back the system's: a named thread nobody joins.
void set_link_thread_starter(LinkThreadStarter starter);

}  // namespace vantoro::desktop
