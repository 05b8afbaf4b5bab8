#pragma once
// Opening the one file a single-file upload sends.

#include "vantoro/util/error.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

namespace vantoro::desktop {

// The job's `local` opened for reading, without waiting on a pipe; the
// descriptor. A pinned file is opened below its folder with no link followed
// at any part of the way and must be the very file that was checked;
// otherwise only a link in the last part is refused.
Result<int> open_file_to_send(const WorkerJob& job);

}  // namespace vantoro::desktop
