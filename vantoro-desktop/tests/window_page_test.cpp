// The page's web view in this process under an X server of its own, with a
// small test page: the bridge's answers and events, the content policy, the
// refusal of everything but the page, files dropped on it from another
// window, and the window's close check.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "jobs_fixture.hpp"
#include "support/gtk_display.hpp"
#include "vantoro/desktop/app/commands.hpp"
#include "vantoro/desktop/app/drops.hpp"
#include "vantoro/desktop/app/gtk_shell.hpp"
#include "vantoro/desktop/app/state_delivery.hpp"
#include "vantoro/desktop/app/window_app.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/util/json_value.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::desktop {
namespace {

using namespace std::chrono_literals;

// Both last for the whole suite: the tests share one GTK connection, while SetUp gives each of
// them its own folder, page and window.
testing::GtkDisplay* display = nullptr;
std::filesystem::path* display_folder = nullptr;

// The result has its quotes and escapes, the same form run() gives back for a string, so the two
// can be compared directly.
std::string json_text(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// Runs the main loop until `done` holds; false after the deadline.
template <typename F>
bool spin_until(F done, std::chrono::milliseconds limit = 60s) {
    // The condition is tested before the clock, so one that already holds succeeds without a turn
    // of the loop. A condition that calls run() spins the loop itself, so a single test of it can
    // last past this limit; the clock is only looked at between tests.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // FALSE keeps the iteration from blocking when no event is due; otherwise a quiet loop
        // could sleep past the deadline.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct PageTest : ::testing::Test {
    static void SetUpTestSuite() {
        display_folder = new std::filesystem::path(testing::scratch_folder());
        display = new testing::GtkDisplay(*display_folder);
        ASSERT_TRUE(display->ready()) << display->problem();
    }
    static void TearDownTestSuite() {
        // The display goes first: its bus daemon keeps a socket in the folder and has to be
        // stopped before the folder is removed.
        delete display;
        display = nullptr;
        std::filesystem::remove_all(*display_folder);
        delete display_folder;
        display_folder = nullptr;
    }

    // The order of these members matters: the delivery is built on the shell, and the state takes
    // its folder and the delivery's publisher, so each must be declared after what it uses.
    std::filesystem::path folder = testing::scratch_folder();
    GtkShell shell{nullptr, 2};
    std::shared_ptr<StateDelivery> delivery = std::make_shared<StateDelivery>(shell);
    std::shared_ptr<AppState> state =
        load_state(Store{}, "/bin/true", folder, delivery->publisher());
    std::unique_ptr<PageView> page;
    GtkWidget* window = nullptr;
    bool destroyed = false;

    void SetUp() override {
        PageViewOptions options;
        options.resources = "/io/vantoro/desktop/test-page";
        options.data_dir = folder / "data";
        // Three commands belong to the test: echo answers at once, fail rejects and later answers
        // from another thread. Every other name goes on to the real command table with this test's
        // shell and state.
        options.on_call = [this](std::string_view name, std::string_view args, Reply& reply) {
            if (name == "echo") {
                reply.value(std::string(args));
            } else if (name == "fail") {
                // The markup and quotes are there to show that the text reaches the page's script
                // unchanged.
                reply.error("No <b>such</b> \"thing\"");
            } else if (name == "later") {
                // The reply is moved to memory the thread holds, because the answer can come after
                // this handler has returned. The detached thread touches nothing of the fixture,
                // so it may also outlast the test.
                std::thread([r = std::make_shared<Reply>(std::move(reply))] {
                    r->value("\"from a task\"");
                }).detach();
            } else {
                return dispatch_command(shell, state, name, args, reply);
            }
            return true;
        };
        options.on_drag = [this](std::string_view type,
                                 const std::vector<std::filesystem::path>& paths) {
            return drop_event_payload(state.get(), type, paths);
        };
        page = std::make_unique<PageView>(std::move(options));
        // The shell holds a plain pointer to the page. TearDown clears it before the page is
        // destroyed, so it never points at a page that is gone.
        shell.set_page(page.get());
        window =
            make_main_window(nullptr, *page, [this] { return refuse_close(state.get(), shell); });
        // A test may close the window itself, after which the window pointer must not be used.
        // This flag tells TearDown whether there is still a window to destroy.
        g_signal_connect(window, "destroy",
                         G_CALLBACK(+[](GtkWidget*, gpointer p) { *static_cast<bool*>(p) = true; }),
                         &destroyed);
        page->load("index.html");
        gtk_widget_show_all(window);
        // Two waits are needed. Until the page's script has set window.ready, awaiting it would
        // finish at once with undefined. A call made too early gives text other than "true", so
        // polling simply goes on; only then is the value itself awaited.
        ASSERT_TRUE(
            spin_until([&] { return run("return window.ready !== undefined;") == "true"; }));
        ASSERT_EQ(run("return await window.ready;"), "true");
    }
    void TearDown() override {
        if (!destroyed) gtk_widget_destroy(window);
        shell.set_page(nullptr);
        page.reset();
        // Work still queued on the main context gets up to two seconds to run out before the
        // folder is removed.
        spin_until([] { return !g_main_context_pending(nullptr); }, 2s);
        std::filesystem::remove_all(folder);
    }

    // Runs an async function body in the page and answers its result as JSON.
    // The answer may come after the wait gave up: it lands in memory of its
    // own, never in a frame that has returned.
    std::string run(const std::string& body) {
        struct Out {
            bool done = false;
            std::string text;
        };
        auto out = std::make_shared<Out>();
        // The body becomes an async function, so it can use await and return. Its result passes
        // through JSON.stringify, so a returned string comes back with its quotes: return 'a'
        // gives "a" in quotes, while a number gives bare digits.
        webkit_web_view_call_async_javascript_function(
            page->view(), ("return JSON.stringify(await (async () => {" + body + "})());").c_str(),
            -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer p) {
                // The callback takes back the heap copy of the shared pointer made for it below,
                // so that copy is freed on success and on error alike.
                std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(p));
                Out& o = **held;
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(view), result, &error);
                // No value means the call failed, for example because the script threw. The
                // "error: " text is not valid JSON, so it cannot be mistaken for a result a test
                // expects.
                if (v) {
                    gchar* s = jsc_value_to_string(v);
                    o.text = s ? s : "";
                    g_free(s);
                    g_object_unref(v);
                } else {
                    o.text = std::string("error: ") + (error ? error->message : "?");
                    if (error) g_error_free(error);
                }
                o.done = true;
            },
            new std::shared_ptr<Out>(out));
        // This is an EXPECT because an ASSERT cannot be used in a function that returns a value.
        // After a timeout the test goes on with whatever text is there, normally none.
        EXPECT_TRUE(spin_until([&] { return out->done; })) << body;
        return out->text;
    }
};

TEST_F(PageTest, CommandsAnswerWithTheirValueOrRejectWithTheText) {
    EXPECT_EQ(run("return await vantoro.invoke('echo', {a: [1, 'x'], b: null});"),
              R"({"a":[1,"x"],"b":null})");
    // The rejection is the plain text itself and not an Error object, which is why typeof is part
    // of the expected answer.
    EXPECT_EQ(run("try { await vantoro.invoke('fail', {}); return 'resolved'; }"
                  " catch (e) { return typeof e + ':' + e; }"),
              R"("string:No <b>such</b> \"thing\"")");
    EXPECT_EQ(run("return await vantoro.invoke('later', {});"), R"("from a task")");
    // Command names are matched by case: Snapshot is unknown although snapshot is answered further
    // down.
    EXPECT_EQ(run("try { await vantoro.invoke('Snapshot', {}); } catch (e) { return e; }"),
              json_text(unknown_command_text("Snapshot")));
    // The real table behind the bridge.
    EXPECT_EQ(run("try { await vantoro.invoke('pause', {job: 7.5}); } catch (e) { return "
                  "e.split(':')[0]; }"),
              R"("invalid args `job` for command `pause`")");
    EXPECT_EQ(run("return (await vantoro.invoke('snapshot', {})).jobs;"), "[]");
}

TEST_F(PageTest, EventsFromAnyThreadArriveAsDataNeverAsScript) {
    // The thread changes the state under its lock, gives the lock up at the end of the inner scope
    // and then pumps. It is joined at once, so the event is on its way before this thread starts
    // running the main loop.
    std::thread([this] {
        {
            auto lock = state->lock();
            lock->notice = "from a job thread";
        }
        pump_jobs(*state);
    }).join();
    ASSERT_TRUE(spin_until([&] { return run("return window.received.length;") != "0"; }));
    // The test page keeps each event as a pair of name and payload, so [0][0] is the first event's
    // name and [0][1] its data.
    EXPECT_EQ(run("return window.received[0][0] + ':' + window.received[0][1].notice;"),
              R"("state:from a job thread")");

    // Parsed as HTML, this would leave a trace: the failing image would set pwned to 1, or the
    // script would set it to 2.
    const std::string markup =
        "<img src=x onerror=\"window.pwned=1\"></p><script>window.pwned=2</script>";
    shell.emit("note", json_text(markup));
    ASSERT_TRUE(spin_until([&] { return run("return out.textContent;") != "\"\""; }));
    EXPECT_EQ(run("return out.textContent;"), json_text(markup));
    // No image element and no pwned value mean that the markup stayed text.
    EXPECT_EQ(run("return [document.images.length, window.pwned ?? null];"), "[0,null]");
}

TEST_F(PageTest, OnlyThePageItselfIsShown) {
    // Modules load from the page's origin; the policy blocks inline script.
    EXPECT_EQ(run("return [window.moduleLoaded, window.inlineRan ?? null];"),
              R"(["imported",null])");
    EXPECT_EQ(run("const r = await vantoro.invoke('snapshot', {}); return typeof r;"),
              R"("object")");
    // Navigating to a file (as a drop on the view would) or to another site,
    // and opening windows, are refused.
    webkit_web_view_load_uri(page->view(), "file:///etc/hostname");
    // Each script returns 0 at once and does not look at what became of its attempt; all the
    // attempts are judged together by the address check below.
    run("location.href = 'http://127.0.0.1:9/'; return 0;");
    run("window.open('https://example.com/'); return 0;");
    run("const a = document.createElement('a'); a.href = 'https://example.com/'; a.target = "
        "'_blank';"
        " document.body.append(a); a.click(); return 0;");
    auto stays = [&] {
        return std::string(webkit_web_view_get_uri(page->view())) == "vantoro-app://app/index.html";
    };
    // Nothing signals a refusal, so the test watches for the full 1.5 seconds and fails as soon as
    // the address differs from the page's own.
    EXPECT_FALSE(spin_until([&] { return !stays(); }, 1500ms));
    EXPECT_EQ(run("return typeof window.vantoro.invoke;"), R"("function")");
    // A path of the origin that is not one of the page's files is not found.
    page->load("missing.txt");
    // Both parts are needed: a view that is not loading could still be showing the old page, and
    // the new address may appear before its content is there.
    ASSERT_TRUE(spin_until([&] {
        return !webkit_web_view_is_loading(page->view()) &&
               std::string(webkit_web_view_get_uri(page->view())).ends_with("missing.txt");
    }));
    EXPECT_EQ(run("return document.body.textContent;"), R"("not found")");
}

TEST_F(PageTest, ACloseWhileTransfersWaitIsRefusedAndThePageAsked) {
    {
        auto lock = state->lock();
        lock->jobs.emplace_back(testing::make_job(1, JobState::Queued));
        lock->jobs.emplace_back(testing::make_job(2, JobState::Paused));
    }
    // The request is only queued here, and the close check runs once the main loop turns, so the
    // test waits for the page's event before looking at the window.
    gtk_window_close(GTK_WINDOW(window));
    ASSERT_TRUE(spin_until([&] { return run("return window.received.length;") != "0"; }));
    // One job is queued and one is paused, yet the page is told 1. The second close below goes
    // through with the paused job still there, so it is the queued one that counts.
    EXPECT_EQ(run("return window.received;"), R"([["confirm-quit",1]])");
    EXPECT_FALSE(destroyed);
    {
        auto lock = state->lock();
        lock->jobs[0].edit().state = JobState::Done;
    }
    gtk_window_close(GTK_WINDOW(window));
    EXPECT_TRUE(spin_until([&] { return destroyed; }));
}

// The toplevel file chooser that is showing, or null.
GtkWidget* shown_chooser() {
    GtkWidget* found = nullptr;
    // The list belongs to the caller but the windows in it do not, so only the list is freed.
    // Hidden choosers are skipped, because a dialog that was answered can exist a little longer.
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
            found = GTK_WIDGET(t->data);
    g_list_free(tops);
    return found;
}

std::string chooser_folder(GtkWidget* chooser) {
    // The chooser can have no current folder yet, which gives null. Empty text then matches no
    // real folder, and callers keep polling.
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    std::string text = folder ? folder : "";
    g_free(folder);
    return text;
}

TEST_F(PageTest, PickersAreModalToTheWindowNamedForTheirJobAndOpenWhereTheLastPickWas) {
    const std::filesystem::path file = folder / "picked" / "holiday.zip";
    std::filesystem::create_directories(file.parent_path());
    // The file has to exist, or the chooser would have nothing to select.
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    std::vector<std::vector<std::filesystem::path>> answers;
    // Each picker that ends adds one entry, an empty one when it was cancelled, so the number of
    // entries tells how many have finished.
    const auto remember = [&](std::vector<std::filesystem::path> paths) {
        answers.push_back(std::move(paths));
    };

    // The first picker opens at home; its file is accepted.
    shell.pick(PickKind::File, remember);
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = shown_chooser()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose the file to send");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(window));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
    EXPECT_TRUE(spin_until([&] { return chooser_folder(chooser) == g_get_home_dir(); }, 10s))
        << chooser_folder(chooser);
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), file.c_str());
    // Selecting takes effect only as the main loop runs. Accepting before the chooser reports the
    // file could answer without it.
    ASSERT_TRUE(spin_until(
        [&] {
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            const bool there = name && file == name;
            g_free(name);
            return there;
        },
        10s));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spin_until([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0], std::vector<std::filesystem::path>{file});

    // Each kind names its job and its accept button; all open where the last pick was.
    const struct {
        PickKind kind;
        const char* title;
        const char* accept;
    } kinds[] = {
        {PickKind::Folder, "Choose where to save", "_Save here"},
        {PickKind::Files, "Choose files to send", "_Add"},
        {PickKind::Folders, "Choose folders to send", "_Add"},
        {PickKind::Certificate, "Choose a certificate to trust", "_Add"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.title);
        shell.pick(k.kind, remember);
        ASSERT_TRUE(spin_until([&] { return (chooser = shown_chooser()) != nullptr; }));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), k.title);
        GtkWidget* accept =
            gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        ASSERT_TRUE(accept);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(accept)), k.accept);
        // The folder is read again until it matches, since the chooser reaches it only after it is
        // shown. Every round expects the parent of holiday.zip, which also proves that the
        // cancelled rounds before it changed nothing.
        EXPECT_TRUE(spin_until([&] { return chooser_folder(chooser) == file.parent_path(); }, 10s))
            << chooser_folder(chooser);
        // Cancelling picks nothing and keeps where the last pick was.
        const size_t before = answers.size();
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(spin_until([&] { return answers.size() == before + 1; }));
        EXPECT_TRUE(answers.back().empty());
        // The next round looks for any visible chooser, so this one must be gone first or it would
        // be taken for the new one.
        ASSERT_TRUE(spin_until([&] { return shown_chooser() == nullptr; }));
    }
}

// Moves the pointer of the X server with xdotool (`steps` is its command
// chain) while the main loop runs, as a user's hand would; false when it failed.
bool pointer(const std::string& steps) {
    gchar* argv_text = g_strdup_printf("xdotool %s", steps.c_str());
    gchar** argv = nullptr;
    // The text is split into words by shell quoting rules, but no shell is started.
    const bool parsed = g_shell_parse_argv(argv_text, nullptr, &argv, nullptr);
    g_free(argv_text);
    if (!parsed) return false;
    GPid pid = 0;
    // The program runs beside the main loop because a drag only moves on while GTK handles its
    // events; waiting for it here would stall both. The child must be left unreaped for the watch
    // below to collect its status.
    const bool spawned = g_spawn_async(nullptr, argv, nullptr,
                                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                       nullptr, nullptr, &pid, nullptr);
    g_strfreev(argv);
    if (!spawned) return false;
    struct Exit {
        bool done = false;
        int status = -1;
    };
    // The result is shared with the watch, as in run(): after a timeout the watch may still fire,
    // and it then writes to memory of its own.
    auto exit = std::make_shared<Exit>();
    g_child_watch_add(
        pid,
        +[](GPid child, gint status, gpointer p) {
            std::unique_ptr<std::shared_ptr<Exit>> held(static_cast<std::shared_ptr<Exit>*>(p));
            (*held)->status = status;
            (*held)->done = true;
            g_spawn_close_pid(child);
        },
        new std::shared_ptr<Exit>(exit));
    if (!spin_until([&] { return exit->done; })) {
        ::kill(pid, SIGKILL);
        return false;
    }
    // Only an exit status of 0 counts as success; another status or an end by signal gives false.
    return g_spawn_check_wait_status(exit->status, nullptr);
}

TEST_F(PageTest, FilesDraggedFromAnotherWindowReachThePageAsPathsAndTheViewStays) {
    // Files offered by a window of this process, as a file manager offers
    // them: their addresses as a URI list.
    const std::vector<std::string> files = {(folder / "report 1.pdf").string(),
                                            (folder / "photos").string()};
    testing::put_file(files[0], "x");
    std::filesystem::create_directories(files[1]);
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* handle = gtk_event_box_new();
    gtk_widget_set_size_request(handle, 160, 160);
    gtk_container_add(GTK_CONTAINER(source), handle);
    // The view is offered nothing but a URI list, so the paths the page receives must have been
    // worked out from addresses.
    GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(handle, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(handle, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                    guint, gpointer p) {
                         // The array ends with a null as GTK requires, and the addresses can be
                         // freed right away because the selection keeps its own copy. The space in
                         // "report 1.pdf" travels as %20 and has to be decoded again on the way to
                         // the page.
                         std::vector<gchar*> uris;
                         for (const auto& f : *static_cast<const std::vector<std::string>*>(p))
                             uris.push_back(g_filename_to_uri(f.c_str(), nullptr, nullptr));
                         uris.push_back(nullptr);
                         gtk_selection_data_set_uris(data, uris.data());
                         for (gchar* u : uris) g_free(u);
                     }),
                     const_cast<std::vector<std::string>*>(&files));
    // The source starts 700 pixels to the right, so its 160 pixel handle fits the 1280 pixel
    // screen and is not covered by the page's window.
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_move(GTK_WINDOW(source), 700, 0);
    gtk_widget_show_all(source);
    // Both windows where they asked to be (there is no window manager).
    auto origin = [](GtkWidget* w) {
        // A window that is not on the screen yet answers -1, -1, which fails both tests in the
        // wait below.
        gint x = -1, y = -1;
        if (GdkWindow* g = gtk_widget_get_window(w); g && gdk_window_is_viewable(g))
            gdk_window_get_origin(g, &x, &y);
        return std::pair{x, y};
    };
    ASSERT_TRUE(spin_until(
        [&] { return origin(handle).first >= 700 && origin(page->widget()).first == 0; }));
    const auto [sx, sy] = origin(handle);
    // All stages of a drag arrive under the event name drop; the type in the payload tells enter,
    // over and drop apart.
    auto drops = [&] { return run("return window.received.filter((e) => e[0] === 'drop');"); };

    // Press on the files, carry them over the page and wait until the page
    // hears them coming; only then let go.
    const std::string at = std::to_string(sx + 80) + " " + std::to_string(sy + 80);
    // The press lands in the middle of the handle: with its origin at 700, 0 that is 780, 80. The
    // 20 pixel move with the button held is enough for GTK to start a drag. Two further points
    // inside the page then give it motion to report as over.
    ASSERT_TRUE(pointer("mousemove --sync " + at +
                        " mousedown 1 sleep 0.3 mousemove_relative --sync 20 20 "
                        "sleep 0.3 mousemove --sync 200 300 sleep 0.3 mousemove --sync 240 320"));
    ASSERT_TRUE(spin_until([&] { return drops().find("\"over\"") != std::string::npos; }))
        << drops();
    // Letting go is a call of its own, so it cannot happen before the page has reported the drag
    // over it.
    ASSERT_TRUE(pointer("mouseup 1"));
    ASSERT_TRUE(spin_until([&] { return drops().find("\"drop\"") != std::string::npos; }))
        << drops();

    // The page heard the drag come in and then the drop with the paths
    // themselves; no event carries paths before the drop.
    const std::string seen = drops();
    auto events = json::parse(seen);
    ASSERT_TRUE(events && events->is_array()) << seen;
    const auto& list = events->items();
    EXPECT_EQ(list.front().items()[1].find("type")->as_string(), "enter") << seen;
    // Writing i + 1 < size leaves out the last event, the drop itself, and does not wrap round as
    // size - 1 would for an empty list.
    for (size_t i = 0; i + 1 < list.size(); ++i)
        EXPECT_TRUE(list[i].items()[1].find("paths")->items().empty()) << seen;
    const auto& last = list.back().items()[1];
    EXPECT_EQ(last.find("type")->as_string(), "drop") << seen;
    std::vector<std::string> paths;
    for (const auto& p : last.find("paths")->items()) paths.push_back(p.as_string());
    // Names, decoding and order must all match: the PDF first, then the folder.
    EXPECT_EQ(paths, files);
    // The view stays on the page: a drop never opens the file.
    EXPECT_FALSE(spin_until(
        [&] {
            return std::string(webkit_web_view_get_uri(page->view())) !=
                   "vantoro-app://app/index.html";
        },
        1500ms));
    // The source is destroyed while files still exists, since its drag handler reads that list
    // through a plain pointer.
    gtk_widget_destroy(source);
}

}  // namespace
}  // namespace vantoro::desktop
