/*
 * Runs one transfer in a child process and turns what it prints into the job's outcome. The job
 * goes in as JSON on the child's input, progress comes back on its error stream and is read on
 * this thread, and the outcome comes on its output, collected by a second thread. WorkerControl is
 * shared with the code that stops a run: child_lock guards the process, stop_lock the reason.
 * After apply_outcome, a portal send that ended done is closed on the server and its scan
 * followed.
 */
#include "vantoro/desktop/run/run_worker.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/jobs/version_check.hpp"
#include "vantoro/desktop/run/apply_outcome.hpp"
#include "vantoro/desktop/run/progress_lines.hpp"
#include "vantoro/desktop/run/stop.hpp"
#include "vantoro/desktop/run/worker_process.hpp"
#include "vantoro/receive/portal/closing.hpp"
#include "vantoro/receive/portal/restart.hpp"
#include "vantoro/receive/portal/scan_state.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/tls/pem.hpp"
#include "vantoro/util/platform/file.hpp"
#include "vantoro/util/thread.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {

namespace {

// A worker that ends before reading its job makes the write fail; that must
// not end this process, whatever its SIGPIPE setting: the signal is held back
// on this thread and taken away again.
void write_all(int fd, std::string_view bytes) {
    sigset_t pipe_signal, before;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write may take only part of the bytes, so the loop goes on with the rest. Any other
        // error gives up quietly; the run's outcome is read from the worker, not from here.
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    const timespec now{0, 0};
    // Takes away a SIGPIPE still pending before the old mask returns; unblocked with one pending,
    // the process could end. The zero timeout means no waiting when there is none.
    while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Outcome start_failure(std::string text) {
    Outcome o;
    o.error = std::move(text);
    return o;
}

// A missing receipt or message leaves the stored one as it was, so a failed step does not wipe
// what an earlier one recorded.
void set_receive_stage(AppState& state, uint64_t id, std::optional<receive::Receipt> receipt,
                       std::string stage, std::optional<std::string> message) {
    {
        auto lock = state.lock();
        if (JobRef* ref = lock->find_job(id)) {
            Job& job = ref->edit();
            if (job.receive) {
                job.receive->stage = std::move(stage);
                if (receipt) job.receive->receipt = std::move(receipt);
            }
            if (message) job.message = std::move(message);
        }
        lock.save_jobs();
    }
    pump_jobs(state);
}

// A receive-portal send that ended done closes the submission and follows
// the server's scan.
void finish_portal_send(AppState& state, uint64_t id) {
    std::string token, origin;
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(id);
        if (!ref || (*ref)->state != JobState::Done || !(*ref)->receive ||
            (*ref)->receive->upload_token.empty())
            return;
        Job& job = ref->edit();
        token = job.receive->upload_token.value();
        origin = job.receive->origin;
        // Saved before the request goes out: a process that ends while the
        // server has not answered must not come back as delivered.
        if (job.receive->stage != receive::stage::kFinishing) {
            job.receive->stage = std::string(receive::stage::kFinishing);
            lock.save_jobs();
        }
    }
    pump_jobs(state);
    auto client = client_for_server(origin);
    if (!client) {
        // The files are already sent, so the job stays done and carries a message that finishing
        // was not confirmed.
        set_receive_stage(state, id, std::nullopt, "done",
                          receive::finish_not_confirmed_text(client.error()));
        return;
    }
    auto receipt = receive::finish_submission(*client, token);
    if (!receipt) {
        set_receive_stage(state, id, std::nullopt, "done",
                          receive::finish_not_confirmed_text(receipt.error().to_string()));
        return;
    }
    if (receive::scan_state_is_final(receipt->scan_state)) {
        set_receive_stage(state, id, std::move(*receipt), "done", std::nullopt);
        return;
    }
    // Shown before polling, which may last. The receipt is copied here because poll_status takes
    // it over next.
    set_receive_stage(state, id, *receipt, "scanning", std::nullopt);
    auto last = receive::poll_status(*client, token, std::move(*receipt));
    set_receive_stage(state, id, std::move(last), "done", std::nullopt);
}

}  // namespace

Result<std::string> worker_path_text(const std::filesystem::path& path) {
    if (!valid_utf8(path.native())) return fail(std::string(kInvalidPathText));
    return path.native();
}

// Starts from the given settings and overwrites what belongs to the job. One path that is not
// valid UTF-8 fails the whole job rather than dropping that item.
Result<WorkerJob> worker_job_for(const Job& job, WorkerJob settings) {
    WorkerJob out = std::move(settings);
    out.ticket = job.ticket_text ? job.ticket_text->text() : "";
    out.local = VT_TRY(worker_path_text(job.local));
    std::vector<std::string> items;
    items.reserve(job.items.size());
    for (const auto& item : job.items) items.push_back(VT_TRY(worker_path_text(item)));
    out.items = std::move(items);
    out.carried_bps = job.carried_bps;
    out.pinned.reset();
    if (job.pinned)
        out.pinned = WorkerPin{VT_TRY(worker_path_text(job.pinned->beneath)), job.pinned->device,
                               job.pinned->inode};
    return out;
}

// The first line that reads as an outcome wins, and other lines are passed over. When no newline
// is left, nl is npos and substr takes the rest, so a last line without an ending is read too.
std::optional<Outcome> find_outcome(std::string_view output) {
    while (!output.empty()) {
        size_t nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto outcome = read_outcome(line)) return *outcome;
    }
    return std::nullopt;
}

std::optional<std::string> run_worker(AppState& state, uint64_t job_id,
                                      const std::shared_ptr<WorkerControl>& control,
                                      Result<WorkerJob> job) {
    auto started = WorkerProcess::start(state.exe_path, {"--transfer-worker"});
    if (!started) {
        apply_outcome(state, job_id, std::nullopt,
                      start_failure(std::string(kCannotStartProcess) + started.error().message()),
                      "");
        return std::nullopt;
    }
    auto child = std::move(*started);

    // The whole job is made before its first byte goes out; a job that cannot
    // be made leaves the input empty, which the worker reports.
    {
        // Kept to this block so that the input is closed at its end and the worker sees where the
        // job stops.
        const File in(child->take_stdin());
        if (job) {
            for (const auto& der : tls::added_certificates()) job->trusted += tls::write_pem(der);
            write_all(in.fd(), worker_job_to_json(*job));
        }
    }

    // The reader thread owns and closes the output; the error stream is
    // closed here also when reading the progress throws.
    const int out = child->take_stdout();
    File err(child->take_stderr());
    WorkerProcess* raw = child.get();
    {
        std::lock_guard lock(control->child_lock);
        control->child = std::move(child);
    }
    // The child is put into control before stop is read. A stop that came earlier found no child
    // and is carried out now; a later one finds it there. In the other order, a stop between the
    // two steps would be lost.
    std::optional<StopReason> early;
    {
        std::lock_guard lock(control->stop_lock);
        early = control->stop;
    }
    if (early) stop_worker(*control, *early);

    auto take_child = [&] {
        std::unique_ptr<WorkerChild> c;
        std::lock_guard lock(control->child_lock);
        c = std::move(control->child);
        return c;
    };

    // Both streams have to be drained at once: with the output left unread, a worker filling that
    // pipe would block while this thread waits on the error stream.
    auto reader = spawn_named("vantoro-reader", [out] { return read_fd_to_end(out); });
    if (!reader) {
        // Without a reader the outcome cannot be read: end the child first.
        auto c = take_child();
        if (c) {
            c->kill();
            raw->wait();
        }
        ::close(out);
        err.close();
        apply_outcome(state, job_id, std::nullopt,
                      start_failure(std::string(kCannotStartTransfer) + reader.error().message()),
                      "");
        return std::nullopt;
    }

    ProgressReader progress{state, job_id, {}, {}};
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(err.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        progress.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    // A last line without its newline is dropped, as it may be cut off.
    progress.pending_line.clear();
    err.close();

    // raw is valid only while the taken child is held. If fail_stopped_run took it first, that
    // side ends and reaps it, and raw must not be touched.
    if (auto c = take_child()) raw->wait();

    auto text = reader->join("reader thread failed");
    std::optional<Outcome> outcome;
    if (text && valid_utf8(*text)) outcome = find_outcome(*text);
    std::optional<std::string> checksum;
    if (outcome && outcome->ok && outcome->blake3) checksum = outcome->blake3;

    std::optional<StopReason> stop;
    {
        std::lock_guard lock(control->stop_lock);
        stop = control->stop;
    }
    apply_outcome(state, job_id, stop, outcome, progress.tail_text());
    // Must follow apply_outcome, since it goes on only for a job whose state is Done by now.
    finish_portal_send(state, job_id);
    return checksum;
}

}  // namespace vantoro::desktop
