#include "vantoro/testserver/served_item.hpp"

#include <algorithm>

#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/engine/platform/folder_walk.hpp"
#include "vantoro/engine/tree/tree_source.hpp"

namespace vantoro::testserver {

Result<std::unique_ptr<engine::ItemSource>> open_served_item(const std::filesystem::path& path) {
    auto info = engine::platform::entry_info(path);
    if (!info || info->kind != engine::platform::EntryKind::Folder) {
        auto file = VT_TRY(engine::FileSource::open(path, true));
        return std::unique_ptr<engine::ItemSource>(std::move(file));
    }
    auto names = VT_TRY(engine::platform::folder_names(path));
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> entries;
    for (const auto& n : names) entries.push_back(path / n);
    auto name = engine::last_normal_component(path);
    auto list = VT_TRY(engine::build_tree_index(
        entries, name ? engine::lossy_text(*name) : std::string("files"), {}));
    return std::unique_ptr<engine::ItemSource>(std::make_unique<engine::TreeSource>(
        std::make_shared<const engine::SendList>(std::move(list)), true));
}

}  // namespace vantoro::testserver
