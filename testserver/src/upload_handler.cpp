/*
 * Opens a sink for an offered item by building a fresh ReceivedItemHandler over one fixed folder
 * and handing the offer on to it.
 */
#include "vantoro/testserver/upload_handler.hpp"

#include "vantoro/engine/engine.hpp"

namespace vantoro::testserver {

UploadHandler::UploadHandler(std::filesystem::path folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {
    options_.verify = true;
    options_.resume = true;
}

Result<std::unique_ptr<engine::ItemSink>> UploadHandler::open_sink_once(
    const engine::ItemOffer& offer) {
    // A configured name wins over the offered one: name_ "a" with offer "b" gives "a", and
    // "upload" is used when both are empty.
    std::string name = !name_.empty() ? name_ : !offer.name.empty() ? offer.name : "upload";
    engine::ReceivedItemHandler h(options_, engine::NamedDestination{folder_, std::move(name)},
                                  engine::receive_tree);
    return h.open_sink_once(offer);
}

Result<std::unique_ptr<engine::ItemSink>> UploadHandler::open_sink(const engine::ItemOffer& offer) {
    return open_sink_once(offer);
}

}  // namespace vantoro::testserver
