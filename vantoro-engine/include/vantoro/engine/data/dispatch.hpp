#pragma once
// Where a received item goes. The receiving side alone decides the place:
// the name the sender offers is passed along but never used, and a
// destination name that would leave its folder is cut to its last component
// or refused. A single file opens a file sink; a folder, which travels as one
// packed stream, opens the folder sink through the opener it is given.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/data/receive_flags.hpp"

namespace vantoro::engine {

// The item is a file or folder called by the last component of `name`,
// placed in `folder`; when `folder` is not an existing folder and does not
// end with "/", it is itself the exact target and `name` is not used.
struct NamedDestination {
    std::filesystem::path folder;
    std::string name;
};

// The item must be a folder, received into exactly `path`.
struct ExactFolderDestination {
    std::filesystem::path path;
    std::optional<std::filesystem::path> held_path;
};

using Destination = std::variant<NamedDestination, ExactFolderDestination>;

// What the folder sink is opened with.
struct TreeReceiveRequest {
    std::filesystem::path target;
    std::filesystem::path part_folder;
    uint64_t size = 0;
    uint64_t index_len = 0;
    bool verify = false;
    std::optional<int64_t> mtime;
    bool resume = false;
    std::optional<std::filesystem::path> held_path;
    // Payload bytes that may wait in memory for the index; the sink's own
    // bound when absent.
    std::optional<uint64_t> pending_limit;
};

using TreeSinkOpener =
    std::function<Result<std::unique_ptr<ItemSink>>(const TreeReceiveRequest& request)>;

// "bad tree name {}"
Error bad_tree_name_error(const std::filesystem::path& path);

// Places one offered item and opens its sink. `resume` is already the
// offer's flag and the session's option together.
Result<std::unique_ptr<ItemSink>> open_item_sink(const Destination& destination,
                                                 std::optional<uint64_t> size,
                                                 std::optional<int64_t> mtime, bool resume,
                                                 bool tree, uint64_t index_len, bool verify,
                                                 const TreeSinkOpener& open_tree);

// The item handler of a receive session.
class ReceivedItemHandler final : public ItemHandler {
  public:
    ReceivedItemHandler(ItemReceiveFlags flags, Destination destination,
                        TreeSinkOpener open_tree = {});

    Result<std::unique_ptr<ItemSink>> open_sink_once(const ItemOffer& offer) override;
    Result<std::unique_ptr<ItemSink>> open_sink(const ItemOffer& offer) override;

  private:
    struct Record {
        ItemReceiveFlags flags;
        Destination destination;
    };
    std::optional<Record> record_;  // released once consumed
    TreeSinkOpener open_tree_;
};

// The direct form of open_sink_once, for a stream stage that takes one item.
Result<std::unique_ptr<ItemSink>> receive_item(std::unique_ptr<ItemHandler> handler,
                                               const ItemOffer& offer);

}  // namespace vantoro::engine
