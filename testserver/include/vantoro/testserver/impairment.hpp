#pragma once
// Seeded impairment of datagrams on the test server's transfer port: drops,
// duplicates, reordering (a datagram held back behind later ones) and a fixed
// delay. The same seed gives the same fates in the same order, so a failure
// can be replayed.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

namespace vantoro::testserver {

struct Impairment {
    double drop = 0;       // share of datagrams lost
    double duplicate = 0;  // share sent twice
    double reorder = 0;    // share held back by `reorder_us` more
    uint64_t delay_us = 0;
    uint64_t reorder_us = 2'000;
    uint64_t seed = 1;

    bool active() const { return drop > 0 || duplicate > 0 || reorder > 0 || delay_us > 0; }
};

// Runs actions at their due times on a thread of its own.
class DelayLine {
  public:
    DelayLine();
    ~DelayLine();
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

    // `due` on the engine clock (ns).
    void push(uint64_t due, std::function<void()> action);

  private:
    struct Item {
        uint64_t due;
        uint64_t order;
        std::function<void()> action;
        bool operator>(const Item& o) const { return due != o.due ? due > o.due : order > o.order; }
    };
    void run();

    std::mutex mu_;
    std::condition_variable wake_;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> items_;
    uint64_t order_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// Decides the fate of each datagram of one direction and carries it out.
class Impairer {
  public:
    Impairer(Impairment impairment, uint64_t stream);

    void set(Impairment impairment, uint64_t stream);
    bool active() const;
    // Delivers (now, twice, later or never) through `deliver`.
    void pass(DelayLine& line, std::function<void()> deliver);
    uint64_t dropped() const { return dropped_; }

  private:
    mutable std::mutex mu_;
    Impairment imp_;
    std::mt19937_64 rng_;
    uint64_t dropped_ = 0;
};

}  // namespace vantoro::testserver
