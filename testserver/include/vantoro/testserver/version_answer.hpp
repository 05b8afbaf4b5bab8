#pragma once
// Version answers with the capability list a test chooses, so a test decides
// which routes a client may take.

#include <string>
#include <vector>

namespace vantoro::testserver {

// A current version, minimums a current client meets, and exactly these words.
std::string version_answer(const std::vector<std::string>& capabilities);

// Every capability word a fresh server lists.
std::vector<std::string> every_capability();

}  // namespace vantoro::testserver
