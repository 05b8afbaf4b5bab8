#include "vantoro/testserver/served_item.hpp"

#include <algorithm>
#include <vector>

#include "vantoro/engine/engine.hpp"

namespace vantoro::testserver {

namespace {

// A file's bytes offered as a packed tree. Its stamp is taken from the
// index bytes the file holds, as a real tree source's is.
class RawTreeSource final : public engine::ForwardingSource {
  public:
    RawTreeSource(std::unique_ptr<engine::ItemSource> file, uint64_t index_len, int64_t stamp)
        : ForwardingSource(std::move(file)), index_len_(index_len), stamp_(stamp) {}
    std::optional<uint32_t> mode() const override { return engine::TREE_TOP_FOLDER_MODE; }
    std::optional<int64_t> mtime() const override { return stamp_; }
    uint64_t index_len() const override { return index_len_; }
    bool is_tree() const override { return true; }

  private:
    uint64_t index_len_;
    int64_t stamp_;
};

Result<std::unique_ptr<engine::ItemSource>> open_raw_tree(const std::filesystem::path& path,
                                                          uint64_t index_len) {
    auto file = VT_TRY(engine::FileSource::open(path, true));
    const uint64_t size = file->size().value_or(0);
    // At most a few MiB of index is read for the stamp; a claimed length
    // beyond the file is stamped from what the file holds.
    std::vector<uint8_t> index(
        static_cast<size_t>(std::min<uint64_t>({index_len, size, 8u << 20})));
    auto f = VT_TRY(engine::platform::open_for_reading(path));
    VT_TRY(f.read_exact_at(0, index));
    return std::unique_ptr<engine::ItemSource>(std::make_unique<RawTreeSource>(
        std::move(file), index_len, engine::tree_index_stamp(index)));
}

}  // namespace

Result<engine::SendList> served_folder_list(const std::filesystem::path& folder) {
    auto names = VT_TRY(engine::platform::folder_names(folder));
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> entries;
    for (const auto& n : names) entries.push_back(folder / n);
    auto name = engine::last_normal_component(folder);
    return engine::build_tree_index(entries,
                                    name ? engine::lossy_text(*name) : std::string("files"), {});
}

Result<std::unique_ptr<engine::ItemSource>> open_served_item(
    const std::filesystem::path& path, std::optional<uint64_t> raw_index_len) {
    if (raw_index_len) return open_raw_tree(path, *raw_index_len);
    auto info = engine::platform::entry_info(path);
    if (!info || info->kind != engine::platform::EntryKind::Folder) {
        auto file = VT_TRY(engine::FileSource::open(path, true));
        return std::unique_ptr<engine::ItemSource>(std::move(file));
    }
    auto list = VT_TRY(served_folder_list(path));
    return std::unique_ptr<engine::ItemSource>(std::make_unique<engine::TreeSource>(
        std::make_shared<const engine::SendList>(std::move(list)), true));
}

}  // namespace vantoro::testserver
