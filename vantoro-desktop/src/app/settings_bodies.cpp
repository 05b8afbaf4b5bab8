/*
 * Carries out the settings commands, each ending in one answer through call.reply. Plain settings
 * go through change, which applies one edit with change_settings and answers null; word settings
 * pass change_word first, which can refuse. Server and certificate commands call the desktop
 * functions of the same or similar name and pass on any error text. Arguments are dereferenced
 * without a test, so they must be present and of the right kind before a body runs.
 */
#include "settings_bodies.hpp"

#include <algorithm>

#include "vantoro/desktop/jobs/certificates.hpp"
#include "vantoro/desktop/jobs/server_commands.hpp"
#include "vantoro/engine/engine.hpp"

namespace vantoro::desktop::bodies {

namespace {

// The callers' lambdas capture locals by reference, so apply must have run by the time
// change_settings returns.
void change(Call& call, const std::function<void(Settings&)>& apply) {
    change_settings(*call.state, apply);
    call.reply.null();
}

// A word setting: the exact lower-case word, else the refusal and no change.
template <typename Match, typename Apply>
void change_word(Call& call, std::string_view key, Match match, std::string_view refusal,
                 Apply apply) {
    auto value = match(*call.args.text(key));
    if (!value) return call.reply.error(std::string(refusal));
    change(call, [&](Settings& s) { apply(s, *value); });
}

}  // namespace

void set_speed_limit(Call call) {
    const uint32_t mbps = *call.args.limit("mbps");
    change(call, [&](Settings& s) { s.speed_limit_mbps = mbps; });
}

void set_lanes(Call call) {
    // The cap comes before the narrowing, since a bare cast to uint8_t would turn 300 into 44.
    const auto lanes = static_cast<uint8_t>(engine::capped_lanes(*call.args.small("lanes")));
    change(call, [&](Settings& s) { s.lanes = lanes; });
}

void set_transport(Call call) {
    change_word(call, "transport", match_transport, kChooseTransport,
                [](Settings& s, Transport t) { s.transport = t; });
}

void set_remember_servers(Call call) {
    const bool on = *call.args.flag("on");
    change(call, [&](Settings& s) { s.remember_servers = on; });
}

void save_server(Call call) {
    const auto& a = call.args;
    // The desktop:: prefix names the function of the enclosing namespace, not this body.
    auto r = desktop::save_server(*call.state, *a.text("host"), *a.text("transport"),
                                  *a.small("lanes"), *a.flag("autoUpdate"));
    r ? call.reply.null() : call.reply.error(std::move(r.error()));
}

void remove_server(Call call) {
    desktop::remove_server(*call.state, *call.args.text("host"));
    call.reply.null();
}

void clear_servers(Call call) {
    desktop::clear_servers(*call.state);
    call.reply.null();
}

void set_if_exists(Call call) {
    change_word(call, "mode", match_if_exists, kChooseIfExists,
                [](Settings& s, IfExists v) { s.if_exists = v; });
}

void set_start_mode(Call call) {
    change_word(call, "mode", match_start_mode, kChooseStartMode,
                [](Settings& s, StartMode v) { s.start_mode = v; });
}

void set_parallel(Call call) {
    // A number is adjusted by clamp_parallel and then stored; unlike a word setting, it is not
    // refused here.
    const uint8_t n = clamp_parallel(*call.args.small("n"));
    change(call, [&](Settings& s) { s.parallel = n; });
}

void set_beta_updates(Call call) {
    const bool on = *call.args.flag("on");
    change(call, [&](Settings& s) { s.beta_updates = on; });
}

void add_trusted_certificate(Call call) {
    Shell* shell = call.shell;
    auto state = call.state;
    // The answer comes after this body has returned, so the reply moves to shared ownership, which
    // also lets the callbacks holding it be copied.
    auto reply = std::make_shared<Reply>(std::move(call.reply));
    // The picker holds no lock: the list is read and saved once a file is chosen.
    shell->pick(PickKind::Certificate, [shell, state,
                                        reply](std::vector<std::filesystem::path> picked) {
        // Choosing nothing is no error: it answers 0, as a count of added certificates.
        if (picked.empty()) return reply->value("0");
        // Reading the file and saving the list happen on the pool, away from the picker's
        // callback. Only the first picked file is used.
        shell->to_pool([state, reply, file = std::move(picked.front())] {
            auto added = add_trusted_certificates(*state, file);
            added ? reply->value(std::to_string(*added)) : reply->error(std::move(added.error()));
        });
    });
}

void remove_trusted_certificate(Call call) {
    auto r = desktop::remove_trusted_certificate(*call.state, *call.args.text("fingerprint"));
    r ? call.reply.null() : call.reply.error(std::move(r.error()));
}

}  // namespace vantoro::desktop::bodies
