#pragma once
// Records the file sink hands its finish and saver threads.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "data/checkpoint_saver.hpp"
#include "data/file_sink.hpp"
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

}  // namespace vantoro::engine
