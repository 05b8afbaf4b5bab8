#pragma once
// What a transfer link names, in plain fields the page can draw, and one file
// that exists on both sides in different versions. Both are plain values: a
// copy copies every text. A view never holds the ticket's secret, lane ids,
// transfer port or version; those live only in the ticket text in memory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/json_record.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::desktop {

// Declaration order is the JSON key order and the order of the array form.
struct TicketView {
    std::string host;         // without a port; an IPv6 address keeps its brackets
    uint16_t web_port = 0;    // HTTPS port; 0 stands for 443
    std::string direction;    // "download" or "upload"
    std::string remote_path;  // the path or name the ticket names on the server
    std::string file_name;    // the local name of the file or folder
    uint64_t size = 0;        // announced bytes, 0 when unknown
    bool folder = false;      // a folder or several chosen items go up
    std::string root_name;    // the top folder's name, empty when none
    uint64_t start_by = 0;    // Unix seconds, 0 when none
    bool set = false;         // a named set of files lands in a folder `file_name`
    uint64_t file_count = 0;  // announced files, 0 when unknown
    uint64_t resume_hours = 0;

    bool operator==(const TicketView&) const = default;
};

// The view of a parsed ticket. The host and web port come from the host text
// and `w` as the HTTPS base address splits them (443 kept as 0). The file
// name is the local name the worker gives what it downloads: for a set
// download the safe name of the set's folder, for a one-file download the
// safe name of the path's last component, for an upload that last component
// as it is (empty when the path has none).
TicketView make_ticket_view(const engine::Ticket& ticket);

// A one-file upload whose ticket names no file goes by the chosen file's name
// (`upload_file_name`), and by none while no file is chosen; every other view
// keeps its file name.
void name_after_chosen_file(TicketView& view, const std::optional<std::filesystem::path>& local);

// Writes the view as an object; "webPort" only when it is neither 0 nor 443.
void write_ticket_view(json::Writer& out, const TicketView& view);
// Reads the object or the array form: "host", "direction", "remotePath",
// "fileName" and "size" are required, the rest take their defaults.
Result<TicketView> read_ticket_view(const json::Value& value);

struct FileClash {
    std::string path{};  // the clashing name, relative to the send
    uint64_t local_bytes = 0;
    std::optional<uint64_t> local_modified{};  // Unix seconds
    std::optional<uint64_t> remote_bytes{};
    std::optional<std::string> remote_modified{};  // as the server wrote it
    std::optional<std::string> checksum_unavailable{};

    bool operator==(const FileClash&) const = default;
};

// All six keys, absent values as null.
void write_file_clash(json::Writer& out, const FileClash& clash);
// "path" and "localBytes" required; the others null or absent when unknown.
Result<FileClash> read_file_clash(const json::Value& value);

}  // namespace vantoro::desktop

namespace vantoro::json {
template <>
struct Decode<desktop::TicketView> {
    static Result<desktop::TicketView> read(const Value& v) { return desktop::read_ticket_view(v); }
};
template <>
struct Decode<desktop::FileClash> {
    static Result<desktop::FileClash> read(const Value& v) { return desktop::read_file_clash(v); }
};
}  // namespace vantoro::json
