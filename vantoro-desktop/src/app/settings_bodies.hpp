#pragma once
// The bodies of the settings commands: each checks its value, changes one
// setting, saves settings.json and pumps, or answers the sentence that
// refuses the value without changing anything. The trusted certificates are
// kept in a file of their own.

#include "vantoro/desktop/app/commands.hpp"

namespace vantoro::desktop::bodies {

void set_speed_limit(Call call);
void set_lanes(Call call);
void set_transport(Call call);
void set_remember_servers(Call call);
void save_server(Call call);
void remove_server(Call call);
void clear_servers(Call call);
void set_if_exists(Call call);
void set_start_mode(Call call);
void set_parallel(Call call);
void set_beta_updates(Call call);
void add_trusted_certificate(Call call);
void remove_trusted_certificate(Call call);

}  // namespace vantoro::desktop::bodies
