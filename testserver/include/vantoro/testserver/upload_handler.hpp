#pragma once
// Where the test server puts an uploaded item: in its upload folder under the
// name the ticket gave it, else the name the client offered (over TCP the
// offer's name does not reach the handler), else "upload"; always cut to its
// last component. A part file that an interrupted upload left there resumes.

#include <filesystem>
#include <memory>
#include <string>

#include "vantoro/engine/engine.hpp"

namespace vantoro::testserver {

class UploadHandler final : public engine::ItemHandler {
  public:
    UploadHandler(std::filesystem::path folder, std::string name);
    Result<std::unique_ptr<engine::ItemSink>> open_sink_once(
        const engine::ItemOffer& offer) override;
    Result<std::unique_ptr<engine::ItemSink>> open_sink(const engine::ItemOffer& offer) override;

  private:
    std::filesystem::path folder_;
    std::string name_;
    engine::XferOptions options_;
};

}  // namespace vantoro::testserver
