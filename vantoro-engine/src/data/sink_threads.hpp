#pragma once
// Records the file sink hands its finish and saver threads.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vantoro/engine/data/file_sink.hpp"
#include "vantoro/engine/data/write_path.hpp"
#include "vantoro/engine/platform/file.hpp"
#include "vantoro/util/channel.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {

struct FinishArgs {
    std::optional<Receiver<Result<std::string>>> hash_result;  // absent: the sink did not hash
    std::filesystem::path part_path;
    std::shared_ptr<ReceivedState> received;
    std::shared_ptr<WriterShared> writer;
    std::shared_ptr<platform::File> part;
    std::optional<JoinHandle<void>> write_thread;
    bool fsync = false;
    bool verify = false;
};

// The body of "vantoro-finish": waits for the writes, reports a stored write
// failure, flushes when asked and produces the file's hash when asked.
FinishResult data_finish_thread(FinishArgs args);

class CheckpointSaver {
  public:
    CheckpointSaver(std::filesystem::path resume_path, std::optional<uint64_t> size,
                    std::optional<int64_t> mtime, std::shared_ptr<ReceivedState> received,
                    std::shared_ptr<PendingCopies> pending, std::shared_ptr<platform::File> part)
        : resume_path_(std::move(resume_path)),
          size_(size),
          mtime_(mtime),
          received_(std::move(received)),
          pending_(std::move(pending)),
          part_(std::move(part)) {}

    // Asks for a save; never waits. Requests made during a save fold into
    // one more save.
    void request();
    // No further saves; a save already running completes.
    void quit();
    // The thread body.
    void run();

  private:
    std::filesystem::path resume_path_;
    std::optional<uint64_t> size_;
    std::optional<int64_t> mtime_;
    std::shared_ptr<ReceivedState> received_;
    std::shared_ptr<PendingCopies> pending_;
    std::shared_ptr<platform::File> part_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool due_ = false;
    bool quit_ = false;
};

}  // namespace vantoro::engine
