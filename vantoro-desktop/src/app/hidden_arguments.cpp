/*
 * Copies every argument first, then overwrites the originals in place with zeros, all but argv[0],
 * so process listings no longer show them.
 */
#include "vantoro/desktop/app/hidden_arguments.hpp"

#include <cstring>

namespace vantoro::desktop {

std::vector<std::string> take_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv[i]; ++i) args.emplace_back(argv[i]);
    for (int i = 1; i < argc && argv[i]; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
    return args;
}

}  // namespace vantoro::desktop
