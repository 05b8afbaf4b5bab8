#pragma once
// The Offer that announces an item, as both the lanes and the streams send it,
// and what a receiver opens its sink from.
#include <cstdint>
#include <optional>

#include "vantoro/engine/data/item.hpp"
#include "vantoro/proto/msg.hpp"

namespace vantoro::engine {

// The item's name, time, mode and folder fields from the source; `size` and
// `block` as the transport announces them.
proto::msg::Offer offer_for_item(const ItemSource& source, std::optional<uint64_t> size,
                                 uint32_t block, bool resume);

// The offered item as a sink is opened for it: size, time, resume and folder
// fields. The name is not among them; the lanes pass it on themselves.
ItemOffer item_request_for(const proto::msg::Offer& offer);

}  // namespace vantoro::engine
