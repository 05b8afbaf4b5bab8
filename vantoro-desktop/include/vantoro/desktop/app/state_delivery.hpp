#pragma once
// Carries published snapshots to the page. Any thread may publish; the text
// is written on the publishing thread and handed to the main loop, where the
// newest one replaces one that was not delivered yet, so a busy page gets the
// latest state instead of a backlog.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vantoro/desktop/app/shell.hpp"
#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

class StateDelivery : public std::enable_shared_from_this<StateDelivery> {
  public:
    explicit StateDelivery(Shell& shell) : shell_(shell) {}

    // Writes the snapshot and hands it over; a snapshot that cannot be
    // written is reported on standard error and not sent.
    void publish(const Snapshot& snapshot);

    // The publisher load_state keeps.
    Publisher publisher();

  private:
    void deliver();

    Shell& shell_;
    std::mutex mutex_;
    std::optional<std::string> pending_;
    bool scheduled_ = false;
};

}  // namespace vantoro::desktop
