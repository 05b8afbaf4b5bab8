#pragma once
// Whether HTTPS lanes working beside the wire route on one file still add
// enough to be worth their connections, judged at the end of each window of
// a few seconds from how far each route got.

#include <cstdint>
#include <optional>

namespace vantoro::desktop {

class LaneWindows {
  public:
    enum class Verdict { Undecided, Go, Stop };

    // At the end of a window, with each route's progress so far. The first
    // window judged only records. After it, a window in which neither route
    // moved decides nothing; until a window has let the lanes go on, they go
    // on only while they moved more than the wire route, and after that while
    // they carried at least a tenth of what both moved.
    Verdict judge(uint64_t https_progress, uint64_t wire_progress);

  private:
    struct Mark {
        uint64_t https = 0;
        uint64_t wire = 0;
    };
    std::optional<Mark> last_;
    bool went_on_ = false;
};

}  // namespace vantoro::desktop
