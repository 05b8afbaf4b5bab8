// The page's web view in this process under an X server of its own, with a
// small test page: the bridge's answers and events, the content policy, the
// refusal of everything but the page, and the window's close check.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "jobs_fixture.hpp"
#include "support/xvfb.hpp"
#include "vantoro/desktop/app/commands.hpp"
#include "vantoro/desktop/app/gtk_shell.hpp"
#include "vantoro/desktop/app/state_delivery.hpp"
#include "vantoro/desktop/app/window_app.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::desktop {
namespace {

using namespace std::chrono_literals;

testing::Xvfb* x_server = nullptr;

std::string json_text(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// Runs the main loop until `done` holds; false after the deadline.
template <typename F>
bool spin_until(F done, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct PageTest : ::testing::Test {
    static void SetUpTestSuite() {
        x_server = new testing::Xvfb();
        ASSERT_FALSE(x_server->display().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", x_server->display().c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i) {
            ready = gtk_init_check(nullptr, nullptr);
            if (!ready) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(ready) << "no connection to " << x_server->display();
    }
    static void TearDownTestSuite() {
        delete x_server;
        x_server = nullptr;
    }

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
        options.on_call = [this](std::string_view name, std::string_view args, Reply& reply) {
            if (name == "echo") {
                reply.value(std::string(args));
            } else if (name == "fail") {
                reply.error("No <b>such</b> \"thing\"");
            } else if (name == "later") {
                std::thread([r = std::make_shared<Reply>(std::move(reply))] {
                    r->value("\"from a task\"");
                }).detach();
            } else {
                return dispatch_command(shell, state, name, args, reply);
            }
            return true;
        };
        page = std::make_unique<PageView>(std::move(options));
        shell.set_page(page.get());
        window = make_main_window(nullptr, *page, [this] { return refuse_close(state.get(), shell); });
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                             *static_cast<bool*>(p) = true;
                         }),
                         &destroyed);
        page->load("index.html");
        gtk_widget_show_all(window);
        ASSERT_TRUE(spin_until([&] { return run("return window.ready !== undefined;") == "true"; }));
        ASSERT_EQ(run("return await window.ready;"), "true");
    }
    void TearDown() override {
        if (!destroyed) gtk_widget_destroy(window);
        shell.set_page(nullptr);
        page.reset();
        spin_until([] { return !g_main_context_pending(nullptr); }, 2s);
        std::filesystem::remove_all(folder);
    }

    // Runs an async function body in the page and answers its result as JSON.
    std::string run(const std::string& body) {
        struct Out {
            bool done = false;
            std::string text;
        } out;
        webkit_web_view_call_async_javascript_function(
            page->view(), ("return JSON.stringify(await (async () => {" + body + "})());").c_str(),
            -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer p) {
                auto* o = static_cast<Out*>(p);
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(view), result, &error);
                if (v) {
                    gchar* s = jsc_value_to_string(v);
                    o->text = s ? s : "";
                    g_free(s);
                    g_object_unref(v);
                } else {
                    o->text = std::string("error: ") + (error ? error->message : "?");
                    if (error) g_error_free(error);
                }
                o->done = true;
            },
            &out);
        EXPECT_TRUE(spin_until([&] { return out.done; })) << body;
        return out.text;
    }
};

TEST_F(PageTest, CommandsAnswerWithTheirValueOrRejectWithTheText) {
    EXPECT_EQ(run("return await vantoro.invoke('echo', {a: [1, 'x'], b: null});"),
              R"({"a":[1,"x"],"b":null})");
    EXPECT_EQ(run("try { await vantoro.invoke('fail', {}); return 'resolved'; }"
                  " catch (e) { return typeof e + ':' + e; }"),
              R"("string:No <b>such</b> \"thing\"")");
    EXPECT_EQ(run("return await vantoro.invoke('later', {});"), R"("from a task")");
    EXPECT_EQ(run("try { await vantoro.invoke('Snapshot', {}); } catch (e) { return e; }"),
              json_text(unknown_command_text("Snapshot")));
    // The real table behind the bridge.
    EXPECT_EQ(run("try { await vantoro.invoke('pause', {job: 7.5}); } catch (e) { return e.split(':')[0]; }"),
              R"("invalid args `job` for command `pause`")");
    EXPECT_EQ(run("return (await vantoro.invoke('snapshot', {})).jobs;"), "[]");
}

TEST_F(PageTest, EventsFromAnyThreadArriveAsDataNeverAsScript) {
    std::thread([this] {
        {
            auto lock = state->lock();
            lock->notice = "from a job thread";
        }
        pump_jobs(*state);
    }).join();
    ASSERT_TRUE(spin_until([&] {
        return run("return window.received.length;") != "0";
    }));
    EXPECT_EQ(run("return window.received[0][0] + ':' + window.received[0][1].notice;"),
              R"("state:from a job thread")");

    const std::string markup = "<img src=x onerror=\"window.pwned=1\"></p><script>window.pwned=2</script>";
    shell.emit("note", json_text(markup));
    ASSERT_TRUE(spin_until([&] { return run("return out.textContent;") != "\"\""; }));
    EXPECT_EQ(run("return out.textContent;"), json_text(markup));
    EXPECT_EQ(run("return [document.images.length, window.pwned ?? null];"), "[0,null]");
}

TEST_F(PageTest, OnlyThePageItselfIsShown) {
    // Modules load from the page's origin; the policy blocks inline script.
    EXPECT_EQ(run("return [window.moduleLoaded, window.inlineRan ?? null];"), R"(["imported",null])");
    EXPECT_EQ(run("const r = await vantoro.invoke('snapshot', {}); return typeof r;"), R"("object")");
    // Navigating to a file (as a drop on the view would) or to another site,
    // and opening windows, are refused.
    webkit_web_view_load_uri(page->view(), "file:///etc/hostname");
    run("location.href = 'http://127.0.0.1:9/'; return 0;");
    run("window.open('https://example.com/'); return 0;");
    run("const a = document.createElement('a'); a.href = 'https://example.com/'; a.target = '_blank';"
        " document.body.append(a); a.click(); return 0;");
    auto stays = [&] {
        return std::string(webkit_web_view_get_uri(page->view())) == "vantoro-app://app/index.html";
    };
    EXPECT_FALSE(spin_until([&] { return !stays(); }, 1500ms));
    EXPECT_EQ(run("return typeof window.vantoro.invoke;"), R"("function")");
    // A path of the origin that is not one of the page's files is not found.
    page->load("missing.txt");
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
    gtk_window_close(GTK_WINDOW(window));
    ASSERT_TRUE(spin_until([&] { return run("return window.received.length;") != "0"; }));
    EXPECT_EQ(run("return window.received;"), R"([["confirm-quit",1]])");
    EXPECT_FALSE(destroyed);
    {
        auto lock = state->lock();
        lock->jobs[0].edit().state = JobState::Done;
    }
    gtk_window_close(GTK_WINDOW(window));
    EXPECT_TRUE(spin_until([&] { return destroyed; }));
}

}  // namespace
}  // namespace vantoro::desktop
