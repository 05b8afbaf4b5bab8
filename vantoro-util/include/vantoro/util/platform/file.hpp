#pragma once
// An open file read and written by position, and the narrow seam every data
// path I/O call goes through, so tests can make a disk fail on demand. Every
// library that reads or writes files by descriptor uses this one handle.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro {

// The system calls behind `File`. Each returns what the system call returns
// (-1 with errno set on failure). Tests install a subclass to inject faults.
class FileOps {
  public:
    virtual ~FileOps() = default;
    virtual ssize_t pread(int fd, void* buf, size_t n, uint64_t offset);
    virtual ssize_t pwrite(int fd, const void* buf, size_t n, uint64_t offset);
    virtual int fdatasync(int fd);
    virtual int fsync(int fd);
    virtual int ftruncate(int fd, uint64_t length);
    virtual int rename(const char* from, const char* to);
};

// The operations in force for the process.
FileOps& file_ops();
// Puts `ops` in force (nullptr: the system's own) and returns what was in
// force before. Meant for tests, before the threads that use files start.
FileOps* install_file_ops(FileOps* ops);

class File {
  public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    // One positioned read (an interrupted read is repeated); 0 at the end.
    Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const;
    // Fills `out` completely; "short read" when the file ends first.
    Result<void> read_exact_at(uint64_t offset, std::span<uint8_t> out) const;
    // Writes every byte; "short write" when the system accepts none.
    Result<void> write_all_at(uint64_t offset, std::span<const uint8_t> bytes) const;
    // Flushes the file's data (fdatasync) or data and metadata (fsync) to disk.
    Result<void> sync_data() const;
    Result<void> sync_all() const;
    Result<void> set_len(uint64_t length) const;
    Result<struct stat> stat() const;

  private:
    int fd_ = -1;
};

// Opens an existing file for reading, following links (without blocking on a FIFO).
Result<File> open_for_reading(const std::filesystem::path& path);

// The detail (Error::find_detail) of a read refused for its size.
struct FileTooLarge {};

// Reads an open file from its start to its end, at most `limit` bytes: a
// file that holds more, or grows past it while it is read, fails with
// "file larger than <limit> bytes" and a FileTooLarge detail.
Result<std::string> read_to_end(const File& file, uint64_t limit = UINT64_MAX);
Result<std::vector<uint8_t>> read_bytes_to_end(const File& file, uint64_t limit = UINT64_MAX);

// Opens the file as open_for_reading does and reads it to its end.
Result<std::string> read_whole_file(const std::filesystem::path& path, uint64_t limit = UINT64_MAX);

}  // namespace vantoro
