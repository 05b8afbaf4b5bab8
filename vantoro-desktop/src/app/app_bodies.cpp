#include "app_bodies.hpp"

#include <exception>

#include "command_bodies.hpp"
#include "vantoro/desktop/app/identity.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/update/update_check.hpp"
#include "vantoro/util/json_writer.hpp"
#include "vantoro/version/identity.hpp"
#include "vantoro/version/rules.hpp"

namespace vantoro::desktop::bodies {

void quit(Call call) {
    // Every transfer is paused and saved first; the servers get 2 s at most
    // to hear of it.
    stop_all_workers(*call.state);
    call.shell->end_loop();
    call.reply.null();
}

void support_status(Call call) {
    auto line = support_status_line(version::kVersion);
    if (!line) return call.reply.null();
    json::Writer w;
    w.put(*line);
    call.reply.value(w.take());
}

void build_version(Call call) {
    json::Writer w;
    w.put(version::version_line());
    call.reply.value(w.take());
}

void open_update(Call call) {
    const std::string url = *call.args.text("url");
    if (!is_vendor_address(url)) return call.reply.error(std::string(kNotADownloadAddress));
    if (auto opened = call.shell->open_uri(url); !opened)
        return call.reply.error(std::string(kCouldNotOpenBrowser) + opened.error().to_string());
    call.reply.null();
}

void dismiss_update(Call call) {
    {
        auto lock = call.state->lock();
        lock->update.reset();
    }
    // Nothing is saved: the day of the last notice keeps it away until
    // tomorrow. Nothing waits to start either, so no pump.
    publish(*call.state);
    call.reply.null();
}

void check_update(Call call) {
    bool beta = false;
    {
        auto lock = call.state->lock();
        beta = lock->settings.beta_updates;
    }
    // The request never runs on the main loop.
    call.shell->to_pool([beta, reply = std::make_shared<Reply>(std::move(call.reply))] {
        try {
            auto checked = check_for_update(version::kVendorSite, beta, version::kVersion,
                                            version::identification_text(), kUpdateConnectLimit,
                                            kUpdateWholeLimit);
            if (!checked) return reply->error(std::move(checked.error()));
            if (!*checked) return reply->null();
            reply->value(available_update_json(**checked));
        } catch (const std::exception& e) {
            reply->error(std::string(kCouldNotCheckForUpdates) + e.what());
        }
    });
}

}  // namespace vantoro::desktop::bodies
