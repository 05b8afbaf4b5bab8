// Linked into every test program: a test that runs past its deadline ends the
// program with a line naming it, so a transfer that hangs fails in its own
// time instead of waiting for the test runner's much longer time-out. The
// deadline is the environment's VANTORO_TEST_DEADLINE_S seconds when set (0
// turns it off), else the program's own (the one its build gave it).

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

// Defined by each test program, so this file is compiled once for all of them.
extern const int vantoro_test_deadline_s;

namespace {

std::chrono::seconds deadline_from_environment() {
    const char* text = std::getenv("VANTORO_TEST_DEADLINE_S");
    if (text == nullptr || *text == '\0') return std::chrono::seconds(vantoro_test_deadline_s);
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    return std::chrono::seconds(end != text && *end == '\0' && seconds > 0 ? seconds : 0);
}

class Deadline final : public testing::EmptyTestEventListener {
  public:
    explicit Deadline(std::chrono::seconds limit) : limit_(limit) {
        watcher_ = std::thread([this] { watch(); });
    }
    ~Deadline() override {
        {
            std::lock_guard lk(mu_);
            quit_ = true;
        }
        wake_.notify_all();
        watcher_.join();
    }

    void OnTestStart(const testing::TestInfo& info) override {
        std::lock_guard lk(mu_);
        name_ = std::string(info.test_suite_name()) + "." + info.name();
        due_ = std::chrono::steady_clock::now() + limit_;
        running_ = true;
        wake_.notify_all();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard lk(mu_);
        running_ = false;
        wake_.notify_all();
    }

  private:
    void watch() {
        pthread_setname_np(pthread_self(), "vantoro-timeout");
        std::unique_lock lk(mu_);
        while (!quit_) {
            if (!running_) {
                wake_.wait(lk);
                continue;
            }
            if (wake_.wait_until(lk, due_) == std::cv_status::timeout && running_ && !quit_ &&
                std::chrono::steady_clock::now() >= due_) {
                std::fprintf(stderr, "\n%s did not end within its deadline of %lld s\n",
                             name_.c_str(), static_cast<long long>(limit_.count()));
                std::fflush(stderr);
                ::_exit(1);
            }
        }
    }

    const std::chrono::seconds limit_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::string name_;
    std::chrono::steady_clock::time_point due_{};
    bool running_ = false;
    bool quit_ = false;
    std::thread watcher_;
};

// Registered before main runs; the test framework owns the listener from then on.
const bool registered = [] {
    const auto limit = deadline_from_environment();
    if (limit.count() > 0)
        testing::UnitTest::GetInstance()->listeners().Append(new Deadline(limit));
    return true;
}();

}  // namespace
