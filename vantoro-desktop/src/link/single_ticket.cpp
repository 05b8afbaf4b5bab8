/*
 * Takes large files out of a folder upload so that each can run as a job of its own. For each path
 * it finds the chosen item, pins the file by device and inode, asks the server for a ticket and
 * checks that the ticket fits. Only when the requests are done are the kept tickets made into
 * offers and given to the job runner. The result names just the paths whose jobs were made; a path
 * that drops out on the way is left out without an error.
 */
#include "vantoro/desktop/link/single_ticket.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vantoro/desktop/link/offer_items.hpp"
#include "vantoro/desktop/link/open_link.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/path_match.hpp"
#include "vantoro/receive/server_version.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/util/ascii.hpp"
#include "vantoro/util/json_record.hpp"

namespace vantoro::desktop {
namespace fs = std::filesystem;
namespace {

// Owns one descriptor and closes it at the end of the scope. Copying is deleted because two owners
// would close the same number twice; a negative value means nothing was opened.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// When the file `rest` names beneath the chosen item (the item itself when
// empty) is a regular file of at least 8 MiB, reached without any link: how
// the job's worker finds the same file again.
std::optional<PinnedFile> large_regular_file(const fs::path& item, std::string_view rest) {
    int fd = -1;
    if (rest.empty()) {
        // O_PATH gives a handle for fstat without opening the file for reading. With O_NOFOLLOW a
        // symbolic link is opened as itself and then fails the S_ISREG check below.
        fd = ::open(item.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } else {
        Fd dir(::open(item.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0) return std::nullopt;
        open_how how{};
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        // O_NOFOLLOW covers only the last part of a path. These flags also refuse links in the
        // parts before it, and any `..` or absolute path that would leave the item's folder.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const std::string relative(rest);
        fd =
            static_cast<int>(::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how));
    }
    Fd file(fd);
    struct stat st{};
    // Type, size and inode are read from the open descriptor, so they all describe one and the
    // same file.
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < kSingleTicketMinBytes)
        return std::nullopt;
    // The pinned folder is the item itself, or its parent when the item is the file.
    return PinnedFile{rest.empty() ? item.parent_path() : item, static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino)};
}

// The chosen item the path's first part names, and the rest of the path.
std::optional<std::pair<fs::path, std::string>> local_item(const std::vector<fs::path>& items,
                                                           std::string_view path) {
    if (!receive::path_matches_list(items, path)) return std::nullopt;
    // With an item ending in `photos`, the path `photos/raw/x.bin` picks that item and leaves
    // `raw/x.bin`; the path `photos` alone leaves an empty rest.
    const size_t slash = path.find('/');
    const std::string_view first = path.substr(0, slash);
    const std::string rest(slash == std::string_view::npos ? "" : path.substr(slash + 1));
    for (const auto& item : items)
        if (item.filename() == first) return std::make_pair(item, rest);
    return std::nullopt;
}

Result<std::string> read_issued(const json::Value& v) {
    std::string ticket;
    json::Record r("struct Issued");
    r.required("ticket", ticket);
    VT_TRY(receive::read_object_record(r, v, "struct Issued"));
    return ticket;
}

// An issued ticket is used only when it uploads exactly this file to the
// folder job's own server; any other would replace another file unasked.
bool fits(std::string_view text, const engine::Ticket& folder, std::string_view path) {
    auto t = engine::parse_ticket(text);
    if (!t || t->d != "upload") return false;
    if (!equals_ignoring_ascii_case(engine::split_host_port(t->h, t->w).host,
                                    engine::split_host_port(folder.h, folder.w).host))
        return false;
    // The match must begin at a folder boundary: for `a/b.bin`, `in/a/b.bin` fits but `xa/b.bin`
    // does not.
    return t->n == path || (t->n.size() > path.size() && t->n.ends_with(path) &&
                            t->n[t->n.size() - path.size() - 1] == '/');
}

struct Kept {
    std::string path;
    fs::path local;
    std::string ticket;
    PinnedFile pinned;
};

}  // namespace

std::vector<std::string> request_single_ticket(const std::shared_ptr<AppState>& state,
                                               const receive::HttpsClient& client,
                                               const engine::Ticket& folder_ticket,
                                               const std::vector<fs::path>& items,
                                               const std::vector<std::string>& paths) {
    std::vector<Kept> kept;
    for (const auto& path : paths) {
        auto item = local_item(items, path);
        if (!item) continue;
        auto pinned = large_regular_file(item->first, item->second);
        if (!pinned) continue;
        // Asked only once a large file has turned up. The answer concerns the server and not the
        // path, so a missing capability ends the loop.
        if (!receive::server_has_capability(client, receive::kCapDeltaFolder)) break;
        if (folder_ticket.i.empty()) continue;
        auto request = receive::ticket_request(client, "POST", "single", folder_ticket.s,
                                               kSingleTicketTimeout);
        receive::set_json_body(request,
                               json::Value::object({
                                   {"lane", json::Value::unsigned_integer(folder_ticket.i[0])},
                                   {"path", json::Value::string(path)},
                               }));
        auto issued = receive::request_record(client, std::move(request), read_issued);
        if (!issued) {
            const auto* refused = issued.error().find_detail<receive::Refused>();
            // These statuses mean the server does not take such requests, so asking for more paths
            // is pointless; other failures skip only this path.
            if (refused && (refused->status == 404 || refused->status == 405)) break;
            continue;
        }
        if (!fits(*issued, folder_ticket, path)) continue;
        fs::path local = item->first;
        // Appending an empty path would add a trailing slash to the file's name.
        if (!item->second.empty()) local /= item->second;
        kept.push_back(Kept{path, std::move(local), std::move(*issued), std::move(*pinned)});
    }

    std::vector<std::string> handed_off;
    const auto& make = state->runner.create_job_from_offer;
    for (auto& k : kept) {
        const TicketOffer made = offer_from_ticket(*state, k.ticket);
        if (made.kind != TicketOffer::Kind::Made) continue;
        LinkOffer copy;
        {
            auto lock = state->lock();
            LinkOffer* o = find_offer(*lock, made.id);
            if (!o) continue;
            o->local = k.local;
            o->replace = true;
            o->pinned = k.pinned;
            // The copy lets the runner be called after the lock is released.
            copy = *o;
        }
        if (make && make(state, std::move(copy))) handed_off.push_back(k.path);
    }
    return handed_off;
}

}  // namespace vantoro::desktop
