#include "wire_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/platform/file.hpp"
#include "vantoro/worker/contract/safe_file_name.hpp"
#include "vantoro/worker/route/file_to_send.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeldFolder = ".vantoro-held";
constexpr uint32_t kSentFileMode = 0644;

Result<void> create_folder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail(Error::os(ec.value()).context("cannot create " + path.string()));
    return {};
}

// The item a session offers under the name the ticket gives it.
class RenamedSource final : public engine::ForwardingSource {
  public:
    RenamedSource(engine::ItemSource& inner, std::string name)
        : ForwardingSource(inner), name_(std::move(name)) {}
    std::string name() const override { return name_; }

  private:
    std::string name_;
};

// The single file to upload: a regular file, never a link, a folder, a pipe,
// a socket or a device. It is opened without following a link and without
// waiting on a pipe, then looked at.
Result<std::unique_ptr<engine::FileSource>> open_upload_file(
    const WorkerJob& job, const std::optional<UploadHint>& hint) {
    const std::string& path = job.local;
    auto file = std::make_shared<File>(VT_TRY(open_file_to_send(job)));
    auto st = VT_TRY(file->stat());
    if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
    std::optional<int64_t> mtime;
    if (st.st_mtim.tv_sec >= 0) mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    std::optional<engine::CachedHash> known;
    if (hint) known = engine::CachedHash{hint->stamp, hint->blake3};
    // The source keeps the known hash only while the file's stamp is the hint's.
    return std::make_unique<engine::FileSource>(path, std::move(file),
                                                static_cast<uint64_t>(st.st_size), mtime,
                                                engine::stamp_of(st), kSentFileMode, true, known);
}

}  // namespace

Result<void> run_wire_session(const engine::Ticket& ticket, const WorkerJob& job,
                              const engine::SessionTarget& target,
                              const engine::XferOptions& options,
                              const std::optional<UploadHint>& hint,
                              engine::SessionReport& report) {
    // What is made or opened here before the session fails the same way on
    // every try.
    auto refused = [](Error e) { return fail(engine::mark_local_refusal(std::move(e))); };
    if (ticket.d == "download") {
        if (ticket.v >= 2) {
            // The safe name is always one plain component, so the folder
            // never needs resolving before use.
            const fs::path folder = fs::path(job.local) / safe_file_name(ticket.n);
            if (auto made = create_folder(folder); !made) return refused(std::move(made).error());
            std::optional<fs::path> held;
            if (job.hold) held = folder / kHeldFolder;
            auto received = engine::receive_session(
                target, {ticket.n}, engine::ExactFolderDestination{folder, held}, options, report);
            // An index this side cannot take comes again on every try: the
            // run ends at once, in the refusal's own words.
            if (!received) {
                if (const auto* index = received.error().find_detail<engine::RefusedTreeIndex>())
                    return refused(Error(index->why));
            }
            return received;
        }
        if (auto made = create_folder(job.local); !made) return refused(std::move(made).error());
        const std::string name = single_file_name(ticket.n);
        return engine::receive_session(target, {ticket.n},
                                       engine::NamedDestination{job.local, name}, options, report);
    }
    if (ticket.v >= 2) {
        if (job.items.empty()) return refused(Error("nothing was chosen to send"));
        const std::vector<fs::path> items(job.items.begin(), job.items.end());
        const std::set<std::string> skip(job.skip.begin(), job.skip.end());
        auto list = engine::build_tree_index(items, engine::tree_root_name(items), skip);
        if (!list) return refused(std::move(list).error());
        engine::TreeSource tree(std::make_shared<const engine::SendList>(std::move(*list)), true);
        RenamedSource named(tree, ticket.n);
        return engine::send_session(target, named, options, report);
    }
    auto source = open_upload_file(job, hint);
    if (!source) return refused(std::move(source).error());
    RenamedSource named(**source, ticket.n);
    return engine::send_session(target, named, options, report);
}

}  // namespace vantoro::desktop
