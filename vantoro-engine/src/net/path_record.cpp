/*
 * Decides whether a stored record may still be used, from its rate, its update time and the
 * caller's clock.
 */
#include "vantoro/engine/net/path_record.hpp"

namespace vantoro::engine {

bool path_record_is_fresh(const PathRecord& record, int64_t now_unix_s) {
    // Written as a negation so that NaN is rejected too.
    if (!(record.rate > 0)) return false;
    if (now_unix_s < 0) return true;
    const uint64_t now = static_cast<uint64_t>(now_unix_s);
    // An update time ahead of the clock counts as age 0, because the unsigned subtraction would
    // wrap.
    const uint64_t age = record.updated > now ? 0 : now - record.updated;
    return age <= kPathFreshSeconds;
}

}  // namespace vantoro::engine
