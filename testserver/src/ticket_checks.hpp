#pragma once
// The ticket API's questions beside the transfers themselves: delta
// manifests and seeds, the upload destination's file and clashes, replace,
// placed and outcome reports. Used by the ticket API's request handler.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/ticket_api.hpp"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace vantoro::testserver {

struct TicketChecks {
    std::mutex mutex;
    std::deque<ManifestScript> manifest_scripts;
    bool seed_stuck = false;
    uint64_t file_checking = 0;  // answers still "checking"
    std::optional<std::string> file_unavailable;
    ClashScript clash_script;
    uint64_t checking_answers = 0;  // "checking" answers given so far
    uint64_t arriving_answers = 0;
    std::set<std::string> refused_replacements;
    std::map<std::string, std::set<std::string>> replaced;  // secret, paths named
    // The files a place_beside upload found, kept by hard links elsewhere so
    // an arriving file of the same name can be set aside on "placed".
    struct Before {
        std::filesystem::path kept;
        std::vector<std::pair<std::string, uint64_t>> files;  // path, inode
    };
    std::map<std::string, Before> before;  // by secret
    uint64_t placing = 0;
    std::vector<std::pair<std::string, std::string>> renamed;
    std::map<std::string, std::map<std::string, std::vector<std::string>>>
        logged;  // secret, endpoint
    struct Seed {
        uint64_t reused = 0;
        int stage = 0;
    };
    std::map<std::string, Seed> seeds;  // by secret
    // Upload targets whose part file a seed filled, with the time it recorded.
    std::map<std::filesystem::path, int64_t> seeded_mtime;
    struct CachedList {
        uint64_t size = 0;
        int64_t mtime_ns = 0;
        engine::delta::ChunkList list;
    };
    std::map<std::filesystem::path, CachedList> lists;

    // Keeps what a place_beside upload's folder holds before anything arrives.
    void keep_before(const ApiTicket& ticket);

    // Answers the request when it is one of these endpoints.
    bool handle(const ApiTicket& ticket, const std::string& endpoint, const httplib::Request& req,
                httplib::Response& res, const httplib::ContentReader* reader);
};

// The file an upload ticket writes when the client names none.
std::filesystem::path upload_destination(const ApiTicket& ticket);

}  // namespace vantoro::testserver
