#pragma once
// What the command bodies need of the window around them: answering the
// page, running work on the main loop or on the task pool, the pickers, the
// browser, the file manager, events to the page and the end of the loop.
// The window implements it over GTK; tests and tools give their own.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

// A command's answer: its value as JSON text, or the text the page shows.
using Answer = std::expected<std::string, std::string>;

// Answers one call of the page, exactly once, from any thread. A reply
// dropped unanswered answers with kNoAnswer, so the page never waits forever.
class Reply {
  public:
    using Sink = std::function<void(Answer)>;
    Reply() = default;
    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void operator()(Answer answer);
    void value(std::string json) { (*this)(Answer(std::move(json))); }
    void null() { value("null"); }
    void error(std::string text) { (*this)(std::unexpected(std::move(text))); }
    bool pending() const { return static_cast<bool>(sink_); }

  private:
    Sink sink_;
};

inline constexpr std::string_view kNoAnswer = "The command ended without an answer.";

// Certificate: one file, offered through a filter named "Certificate" of the
// .pem, .crt, .cer and .der files.
enum class PickKind { Folder, File, Folders, Files, Certificate };

class Shell {
  public:
    virtual ~Shell() = default;

    // Runs `work` on the main loop; callable from any thread.
    virtual void to_main(std::function<void()> work) = 0;
    // Runs `work` on the task pool, off the main loop.
    virtual void to_pool(std::function<void()> work) = 0;
    // Opens a picker; called on the main loop. `done` runs on the main loop
    // with the chosen local paths, none when the user cancelled.
    virtual void pick(PickKind kind,
                      std::function<void(std::vector<std::filesystem::path>)> done) = 0;
    // Opens an address in the user's browser.
    virtual Result<void> open_uri(std::string_view uri) = 0;
    // Shows a file selected in its folder, or opens a folder, in the file
    // manager; never opens the file itself.
    virtual Result<void> show_item(const std::filesystem::path& file) = 0;
    virtual Result<void> open_folder(const std::filesystem::path& folder) = 0;
    // Sends an event to the page; the payload is JSON text. Main loop only.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Ends the event loop.
    virtual void end_loop() = 0;
};

}  // namespace vantoro::desktop
