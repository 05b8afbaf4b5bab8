#include "vantoro/worker/https_route/lane_windows.hpp"

namespace vantoro::desktop {

LaneWindows::Verdict LaneWindows::judge(uint64_t https_progress, uint64_t wire_progress) {
    const auto last = last_;
    last_ = Mark{https_progress, wire_progress};
    if (!last) return Verdict::Undecided;
    // Progress that went back counts as none.
    const uint64_t h = https_progress > last->https ? https_progress - last->https : 0;
    const uint64_t w = wire_progress > last->wire ? wire_progress - last->wire : 0;
    if (h == 0 && w == 0) return Verdict::Undecided;
    // h >= (h + w) / 10 without rounding or overflow: 9h >= w.
    const bool go = went_on_ ? static_cast<unsigned __int128>(h) * 9 >= w : h > w;
    if (!go) return Verdict::Stop;
    went_on_ = true;
    return Verdict::Go;
}

}  // namespace vantoro::desktop
