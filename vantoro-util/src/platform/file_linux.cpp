/*
 * Wraps a file descriptor in an owning File whose reads, writes, syncs and truncation go through a
 * replaceable FileOps object, while opening, closing and stat call the system directly. Reads and
 * writes carry explicit offsets, so they neither use nor move the descriptor's file position.
 * Failures come back as Result values built from errno or a short message. The whole-file readers
 * at the end are loops over read_at with a size limit.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "vantoro/util/platform/file.hpp"

namespace vantoro {

ssize_t FileOps::pread(int fd, void* buf, size_t n, uint64_t offset) {
    return ::pread(fd, buf, n, static_cast<off_t>(offset));
}
ssize_t FileOps::pwrite(int fd, const void* buf, size_t n, uint64_t offset) {
    return ::pwrite(fd, buf, n, static_cast<off_t>(offset));
}
int FileOps::fdatasync(int fd) {
    return ::fdatasync(fd);
}
int FileOps::fsync(int fd) {
    return ::fsync(fd);
}
int FileOps::ftruncate(int fd, uint64_t length) {
    return ::ftruncate(fd, static_cast<off_t>(length));
}
int FileOps::rename(const char* from, const char* to) {
    return ::rename(from, to);
}

namespace {
FileOps system_ops;
std::atomic<FileOps*> current_ops{&system_ops};
}  // namespace

FileOps& file_ops() {
    // Acquire pairs with the exchange in install_file_ops, so a thread that sees a new object also
    // sees it fully built.
    return *current_ops.load(std::memory_order_acquire);
}

// Null selects the system calls, and null is returned when those were in use, so handing the
// result back restores the earlier state. The pointer is not owned here: the object must outlive
// its last use by any thread.
FileOps* install_file_ops(FileOps* ops) {
    FileOps* before = current_ops.exchange(ops ? ops : &system_ops);
    return before == &system_ops ? nullptr : before;
}

File& File::operator=(File&& o) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

File::~File() {
    close();
}

void File::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the File as empty, so a second close or the destructor does not close a number the
    // system may have given to another file.
    fd_ = -1;
}

// One successful read, which may be shorter than asked; 0 for a non-empty span means end of file.
// Only a signal interruption is retried.
Result<size_t> File::read_at(uint64_t offset, std::span<uint8_t> out) const {
    for (;;) {
        ssize_t n = file_ops().pread(fd_, out.data(), out.size(), offset);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail_os(errno);
    }
}

Result<void> File::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
        size_t n = VT_TRY(read_at(offset + done, out.subspan(done)));
        // End of file before the span is full is an error, and stopping here also keeps the loop
        // from spinning. An empty span succeeds without a read.
        if (n == 0) return fail("short read");
        done += n;
    }
    return {};
}

Result<void> File::write_all_at(uint64_t offset, std::span<const uint8_t> bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        // Resumes after a partial write: if 6 of 10 bytes go to offset 100, the next call writes 4
        // at 106.
        ssize_t n = file_ops().pwrite(fd_, bytes.data() + done, bytes.size() - done, offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return fail("short write");
        done += static_cast<size_t>(n);
    }
    return {};
}

// fdatasync may leave out metadata that is not needed to read the data back, such as the
// modification time; sync_all flushes that too.
Result<void> File::sync_data() const {
    if (file_ops().fdatasync(fd_) != 0) return fail_os(errno);
    return {};
}

Result<void> File::sync_all() const {
    if (file_ops().fsync(fd_) != 0) return fail_os(errno);
    return {};
}

Result<void> File::set_len(uint64_t length) const {
    if (file_ops().ftruncate(fd_, length) != 0) return fail_os(errno);
    return {};
}

Result<struct stat> File::stat() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return fail_os(errno);
    return st;
}

Result<File> open_for_reading(const std::filesystem::path& path) {
    int fd =
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block the open
    if (fd < 0) return fail_os(errno);
    return File(fd);
}

namespace {

template <typename Bytes>
Result<Bytes> read_from_start(const File& file, uint64_t limit) {
    Bytes out;
    uint8_t buf[64 * 1024];
    for (;;) {
        const size_t n = VT_TRY(file.read_at(out.size(), buf));
        if (n == 0) return out;
        // out.size() never exceeds limit, so the subtraction cannot wrap. With limit 10 and 6
        // bytes held, 4 more pass and 5 fail; a file of exactly limit bytes is accepted because
        // the next read gives 0.
        if (n > limit - out.size())
            return fail(Error::with_detail("file larger than " + std::to_string(limit) + " bytes",
                                           FileTooLarge{}));
        out.insert(out.end(), buf, buf + n);
    }
}

}  // namespace

Result<std::string> read_to_end(const File& file, uint64_t limit) {
    return read_from_start<std::string>(file, limit);
}

Result<std::vector<uint8_t>> read_bytes_to_end(const File& file, uint64_t limit) {
    return read_from_start<std::vector<uint8_t>>(file, limit);
}

Result<std::string> read_whole_file(const std::filesystem::path& path, uint64_t limit) {
    const File file = VT_TRY(open_for_reading(path));
    return read_to_end(file, limit);
}

}  // namespace vantoro
