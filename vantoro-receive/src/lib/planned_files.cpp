/*
 * Turns planned files into a JSON array of path and byte count, in the order given; an empty span
 * gives an empty array, not null.
 */
#include "vantoro/receive/planned_files.hpp"

#include <vector>

namespace vantoro::receive {

json::Value planned_files_to_json(std::span<const PlannedFile> files) {
    std::vector<json::Value> items;
    items.reserve(files.size());
    for (const auto& f : files) {
        items.push_back(json::Value::object({{"path", json::Value::string(f.path)},
                                             {"bytes", json::Value::unsigned_integer(f.size)}}));
    }
    return json::Value::array(std::move(items));
}

}  // namespace vantoro::receive
