/*
 * Answers the POST endpoints by which a client learns what the receiving side holds: chunk lists,
 * seeding from an old copy, checksums, clashes and the placing of arrived files. The handler takes
 * one request through a chain of endpoint names, mixes the real state of the disk with answers a
 * test has scripted, and returns false for what it does not serve. Seeding takes several requests:
 * one with a chunk list does the copying, and later empty ones report on it. keep_before has to
 * run before files arrive, because placing compares against the inodes and links it stored. The
 * scripts, logs and caches share one mutex.
 */
#include "ticket_checks.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <ctime>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/blake3_file.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::testserver {

namespace fs = std::filesystem;

namespace {

// An empty body sets no content type either, as the 204 answer and the scripted bare statuses need
// it.
void answer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
}

// A null reader gives the same empty text as an empty body, so callers need no test of their own.
std::string read_all(const httplib::ContentReader* reader) {
    std::string body;
    if (reader == nullptr) return body;
    (*reader)([&](const char* d, size_t n) {
        body.append(d, n);
        return true;
    });
    return body;
}

// Uses stat and so follows symbolic links. A missing path and a folder both give nullopt.
std::optional<struct stat> regular(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st;
}

// Written in UTC, hence the fixed Z, and without the fraction: second 0 gives
// "1970-01-01T00:00:00Z".
std::string modified_text(const struct stat& st) {
    std::tm tm{};
    ::gmtime_r(&st.st_mtim.tv_sec, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// `target` steers where the file is cut, so two files can be compared by chunks only when both
// were cut with the same value. The callback returns true each time and so does not stop the work.
Result<engine::delta::ChunkList> chunk_file(const fs::path& path, uint32_t target) {
    auto file = VT_TRY(engine::platform::open_for_reading(path));
    auto cut = VT_TRY(engine::delta::chunk_and_hash(
        engine::delta::hand_over_file(std::move(file)), target, false, 0,
        [](engine::StepKind, uint64_t, uint64_t) { return true; }));
    return std::move(cut.list);
}

// The served file of a download ticket, the destination of an upload's.
std::optional<fs::path> delta_file(const ApiTicket& t) {
    if (t.upload) return upload_destination(t);
    // A download ticket for a folder has no single file to describe. It ends as nullopt, which the
    // manifest endpoint answers with 204.
    if (regular(t.path)) return t.path;
    return std::nullopt;
}

// "name (n).ext" beside `rel`, the first n whose name is free.
std::string free_name_beside(const fs::path& root, const std::string& rel) {
    const fs::path p(rel);
    const std::string stem = p.stem().string(), ext = p.extension().string();
    for (int n = 1;; ++n) {
        fs::path candidate = p.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
        std::error_code ec;
        if (!fs::exists(root / candidate, ec)) return candidate.generic_string();
    }
}

// The files that arrived over one that was there before, not named for
// replacing: each moves aside to a free name, and the old file comes back.
std::vector<std::pair<std::string, std::string>> place_aside(
    const ApiTicket& t, const TicketChecks::Before& before, const std::set<std::string>& replaced) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [rel, inode] : before.files) {
        if (replaced.contains(rel)) continue;
        struct stat st{};
        const fs::path now = t.path / rel;
        // The same inode means that nothing arrived over the file. The link in the kept folder
        // holds on to the old inode, so its number cannot be given to a new file in the meantime.
        if (::lstat(now.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_ino) == inode) continue;
        const std::string aside = free_name_beside(t.path, rel);
        std::error_code ec;
        // The new file has to leave before the old one returns to its name. In the other order the
        // rename would overwrite the arrival.
        fs::rename(now, t.path / aside, ec);
        if (ec) continue;
        fs::rename(before.kept / rel, now, ec);
        out.emplace_back(rel, aside);
    }
    std::error_code ec;
    // For files that stayed in place this removes just a second name. For those the client
    // replaced, the old content loses the link kept here.
    fs::remove_all(before.kept, ec);
    return out;
}

}  // namespace

fs::path upload_destination(const ApiTicket& ticket) {
    return ticket.path / ticket.name;
}

void TicketChecks::keep_before(const ApiTicket& t) {
    if (!t.upload || !t.place_beside) return;
    Before b;
    // Lies beside the upload folder and not in it, so "/data/in" gets "/data/.in.before" and
    // listings of the folder do not show it. Hard links and renames also need both places on one
    // file system.
    b.kept = t.path.parent_path() / ("." + t.path.filename().string() + ".before");
    std::vector<std::string> names;
    engine::list_folder_recursive(t.path, "", names);
    engine::sort_names(names);
    for (const auto& rel : names) {
        struct stat st{};
        // lstat does not follow links, so symbolic links are skipped here like folders.
        if (::lstat((t.path / rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::error_code ec;
        fs::create_directories((b.kept / rel).parent_path(), ec);
        // A hard link needs no copy and keeps the old content when a rename puts another file on
        // the name. Where linking fails the file is not noted, since it could not be brought back.
        fs::create_hard_link(t.path / rel, b.kept / rel, ec);
        if (!ec) b.files.emplace_back(rel, static_cast<uint64_t>(st.st_ino));
    }
    std::lock_guard lock(mutex);
    before[t.secret] = std::move(b);
}

// Returns true once `res` holds an answer and false to leave the request to the caller. Requests
// that are not POST are turned away before the body is read.
bool TicketChecks::handle(const ApiTicket& t, const std::string& endpoint,
                          const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader* reader) {
    if (req.method != "POST") return false;
    auto log = [&](const std::string& body) {
        std::lock_guard lock(mutex);
        logged[t.secret][endpoint].push_back(body);
    };

    if (endpoint == "manifest") {
        (void)read_all(reader);
        // One script is taken per request. With an empty queue the answer comes from the file on
        // disk.
        std::optional<ManifestScript> script;
        {
            std::lock_guard lock(mutex);
            if (!manifest_scripts.empty()) {
                script = manifest_scripts.front();
                manifest_scripts.pop_front();
            }
        }
        if (script && script->status == 202) {
            answer(res, 202,
                   R"({"checking":{"done":)" + std::to_string(script->done) + R"(,"total":100}})");
            return true;
        }
        // A script with status 200 passes this test. It gets the real chunk list below, but with a
        // word in place of the time in its header.
        if (script && script->status != 200) {
            answer(res, script->status, "");
            return true;
        }
        auto path = delta_file(t);
        auto st = path ? regular(*path) : std::nullopt;
        if (!st) {
            answer(res, 204, "");
            return true;
        }
        const auto size = static_cast<uint64_t>(st->st_size);
        // Nanoseconds tell apart two changes within one second, which the whole seconds sent in
        // the header would not.
        const int64_t mtime_ns = st->st_mtim.tv_sec * 1'000'000'000 + st->st_mtim.tv_nsec;
        std::optional<engine::delta::ChunkList> list;
        {
            std::lock_guard lock(mutex);
            auto it = lists.find(*path);
            // A cached list holds only while size and time are the same. Otherwise the file is cut
            // again and the entry overwritten.
            if (it != lists.end() && it->second.size == size && it->second.mtime_ns == mtime_ns)
                list = it->second.list;
        }
        if (!list) {
            // Runs without the lock because it reads the full file. Two requests at the same
            // moment may both do the work, and the later one stores its list.
            auto cut = chunk_file(*path, engine::delta::chunk_target_for(size));
            if (!cut) {
                answer(res, 500, R"({"error":{"code":"cannot_read"}})");
                return true;
            }
            list = std::move(*cut);
            std::lock_guard lock(mutex);
            lists[*path] = CachedList{size, mtime_ns, *list};
        }
        const auto bytes = engine::delta::write_chunk_list(*list);
        res.status = 200;
        // The listing's "modified": whole seconds.
        res.set_header("x-vantoro-mtime",
                       script ? std::string("soon") : std::to_string(st->st_mtim.tv_sec));
        res.set_content(std::string(bytes.begin(), bytes.end()), "application/octet-stream");
        return true;
    }

    if (endpoint == "seed" && t.upload) {
        const std::string body = read_all(reader);
        std::lock_guard lock(mutex);
        if (seed_stuck) {
            answer(res, 200, R"({"reused":null,"step":"server","checking":{"done":0,"total":0}})");
            return true;
        }
        // A body starts a new seed, and an empty one asks how the running seed is getting on.
        if (!body.empty()) {
            auto list = engine::delta::read_chunk_list(
                std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
            if (!list) {
                answer(res, 400, R"({"error":{"code":"bad_list"}})");
                return true;
            }
            const fs::path target = upload_destination(t);
            if (!regular(target)) {
                answer(res, 404, R"({"error":{"code":"no_file"}})");
                return true;
            }
            // Cuts the old file with the value from the client's list, because equal content gives
            // equal chunks only when both sides are cut alike.
            auto old = chunk_file(target, list->target);
            auto part = engine::part_file_path(target);
            const int64_t mtime = std::atoll(req.get_param_value("mtime").c_str());
            if (!old || !part) {
                answer(res, 500, R"({"error":{"code":"cannot_read"}})");
                return true;
            }
            // The runs go into the part file the uploads resume from.
            auto runs = engine::delta::match_chunks(list->entries, old->entries);
            auto from = engine::platform::open_for_reading(target);
            // Does not ask to keep earlier bytes, since the record written below names just the
            // ranges copied here.
            auto to = engine::open_part_file(*part, false);
            if (!from || !to || !to->file.set_len(list->size)) {
                answer(res, 500, R"({"error":{"code":"cannot_write"}})");
                return true;
            }
            engine::RangeList ranges;
            uint64_t reused = 0;
            std::vector<uint8_t> buf(4u << 20);
            for (const auto& r : runs) {
                // A run may be longer than the 4 MiB buffer: 10 MiB is copied as 4, 4 and 2.
                // `from` is the place in the old file and `at` the place in the new one.
                for (uint64_t done = 0; done < r.len;) {
                    auto piece = std::span(buf).first(std::min<uint64_t>(buf.size(), r.len - done));
                    if (!from->read_exact_at(r.from + done, piece) ||
                        !to->file.write_all_at(r.at + done, piece)) {
                        answer(res, 500, R"({"error":{"code":"cannot_write"}})");
                        return true;
                    }
                    done += piece.size();
                }
                ranges = engine::add_range(ranges, r.at, r.at + r.len);
                reused += r.len;
            }
            // The name has to match the one the upload route looks for, or create_upload would not
            // find the record.
            fs::path resume = *part;
            resume += ".resume";
            const std::string record =
                engine::resume_state_to_json(engine::ResumeState{1, list->size, mtime, ranges});
            // Data first, then the record, so that the record does not name bytes that are not yet
            // on the disk.
            if (!to->file.sync_data() || !engine::write_file_atomically(resume, as_bytes(record))) {
                answer(res, 500, R"({"error":{"code":"cannot_write"}})");
                return true;
            }
            // create_upload looks this up by target and uses it to read the record when the
            // client's own time does not fit.
            seeded_mtime[target] = mtime;
            seeds[t.secret] = Seed{reused, 0};
            // The copying is already finished here. The answer still reports a first step, and the
            // next two empty requests bring the later ones.
            answer(res, 200, R"({"reused":null,"step":"server","checking":{"done":1,"total":2}})");
            return true;
        }
        auto it = seeds.find(t.secret);
        if (it == seeds.end()) {
            answer(res, 400, R"({"error":{"code":"no_seed"}})");
            return true;
        }
        Seed& seed = it->second;
        const std::string n = std::to_string(seed.reused);
        // The first empty request makes the stage 1 and reports the copy step. The second gives
        // the final number and drops the entry, so a third is told there is no seed.
        if (++seed.stage == 1) {
            answer(res, 200,
                   R"({"step":"copy","checking":{"done":)" + n + R"(,"total":)" + n + "}}");
        } else {
            answer(res, 200, R"({"reused":)" + n + "}");
            seeds.erase(it);
        }
        return true;
    }

    if (endpoint == "file") {
        const std::string body = read_all(reader);
        log(body);
        auto doc = json::parse(body);
        const json::Value* sum = doc && doc->is_object() ? doc->find("checksum") : nullptr;
        // A body that brings a checksum wants none back, which saves reading the file. A body that
        // is not valid JSON counts as a request for one.
        const bool wanted = sum == nullptr;
        // An upload's destination, or the file a download serves.
        const fs::path target = t.upload ? upload_destination(t) : t.path;
        auto st = regular(target);
        if (!st) {
            answer(res, 200, R"({"file":null})");
            return true;
        }
        json::Writer w;
        w.begin_object().key("file").begin_object();
        w.key("bytes")
            .put(static_cast<uint64_t>(st->st_size))
            .key("modifiedAt")
            .put(modified_text(*st));
        // A unique_lock, because the last branch gives it up before hashing so that other requests
        // need not wait for a large file.
        std::unique_lock lock(mutex);
        if (wanted && file_checking > 0) {
            // Lowered before it is reported, so a setting of 3 gives "done" as 2, 1 and 0 of 10,
            // and the fourth request gets past this branch.
            --file_checking;
            w.key("checking")
                .begin_object()
                .key("done")
                .put(file_checking)
                .key("total")
                .put(10)
                .end_object();
        } else if (wanted && file_unavailable) {
            w.key("checksumUnavailable").put(*file_unavailable);
        } else if (wanted) {
            lock.unlock();
            w.key("checksum").put(receive::blake3_file_hex(target).value_or(""));
        }
        w.end_object().end_object();
        answer(res, 200, w.take());
        return true;
    }

    if (endpoint == "clashes" && t.upload) {
        const std::string body = read_all(reader);
        log(body);
        auto doc = json::parse(body);
        const json::Value* files = doc && doc->is_object() ? doc->find("files") : nullptr;
        if (!files || !files->is_array()) {
            answer(res, 400, R"({"error":{"code":"bad_body"}})");
            return true;
        }
        const bool wanted = doc->find("checksum") == nullptr;
        ClashScript script;
        std::optional<uint64_t> checking_share;  // of each file's size, in hundredths
        std::optional<uint64_t> arriving_done;
        {
            std::lock_guard lock(mutex);
            // Copied before the counters change. The loop below reads the copy, so hashing files
            // does not keep the mutex held.
            script = clash_script;
            if (wanted && clash_script.checking > 0) {
                --clash_script.checking;
                ++checking_answers;
                // Successive answers report 20, 40, 60, 80 and then 99 percent. The limit keeps a
                // check that is still running from looking finished.
                checking_share = std::min<uint64_t>(99, checking_answers * 20);
            } else if (clash_script.arriving > 0) {
                --clash_script.arriving;
                // The counter goes up after its use, so the first answer shows the starting value:
                // 100 with a step of 50 gives 100, 150, 200.
                arriving_done =
                    clash_script.arriving_done + clash_script.arriving_step * arriving_answers++;
            }
        }
        json::Writer w;
        w.begin_object().key("clashes").begin_array();
        for (const auto& f : files->items()) {
            const json::Value* p = f.is_object() ? f.find("path") : nullptr;
            // An entry without a usable path is passed over, and the others are still answered.
            if (!p || !p->is_string()) continue;
            const std::string& rel = p->as_string();
            // Plain names only, so the question stays inside the upload area.
            if (rel.empty() || rel.find("..") != std::string::npos || rel.front() == '/') continue;
            if (script.hidden.contains(rel)) continue;
            const fs::path there = t.path / rel;
            struct stat st{};
            // Nothing at that path means no clash, so the entry is missing from the answer.
            if (::lstat(there.c_str(), &st) != 0) continue;
            // A symbolic link gets its path alone, because lstat reports it as neither a folder
            // nor a regular file.
            w.begin_object().key("path").put(rel);
            if (S_ISDIR(st.st_mode)) {
                w.key("folder").put(true);
            } else if (S_ISREG(st.st_mode)) {
                const auto size = static_cast<uint64_t>(st.st_size);
                w.key("bytes").put(size).key("modifiedAt").put(modified_text(st));
                auto word = script.unavailable.find(rel);
                if (checking_share) {
                    // The share is applied to the file's own size: 1000 bytes at 40 percent gives
                    // 400 of 1000.
                    w.key("checking")
                        .begin_object()
                        .key("done")
                        .put(size * *checking_share / 100)
                        .key("total")
                        .put(size)
                        .end_object();
                } else if (wanted && word != script.unavailable.end()) {
                    w.key("checksumUnavailable").put(word->second);
                } else if (wanted) {
                    w.key("checksum").put(receive::blake3_file_hex(there).value_or(""));
                }
                if (arriving_done) {
                    w.key("arriving")
                        .begin_object()
                        .key("done")
                        .put(*arriving_done)
                        .key("total")
                        .put(script.arriving_total)
                        .end_object();
                }
            }
            w.end_object();
        }
        w.end_array().end_object();
        std::string out = w.take();
        // The extra entries go in as written, after the real ones.
        out.resize(out.size() - 2);
        // The closing "]}" has just been cut off, so a bracket at the end means an empty list, and
        // the first extra entry goes in without a comma.
        bool first = out.back() == '[';
        for (const auto& raw : script.extra) {
            if (!first) out += ',';
            out += raw;
            first = false;
        }
        out += "]}";
        answer(res, 200, out);
        return true;
    }

    if (endpoint == "replace") {
        const std::string body = read_all(reader);
        log(body);
        auto doc = json::parse(body);
        const json::Value* paths = doc && doc->is_object() ? doc->find("paths") : nullptr;
        if (!paths || !paths->is_array()) {
            answer(res, 400, R"({"error":{"code":"bad_body"}})");
            return true;
        }
        std::lock_guard lock(mutex);
        // The paths are checked in a pass of their own, so one refused path leaves the set of
        // replaced files unchanged.
        for (const auto& p : paths->items()) {
            if (p.is_string() && refused_replacements.count(p.as_string())) {
                answer(res, 409, R"({"error":{"code":"in_use","message":"That file is in use."}})");
                return true;
            }
        }
        // place_aside leaves the paths in this set alone, so for them the arrived file keeps the
        // name. The set belongs to the ticket's secret and grows with further requests.
        for (const auto& p : paths->items())
            if (p.is_string()) replaced[t.secret].insert(p.as_string());
        answer(res, 200, R"({"replacing":)" + std::to_string(paths->items().size()) + "}");
        return true;
    }

    if (endpoint == "placed") {
        log(read_all(reader));
        std::lock_guard lock(mutex);
        if (placing > 0) {
            --placing;
            answer(res, 200, R"({"placing":true})");
            return true;
        }
        // A copy, so the scripted pairs are there again for later requests, and the real ones are
        // added to this answer alone.
        auto saved = renamed;
        auto it = before.find(t.secret);
        if (it != before.end()) {
            for (auto& r : place_aside(t, it->second, replaced[t.secret]))
                saved.push_back(std::move(r));
            // Files are moved aside once per ticket. Without the erase, a second request would go
            // through the list again after the kept folder is gone.
            before.erase(it);
        }
        json::Writer w;
        w.begin_object().key("placing").put(false).key("renamed").begin_array();
        for (const auto& [path, as] : saved)
            w.begin_object().key("path").put(path).key("savedAs").put(as).end_object();
        w.end_array().end_object();
        answer(res, 200, w.take());
        return true;
    }

    if (endpoint == "outcome") {
        // The body is just kept for a test to read back, and the answer does not depend on it.
        log(read_all(reader));
        answer(res, 200, "{}");
        return true;
    }
    return false;
}

}  // namespace vantoro::testserver
