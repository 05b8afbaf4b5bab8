#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace vantoro::desktop {

// Whether a job's list of names (keep, replace, same, ...) holds the name.
inline bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace vantoro::desktop
