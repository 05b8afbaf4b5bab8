// Control-message text from the far end: the strict and the tolerant reader,
// the hello reply body and the JSON reader beneath them. Whatever reads must
// write back to text that reads to the same value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantoro/proto/hello_body.hpp"
#include "vantoro/proto/msg.hpp"
#include "vantoro/util/json.hpp"

using namespace vantoro;
using namespace vantoro::proto;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto strict = msg_from_json(text);
    auto tolerant = decode_msg(text);
    // The tolerant reader agrees with the strict one on every message it reads
    // and only ever skips what the strict one refuses.
    if (strict) {
        check(tolerant && *tolerant && **tolerant == *strict);
        std::string written = msg_to_json(*strict);
        auto again = msg_from_json(written);
        check(again && *again == *strict && msg_to_json(*again) == written);
    } else {
        check(!tolerant || !*tolerant);
    }

    if (auto body = hello_body_from_json(text)) {
        auto again = hello_body_from_json(hello_body_to_json(*body));
        check(again && *again == *body);
    }

    if (auto value = json::parse(text)) {
        std::string compact = json::to_text(*value);
        auto reread = json::parse(compact);
        check(reread && json::to_text(*reread) == compact);
        auto pretty = json::parse(json::to_text(*value, json::Style::Pretty));
        check(pretty && json::to_text(*pretty) == compact);
    }
    return 0;
}
