/*
 * Copies an item's description into the Offer that announces it and, on the receiving side, copies
 * the fields a sink needs back out, without checking either.
 */
#include "data/item_offer.hpp"

namespace vantoro::engine {

proto::msg::Offer offer_for_item(const ItemSource& source, std::optional<uint64_t> size,
                                 uint32_t block, bool resume) {
    proto::msg::Offer offer;
    offer.file_id = 0;
    offer.name = source.name();
    offer.size = size;
    offer.block = block;
    offer.synthetic = source.synthetic();
    offer.mode = source.mode();
    offer.mtime = source.mtime();
    offer.resume = resume;
    offer.tree = source.is_tree();
    offer.index_len = source.index_len();
    return offer;
}

// Mode, block and synthetic are left out too, so a sink opened from this request cannot depend on
// them.
ItemOffer item_request_for(const proto::msg::Offer& offer) {
    ItemOffer request;
    request.size = offer.size;
    request.mtime = offer.mtime;
    request.resume = offer.resume;
    request.tree = offer.tree;
    request.index_len = offer.index_len;
    return request;
}

}  // namespace vantoro::engine
