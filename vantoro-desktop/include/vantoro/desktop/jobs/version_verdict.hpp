#pragma once
// What the server version check decided about one server.

#include <string>

namespace vantoro::desktop {

struct VersionVerdict {
    enum class Kind : unsigned char {
        Fine,          // no objection (also every failure to find out)
        ServerNewer,   // `text` is the server's version as it wrote it
        Incompatible,  // `text` is the sentence for the user
    };
    Kind kind = Kind::Fine;
    std::string text;

    bool operator==(const VersionVerdict&) const = default;
};

}  // namespace vantoro::desktop
