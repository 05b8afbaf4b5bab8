#pragma once
// Feature words of the hello. This program announces its own under "feat";
// the far end lists its own in the reply's HelloBody, and some behaviour here
// is switched on only by the far end's word.

#include <span>
#include <string>
#include <string_view>

namespace vantoro::proto {

// Announced; no part of the program tests the far end's list for it.
inline constexpr std::string_view kFeaturePace = "pace";
// The receiving lanes send Until messages only to a far end that lists it.
inline constexpr std::string_view kFeatureUntil = "until";
// The receiving lanes send Checking progress only to a far end that lists it.
inline constexpr std::string_view kFeatureCheckProgress = "checkprog";

// The words this program's hello lists, in this order.
inline constexpr std::string_view kOurFeatures[] = {kFeaturePace, kFeatureUntil,
                                                    kFeatureCheckProgress};

// Whether the far end listed `word` (compared byte for byte).
bool has_feature(std::span<const std::string> far_end_words, std::string_view word);

}  // namespace vantoro::proto
