#pragma once
// A lane socket layer that impairs what it sends: seeded drops, duplicates and
// swaps of neighbouring datagrams. Offloaded bursts are refused so that every
// datagram goes out (and is impaired) on its own.

#include <netinet/udp.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "vantoro/engine/platform/udp_sys.hpp"

namespace vantoro::engine::testing {

struct Impairment {
    double drop = 0;
    double duplicate = 0;
    double reorder = 0;  // a datagram is held back and sent after the next one
    uint64_t seed = 1;
};

class ImpairedUdp : public UdpSys {
  public:
    explicit ImpairedUdp(Impairment imp) : imp_(imp), rng_(imp.seed) {}

    long send_message(int, const msghdr*) override { return -EINVAL; }
    int set_option(int fd, int level, int name, const void* v, socklen_t len) override {
        if (level == SOL_UDP && name == UDP_SEGMENT) return -ENOPROTOOPT;
        return UdpSys::set_option(fd, level, name, v, len);
    }
    long send_to(int fd, const void* buf, size_t len, const sockaddr* to, socklen_t tl) override {
        std::lock_guard lk(mu_);
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng_) < imp_.drop) return static_cast<long>(len);
        int copies = u(rng_) < imp_.duplicate ? 2 : 1;
        const auto* p = static_cast<const uint8_t*>(buf);
        if (!held_ && u(rng_) < imp_.reorder) {
            held_ = Held{fd, std::vector<uint8_t>(p, p + len), {}, tl};
            std::memcpy(&held_->to, to, tl);
            return static_cast<long>(len);
        }
        for (int i = 0; i < copies; ++i) UdpSys::send_to(fd, buf, len, to, tl);
        if (held_) {
            UdpSys::send_to(held_->fd, held_->bytes.data(), held_->bytes.size(),
                            reinterpret_cast<const sockaddr*>(&held_->to), held_->len);
            held_.reset();
        }
        return static_cast<long>(len);
    }

  private:
    struct Held {
        int fd;
        std::vector<uint8_t> bytes;
        sockaddr_storage to;
        socklen_t len;
    };
    Impairment imp_;
    std::mutex mu_;
    std::mt19937_64 rng_;
    std::optional<Held> held_;
};

// A socket layer for a long path on a busy machine: every datagram it sends
// goes out `send_delay` later (one path direction's delay), and every receive
// call first sleeps `read_delay`, as when the thread loses its processor.
class SlowPathUdp : public UdpSys {
  public:
    SlowPathUdp(std::chrono::milliseconds send_delay, std::chrono::milliseconds read_delay)
        : send_delay_(send_delay), read_delay_(read_delay), worker_([this] { deliver(); }) {}
    ~SlowPathUdp() override {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }

    long send_message(int, const msghdr*) override { return -EINVAL; }
    int set_option(int fd, int level, int name, const void* v, socklen_t len) override {
        if (level == SOL_UDP && name == UDP_SEGMENT) return -ENOPROTOOPT;
        return UdpSys::set_option(fd, level, name, v, len);
    }
    long send_to(int fd, const void* buf, size_t len, const sockaddr* to, socklen_t tl) override {
        if (send_delay_.count() == 0) return UdpSys::send_to(fd, buf, len, to, tl);
        const auto* p = static_cast<const uint8_t*>(buf);
        Queued q{std::chrono::steady_clock::now() + send_delay_,
                 fd,
                 std::vector<uint8_t>(p, p + len),
                 {},
                 tl};
        std::memcpy(&q.to, to, tl);
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(q));
        }
        cv_.notify_all();
        return static_cast<long>(len);
    }
    int receive_many(int fd, mmsghdr* msgs, unsigned count) override {
        if (read_delay_.count() > 0) std::this_thread::sleep_for(read_delay_);
        return UdpSys::receive_many(fd, msgs, count);
    }

  private:
    struct Queued {
        std::chrono::steady_clock::time_point due;
        int fd;
        std::vector<uint8_t> bytes;
        sockaddr_storage to;
        socklen_t len;
    };

    // One delay for all, so the queue is in order of due time.
    void deliver() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            if (cv_.wait_until(lk, queue_.front().due, [&] { return stop_; })) return;
            Queued q = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            UdpSys::send_to(q.fd, q.bytes.data(), q.bytes.size(),
                            reinterpret_cast<const sockaddr*>(&q.to), q.len);
            lk.lock();
        }
    }

    std::chrono::milliseconds send_delay_, read_delay_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Queued> queue_;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace vantoro::engine::testing
