// Reading a chunked file through its descriptor, lent or handed over.

#include <unistd.h>

#include <cerrno>

#include "vantoro/engine/delta/chunker.hpp"

namespace vantoro::engine::delta {

namespace {

class FdChunkReader final : public ChunkReader {
  public:
    FdChunkReader(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FdChunkReader() override {
        if (owned_) ::close(fd_);
    }
    FdChunkReader(const FdChunkReader&) = delete;
    FdChunkReader& operator=(const FdChunkReader&) = delete;

    Result<size_t> read(std::span<uint8_t> out) override {
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n < 0) return fail_os(errno);
        return static_cast<size_t>(n);
    }

  private:
    int fd_;
    bool owned_;
};

}  // namespace

std::unique_ptr<ChunkReader> lend_file(int fd) {
    return std::make_unique<FdChunkReader>(fd, false);
}

std::unique_ptr<ChunkReader> hand_over_file(int fd) {
    return std::make_unique<FdChunkReader>(fd, true);
}

}  // namespace vantoro::engine::delta
