// The job list at scale: 10,000 jobs (100 folder sends with 500 planned
// files, 8 of them running, the rest finished one-file jobs) loaded, saved
// durably and published, against nlohmann's parse and dump(2) of the same
// content timed in the same run.
//
//   vantoro-bench-joblist [folder]   (default: a folder under the build tree)
//
// The start-up load is timed as the program meets it, in a fresh process:
// each run starts this program again with --load-once (ours, then
// nlohmann's parse of the same bytes, in turn).

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/store/settings_folder.hpp"

using namespace vantoro;
using namespace vantoro::desktop;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

template <typename F>
double best_ms(int runs, F&& f) {
    double best = 1e100;
    for (int i = 0; i < runs; ++i) {
        auto start = Steady::now();
        f();
        best = std::min(best, ms_since(start));
    }
    return best;
}

size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// Resident bytes; cheap enough to sample while loading (mallinfo2 would take
// the allocator's lock and slow the load it watches).
size_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4096;
}

std::vector<Job> generate() {
    std::vector<Job> jobs;
    jobs.reserve(10'000);
    for (uint64_t id = 1; id <= 10'000; ++id) {
        Job j;
        j.id = id;
        j.ticket.host = "files" + std::to_string(id % 7) + ".example.com";
        j.ticket.web_port = 8443;
        j.started_at = 1'700'000'000 + id;
        j.finished_at = j.started_at + 60;
        j.again = "https://" + j.ticket.host + "/get/" + std::to_string(id);
        if (id <= 100) {
            j.ticket.direction = "upload";
            j.ticket.folder = true;
            j.ticket.remote_path = "inbox/photos-" + std::to_string(id);
            j.ticket.file_name = "photos-" + std::to_string(id);
            j.local = "/home/user/Pictures";
            j.items = {"/home/user/Pictures/photos-" + std::to_string(id)};
            std::vector<PlannedFile> files;
            for (int f = 0; f < 500; ++f)
                files.push_back({"photos-" + std::to_string(id) + "/2024/IMG_" +
                                     std::to_string(10000 + f) + ".jpg",
                                 3'000'000 + static_cast<uint64_t>(f)});
            j.files = std::move(files);
            j.file_count = 1200;
            j.ticket.size = 3'600'000'000;
            j.lead_bytes = 90'000;
            j.state = id <= 8 ? JobState::Running : JobState::Done;
            if (id <= 8) j.ticket_text = "ticket-text-" + std::to_string(id);
        } else {
            j.ticket.direction = "download";
            j.ticket.remote_path = "reports/2024/report-" + std::to_string(id) + ".pdf";
            j.ticket.file_name = "report-" + std::to_string(id) + ".pdf";
            j.ticket.size = 1'000'000 + id;
            j.local = "/home/user/Downloads";
            j.state = JobState::Done;
            j.done = j.ticket.size;
            j.verified = true;
            j.message = "Copied and checked.";
        }
        j.moved_secs = 12.5;
        j.moved_bytes = j.ticket.size;
        j.carried_bps = 800'000'000;
        jobs.push_back(std::move(j));
    }
    return jobs;
}

// One start-up load in this fresh process, printed as "ms kept-bytes
// peak-bytes"; or nlohmann's parse of the same bytes, printed as "ms".
int load_once(const fs::path& folder, std::string_view which) {
    if (which == "nlohmann") {
        auto text = read_settings_file(folder, "transfers.json");
        if (!text) return 1;
        auto start = Steady::now();
        auto parsed = nlohmann::json::parse(*text);
        std::printf("%.3f\n", ms_since(start));
        return parsed.is_array() ? 0 : 1;
    }
    size_t heap_before = heap_in_use();
    size_t base = resident_bytes();
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{0};
    // Peak while loading: the file text plus the parsed tree plus the jobs.
    std::thread watcher([&] {
        while (!done) {
            size_t now = resident_bytes();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto start = Steady::now();
    auto state = load_state(Store{folder, nullptr}, "/bin/true", "/dl", {});
    double ms = ms_since(start);
    done = true;
    watcher.join();
    size_t jobs = state->lock()->jobs.size();
    std::printf("%.3f %zu %zu\n", ms, heap_in_use() - heap_before,
                peak.load() > base ? peak.load() - base : 0);
    return jobs == 10'000 ? 0 : 1;
}

// Runs this program again for one --load-once measurement; its numbers.
std::vector<double> measure_in_child(const fs::path& folder, std::string_view which) {
    std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --load-once '" +
                          folder.string() + "' " + std::string(which);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) std::abort();
    std::vector<double> numbers;
    double n = 0;
    while (std::fscanf(pipe, "%lf", &n) == 1) numbers.push_back(n);
    if (::pclose(pipe) != 0 || numbers.empty()) std::abort();
    return numbers;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--load-once") return load_once(argv[2], argv[3]);
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "joblist-bench";
    fs::create_directories(folder);
    fs::remove(folder / "transfers.json");

    auto jobs = generate();
    auto text = write_jobs_json(jobs).value();
    std::printf("transfers.json: %zu jobs, %.1f MiB\n", jobs.size(), text.size() / 1048576.0);

    // Serialising and the durable save.
    // Ours and nlohmann's in turn, so a busy machine slows both alike.
    auto parsed = nlohmann::json::parse(text);
    std::string dumped;
    double ours_write = 1e100, theirs_dump = 1e100;
    for (int i = 0; i < 5; ++i) {
        ours_write =
            std::min(ours_write, best_ms(1, [&] { text = write_jobs_json(jobs).value(); }));
        theirs_dump = std::min(theirs_dump, best_ms(1, [&] { dumped = parsed.dump(2); }));
    }
    double save = best_ms(5, [&] {
        if (!replace_file(folder, "transfers.json", write_jobs_json(jobs).value(), true))
            std::abort();
    });
    std::printf("serialise: %.1f ms (nlohmann dump(2): %.1f ms, ratio %.2f)\n", ours_write,
                theirs_dump, ours_write / theirs_dump);
    std::printf("save with fsync (serialise, write, fsync, rename, fsync folder): %.1f ms\n", save);
    parsed = nullptr;
    dumped.clear();
    dumped.shrink_to_fit();
    jobs.clear();
    jobs.shrink_to_fit();

    // Loading: the whole start-up against nlohmann's parse of the same bytes,
    // each in a fresh process as at start-up, in turn.
    double load = 1e100, theirs_parse = 1e100;
    size_t kept = 0, peak_during = 0;
    for (int i = 0; i < 5; ++i) {
        theirs_parse = std::min(theirs_parse, measure_in_child(folder, "nlohmann").at(0));
        auto ours = measure_in_child(folder, "ours");
        if (ours.size() != 3) std::abort();
        load = std::min(load, ours[0]);
        kept = static_cast<size_t>(ours[1]);
        peak_during = std::max(peak_during, static_cast<size_t>(ours[2]));
    }
    std::printf(
        "start-up load (read, parse, records; fresh process): %.1f ms (nlohmann parse: "
        "%.1f ms, ratio %.2f)\n",
        load, theirs_parse, load / theirs_parse);
    std::printf(
        "memory: loaded state %.1f MiB (%.2fx the file), peak while loading about %.1f "
        "MiB resident over the start\n",
        kept / 1048576.0, double(kept) / text.size(), peak_during / 1048576.0);

    // The same load again in this process, just after a loaded list was
    // freed and the heap trimmed: not what start-up meets, shown for the
    // allocator's share.
    std::shared_ptr<AppState> state;
    double again = 1e100;
    for (int i = 0; i < 2; ++i) {
        state.reset();
        malloc_trim(0);
        again = std::min(again, best_ms(1, [&] {
                             state = load_state(Store{folder, nullptr}, "/bin/true", "/dl", {});
                         }));
    }
    std::printf("load again in this process after freeing a loaded list: %.1f ms\n", again);

    // Lock hold per applied progress line and per publish copy. A published
    // snapshot holds every job, so a line's change copies its job first.
    {
        auto lock = state->lock();
        for (auto& job : lock->jobs) {
            if (job->id <= 8) {
                Job& j = job.edit();
                j.state = JobState::Running;
                j.ticket_text = "t";
            }
        }
    }
    auto held_snapshot = publish_state(*state);
    std::vector<double> line_holds, copy_holds;
    for (int i = 0; i < 2000; ++i) {
        if (i % 50 == 0) held_snapshot = publish_state(*state);  // keep the records shared
        auto start = Steady::now();
        {
            auto lock = state->lock();
            Job& j = lock->find_job(1 + i % 8)->edit();
            j.done += 1000;
            j.rate_bps = 1e9;
            j.phase = "Sending";
        }
        line_holds.push_back(
            std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    }
    // The lock is held only while the shared records are taken (what
    // publish_state does under it); the rest of a publish runs after.
    std::vector<double> publish_whole;
    for (int i = 0; i < 50; ++i) {
        std::vector<std::shared_ptr<const Job>> taken;
        auto start = Steady::now();
        {
            auto lock = state->lock();
            taken.reserve(lock->jobs.size());
            for (const auto& job : lock->jobs) taken.push_back(job.share());
        }
        copy_holds.push_back(ms_since(start));
        start = Steady::now();
        auto snap = publish_state(*state);
        publish_whole.push_back(ms_since(start));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto p99 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() * 99 / 100];
    };
    std::printf("lock held per progress line: median %.1f us, p99 %.1f us\n", median(line_holds),
                p99(line_holds));
    std::printf("lock held per publish copy (10,000 jobs): median %.2f ms, p99 %.2f ms\n",
                median(copy_holds), p99(copy_holds));
    std::printf("whole publish copy with the published fields: median %.2f ms, p99 %.2f ms\n",
                median(publish_whole), p99(publish_whole));

    // Line to page: 8 running jobs each apply 5 lines a second and pump; the
    // publisher writes the snapshot text as the page's emitter would.
    std::mutex seen_mutex;
    std::vector<Steady::time_point> applied(9);
    std::vector<uint64_t> applied_done(9);
    std::vector<double> latencies;
    auto publisher_state =
        load_state(Store{folder, nullptr}, "/bin/true", "/dl", [&](Snapshot snap) {
            std::string out;
            out.reserve(128);
            (void)write_snapshot(snap, out);
            auto now = Steady::now();
            std::lock_guard guard(seen_mutex);
            for (const auto& pj : snap.jobs) {
                uint64_t id = pj.job->id;
                if (id <= 8 && applied_done[id] != 0 && pj.job->done >= applied_done[id]) {
                    latencies.push_back(
                        std::chrono::duration<double, std::milli>(now - applied[id]).count());
                    applied_done[id] = 0;
                }
            }
        });
    {
        auto lock = publisher_state->lock();
        for (auto& job : lock->jobs)
            if (job->id <= 8) job.edit().state = JobState::Running;
    }
    std::vector<std::thread> workers;
    auto until = Steady::now() + std::chrono::seconds(6);
    for (uint64_t id = 1; id <= 8; ++id)
        workers.emplace_back([&, id] {
            auto next = Steady::now() + std::chrono::milliseconds(25 * id);
            while (next < until) {
                std::this_thread::sleep_until(next);
                next += std::chrono::milliseconds(200);
                {
                    auto lock = publisher_state->lock();
                    Job& j = lock->find_job(id)->edit();
                    j.done += 1;
                    std::lock_guard guard(seen_mutex);
                    if (applied_done[id] == 0) {
                        applied[id] = Steady::now();
                        applied_done[id] = j.done;
                    }
                }
                pump_jobs(*publisher_state);
            }
        });
    for (auto& w : workers) w.join();
    std::printf(
        "line to publisher, 8 jobs at 5 lines/s (publisher writes the snapshot text): "
        "median %.1f ms, p99 %.1f ms over %zu lines\n",
        median(latencies), p99(latencies), latencies.size());
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("process peak resident: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
