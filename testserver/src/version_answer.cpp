/*
 * Builds the JSON text of a version answer, with the capability list supplied by the caller.
 */
#include "vantoro/testserver/version_answer.hpp"

#include "vantoro/util/json_writer.hpp"

namespace vantoro::testserver {

std::string version_answer(const std::vector<std::string>& capabilities) {
    json::Writer w;
    // key() must come right before begin_object(), which makes the new object the value of
    // minClient; the first end_object() closes only that one.
    w.begin_object().field("version", "2.16.0").key("minClient").begin_object();
    w.field("desktop", "2.0.0").field("cli", "2.0.0").end_object();
    w.field("capabilities", capabilities).end_object();
    return w.take();
}

std::vector<std::string> every_capability() {
    return {"ticket-https", "data-probe", "route-handoff", "delta", "delta.folder", "multi-route"};
}

}  // namespace vantoro::testserver
