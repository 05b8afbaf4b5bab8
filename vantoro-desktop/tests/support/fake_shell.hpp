#pragma once
// A shell for the command tests: main-loop work waits in a queue the test
// runs, pool work runs at once, pickers wait until the test answers them,
// and every browser, file manager and event call is recorded.

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vantoro/desktop/app/commands.hpp"

namespace vantoro::desktop::testing {

class FakeShell : public Shell {
  public:
    struct Event {
        std::string name;
        std::string payload;
    };
    using PickDone = std::function<void(std::vector<std::filesystem::path>)>;

    void to_main(std::function<void()> work) override {
        std::lock_guard guard(mutex);
        main_queue.push_back(std::move(work));
    }
    void to_pool(std::function<void()> work) override { work(); }
    void pick(PickKind kind, PickDone done) override { picks.emplace_back(kind, std::move(done)); }
    Result<void> open_uri(std::string_view uri) override {
        opened.push_back("uri " + std::string(uri));
        return failure ? Result<void>(std::unexpected(Error(failure))) : Result<void>();
    }
    Result<void> show_item(const std::filesystem::path& file) override {
        opened.push_back("item " + file.string());
        return failure ? Result<void>(std::unexpected(Error(failure))) : Result<void>();
    }
    Result<void> open_folder(const std::filesystem::path& folder) override {
        opened.push_back("folder " + folder.string());
        return failure ? Result<void>(std::unexpected(Error(failure))) : Result<void>();
    }
    void emit(std::string_view event, std::string payload) override {
        events.push_back({std::string(event), std::move(payload)});
    }
    void end_loop() override { ended = true; }

    // Runs the queued main-loop work, including work queued meanwhile.
    void run_main() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard guard(mutex);
                if (main_queue.empty()) return;
                work = std::move(main_queue.front());
                main_queue.pop_front();
            }
            work();
        }
    }

    // Answers the oldest open picker.
    void answer_pick(std::vector<std::filesystem::path> paths) {
        auto done = std::move(picks.front().second);
        picks.pop_front();
        done(std::move(paths));
    }

    std::mutex mutex;
    std::deque<std::function<void()>> main_queue;
    std::deque<std::pair<PickKind, PickDone>> picks;
    std::vector<std::string> opened;
    std::vector<Event> events;
    const char* failure = nullptr;
    bool ended = false;
};

// The answer of one call and whether the dispatcher took it.
struct CallResult {
    bool handled = false;
    bool answered = false;
    Answer answer;
};

inline std::shared_ptr<CallResult> call_command(Shell& shell,
                                                const std::shared_ptr<AppState>& state,
                                                std::string_view name, std::string_view args) {
    auto result = std::make_shared<CallResult>();
    Reply reply([result](Answer a) {
        result->answered = true;
        result->answer = std::move(a);
    });
    result->handled = dispatch_command(shell, state, name, args, reply);
    if (!result->handled) reply.error(unknown_command_text(name));  // as the window does
    return result;
}

}  // namespace vantoro::desktop::testing
