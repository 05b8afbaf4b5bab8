#pragma once

// The engine as the layers above see it: the one header they include. The
// headers named here live under include/vantoro/engine/ because the records
// and calls declared here are built from them; everything else of the engine
// stays beside its sources.

// Tickets and the servers they name.
#include "vantoro/engine/ticket/address.hpp"
#include "vantoro/engine/ticket/ticket.hpp"
#include "vantoro/engine/ticket/wire_secret.hpp"

// Sessions: their options, where they go and how they connect, their report
// and how a caller stops one.
#include "vantoro/engine/conn/lane_limit.hpp"
#include "vantoro/engine/conn/session_stop.hpp"
#include "vantoro/engine/net/path_memory.hpp"
#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/engine/report/session_report.hpp"
#include "vantoro/engine/retry/retry.hpp"
#include "vantoro/engine/session/options.hpp"
#include "vantoro/engine/session/path_choice.hpp"
#include "vantoro/engine/session/receive_session.hpp"
#include "vantoro/engine/session/resolve.hpp"
#include "vantoro/engine/session/send_session.hpp"
#include "vantoro/engine/session/target.hpp"
#include "vantoro/engine/session/transport.hpp"
#include "vantoro/engine/util/local_refusal.hpp"

// What a running transfer reports, and the lines it prints.
#include "vantoro/engine/progress/done_line.hpp"
#include "vantoro/engine/progress/line_format.hpp"
#include "vantoro/engine/progress/observer.hpp"
#include "vantoro/engine/progress/status_line.hpp"
#include "vantoro/engine/step_report.hpp"

// Items, and the files they are read from and written to.
#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/engine/data/dispatch.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/engine/data/forwarding_source.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/engine/data/plan.hpp"
#include "vantoro/engine/data/resume.hpp"
#include "vantoro/engine/data/stamp.hpp"
#include "vantoro/engine/platform/below.hpp"
#include "vantoro/engine/platform/file.hpp"
#include "vantoro/engine/platform/folder_walk.hpp"
#include "vantoro/engine/platform/replace_file.hpp"
#include "vantoro/engine/treehash/treehash.hpp"

// Folders as items.
#include "vantoro/engine/tree/folder_listing.hpp"
#include "vantoro/engine/tree/index_path.hpp"
#include "vantoro/engine/tree/move_into_place.hpp"
#include "vantoro/engine/tree/packed.hpp"
#include "vantoro/engine/tree/send_list.hpp"
#include "vantoro/engine/tree/tree_index.hpp"
#include "vantoro/engine/tree/tree_sink.hpp"
#include "vantoro/engine/tree/tree_source.hpp"

// Reusing the bytes of an older copy.
#include "vantoro/engine/delta/chunk_list.hpp"
#include "vantoro/engine/delta/chunker.hpp"
#include "vantoro/engine/delta/match.hpp"

// The two ends of a session's lanes and streams, which the test server runs
// as the peer of a transfer.
#include "vantoro/engine/conn/connect_lanes.hpp"
#include "vantoro/engine/conn/control_channel.hpp"
#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/conn/peer_errors.hpp"
#include "vantoro/engine/net/lane_socket.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/engine/receiver/receive_lanes.hpp"
#include "vantoro/engine/receiver/receive_shared.hpp"
#include "vantoro/engine/sender/send_runner.hpp"
#include "vantoro/engine/stream/connect.hpp"
#include "vantoro/engine/stream/control.hpp"
#include "vantoro/engine/stream/frame.hpp"
#include "vantoro/engine/stream/handshake.hpp"
#include "vantoro/engine/stream/receive_stage.hpp"
#include "vantoro/engine/stream/send_result.hpp"
#include "vantoro/engine/stream/send_stage.hpp"
#include "vantoro/engine/stream/stream_threads.hpp"
