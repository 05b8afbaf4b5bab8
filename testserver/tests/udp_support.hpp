#pragma once
// What the UDP end-to-end tests share: scratch folders, files, b3sum, and a
// sink that fails after a number of bytes (to leave a part file behind).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vantoro/engine/data/item.hpp"

namespace vantoro::testserver::testing {

class Scratch {
  public:
    Scratch() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vantoro-udp-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline std::vector<uint8_t> test_bytes(size_t n, uint64_t seed) {
    std::vector<uint8_t> out(n);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return out;
}

inline void write_data(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_data(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline std::string b3sum(const std::filesystem::path& p) {
    std::string cmd = "b3sum --no-names '" + p.string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return "";
    char line[128] = {};
    std::string out = std::fgets(line, sizeof line, f) ? line : "";
    ::pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Passes everything through, but lane 0's direct writes fail once `budget`
// bytes went in, as a full disk would.
class FailingSink final : public engine::ItemSink {
  public:
    FailingSink(std::unique_ptr<engine::ItemSink> inner, uint64_t budget)
        : inner_(std::move(inner)), budget_(budget) {}
    Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
        if (bytes.size() > budget_) return fail("no space left on the test disk");
        budget_ -= bytes.size();
        return inner_->write_at(offset, bytes);
    }
    std::unique_ptr<engine::BlockWriter> lane_writer() override { return inner_->lane_writer(); }
    uint64_t written_bytes() const override { return inner_->written_bytes(); }
    engine::SharedCounter written_bytes_counter() const override {
        return inner_->written_bytes_counter();
    }
    engine::RangeList have() const override { return inner_->have(); }
    void mark_received(uint64_t s, uint64_t e) override { inner_->mark_received(s, e); }
    uint64_t received_bytes() const override { return inner_->received_bytes(); }
    uint64_t received_prefix() const override { return inner_->received_prefix(); }
    void checkpoint(uint64_t now) override { inner_->checkpoint(now); }
    void stop_checkpoints() override { inner_->stop_checkpoints(); }
    std::optional<uint64_t> hashed_bytes() const override { return inner_->hashed_bytes(); }
    Result<void> begin_finish(bool v, bool f) override { return inner_->begin_finish(v, f); }
    std::optional<engine::FinishResult> finish() override { return inner_->finish(); }
    Result<void> commit(std::optional<uint32_t> mode) override { return inner_->commit(mode); }
    std::string describe() const override { return inner_->describe(); }

  private:
    std::unique_ptr<engine::ItemSink> inner_;
    uint64_t budget_;
};

class FailingHandler final : public engine::ItemHandler {
  public:
    FailingHandler(engine::ItemHandler& inner, uint64_t budget) : inner_(inner), budget_(budget) {}
    Result<std::unique_ptr<engine::ItemSink>> open_sink_once(
        const engine::ItemOffer& offer) override {
        auto sink = VT_TRY(inner_.open_sink_once(offer));
        return std::unique_ptr<engine::ItemSink>(
            std::make_unique<FailingSink>(std::move(sink), budget_));
    }
    Result<std::unique_ptr<engine::ItemSink>> open_sink(const engine::ItemOffer& offer) override {
        return open_sink_once(offer);
    }

  private:
    engine::ItemHandler& inner_;
    uint64_t budget_;
};

}  // namespace vantoro::testserver::testing
