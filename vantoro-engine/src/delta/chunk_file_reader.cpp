// Reading a chunked file through its descriptor, lent or handed over.

#include <unistd.h>

#include <cerrno>

#include "vantoro/engine/delta/chunker.hpp"

namespace vantoro::engine::delta {

namespace {

Result<size_t> read_some(int fd, std::span<uint8_t> out) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0) return fail_os(errno);
    return static_cast<size_t>(n);
}

// Reads a file the caller keeps open.
class LentFileReader final : public ChunkReader {
  public:
    explicit LentFileReader(int fd) : fd_(fd) {}
    Result<size_t> read(std::span<uint8_t> out) override { return read_some(fd_, out); }

  private:
    int fd_;
};

// Owns the file it reads; the file is closed with the reader.
class OwnedFileReader final : public ChunkReader {
  public:
    explicit OwnedFileReader(platform::File file) : file_(std::move(file)) {}
    Result<size_t> read(std::span<uint8_t> out) override { return read_some(file_.fd(), out); }

  private:
    platform::File file_;
};

}  // namespace

std::unique_ptr<ChunkReader> lend_file(int fd) {
    return std::make_unique<LentFileReader>(fd);
}

std::unique_ptr<ChunkReader> lend_file(const platform::File& file) {
    return lend_file(file.fd());
}

std::unique_ptr<ChunkReader> hand_over_file(int fd) {
    return hand_over_file(platform::File(fd));
}

std::unique_ptr<ChunkReader> hand_over_file(platform::File&& file) {
    return std::make_unique<OwnedFileReader>(std::move(file));
}

}  // namespace vantoro::engine::delta
