/*
 * Hosts the page in a WebKit view, serves its files from resources under a scheme of its own and
 * gives its scripts a bridge to the program. A call goes from the bridge as JSON text to
 * Glue::on_message, on to the on_call option, and back as an answer that settles the page's
 * promise. Events travel the other way through PageView::emit, and drags take that same path.
 * Navigation is held to the page's own addresses, and new windows are refused. The signal handlers
 * share one Glue object, which must stay alive while they are connected.
 */
#include "vantoro/desktop/app/page_view.hpp"

#include <libsoup/soup.h>

#include "vantoro/desktop/app/commands.hpp"
#include "vantoro/desktop/app/identity.hpp"
#include "vantoro/util/json_value.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {

// The same name is spelled out in the bridge script and in the detail of the signal connected in
// the constructor, so all three must change together.
constexpr const char* kHandlerName = "vantoro";
// The event name that carries drops to the page's onDrop handler.
constexpr std::string_view kDropEvent = "vantoro:drop";

// Defines window.vantoro before the page's own scripts run. Answers come back
// as JSON text {"ok": value} or {"error": text}; a refusal reaches the page as
// the text itself.
constexpr const char* kBridgeScript = R"JS((() => {
  const post = window.webkit.messageHandlers.vantoro;
  const listeners = new Map();
  let dropHandler = null;
  const textOf = (e) => (e && typeof e.message === 'string' ? e.message : String(e));
  const bridge = {
    invoke(command, args) {
      let message;
      try {
        message = JSON.stringify([String(command), JSON.stringify(args ?? {})]);
      } catch (e) {
        return Promise.reject(textOf(e));
      }
      return post.postMessage(message).then((text) => {
        const answer = JSON.parse(text);
        if ('error' in answer) throw answer.error;
        return answer.ok;
      }, (e) => { throw textOf(e); });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return Promise.resolve(() => listeners.get(name)?.delete(entry));
    },
    onDrop(handler) { dropHandler = handler; },
  };
  Object.defineProperty(window, 'vantoro', { value: Object.freeze(bridge) });
  Object.defineProperty(window, '__vantoroDeliver', {
    value: (event, payload) => {
      const value = JSON.parse(payload);
      if (event === 'vantoro:drop') {
        if (dropHandler) dropHandler(value);
        return;
      }
      for (const handler of [...(listeners.get(event) ?? [])]) {
        try { handler(value); } catch (e) { console.error(e); }
      }
    },
  });
})();)JS";

// A successful answer is already JSON text and is inserted as it stands, so it must be valid JSON:
// [1] gives {"ok":[1]}. An error is plain text and goes through the writer to become a JSON
// string.
std::string answer_json(const Answer& answer) {
    if (answer) return "{\"ok\":" + *answer + "}";
    json::Writer out;
    out.begin_object().field("error", answer.error()).end_object();
    return out.take();
}

// Each request gets a response, a 404 with a short text if nothing is found. The data pointer is
// the resource prefix, which the constructor hands over with the scheme.
void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
    const std::string& resources = *static_cast<const std::string*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/" + std::string(kPageStart);
    GBytes* bytes = nullptr;
    // The prefix and the path are simply joined for the lookup, so an address outside the page's
    // own or a path with a "/.." in it is answered as not found.
    if (is_page_address(uri) && path.find("/..") == std::string::npos)
        bytes = g_resources_lookup_data((resources + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                        nullptr);
    const bool found = bytes != nullptr;
    // Nine is the length of the text without its closing zero. Wrapping it in GBytes lets both
    // cases share the code below, including the final unref.
    if (!found) bytes = g_bytes_new_static("not found", 9);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(
        response, found ? std::string(page_content_type(path)).c_str() : "text/plain");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kContentPolicy).c_str());
    // The response takes over the headers, which is why they are not released below. The policy
    // goes out with a 404 too.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// TRUE tells WebKit that the decision was made here. Other kinds, such as the decision about a
// response, return FALSE and get WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_page_address(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// The create signal asks for the view of a new window; null means that none is made.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

std::vector<fs::path> dropped_paths(GtkSelectionData* data) {
    std::vector<fs::path> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** u = uris; u && *u; ++u) {
        gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
        if (file) paths.emplace_back(file);  // addresses that are not local files are left out
        g_free(file);
    }
    g_strfreev(uris);
    return paths;
}

}  // namespace

// Collects the callbacks given to GTK and WebKit, with itself as their user data. Being nested in
// PageView lets it reach the view and the options.
struct PageView::Glue {
    PageView* owner;
    // Set from the first motion until a leave or a drop, which is how "enter" is told from "over".
    bool dragging = false;

    // The on_drag option turns the type and paths into the JSON text that is sent; without it the
    // page hears nothing of drags. The bridge script compares the event name literally, so a
    // change to kDropEvent must be made there too.
    void send_drag(std::string_view type, const std::vector<fs::path>& paths) {
        if (!owner->options_.on_drag) return;
        owner->emit(kDropEvent, owner->options_.on_drag(type, paths));
    }

    // TRUE tells WebKit that the reply will come from here, now or later, so each way out has to
    // see that the call gets answered.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
        auto* glue = static_cast<Glue*>(data);
        // The answer may come after this function has returned, so the reply and the context are
        // held by references of their own. The innermost callback releases them, so it must run
        // once per call: without it they leak, and a second run would release them twice.
        webkit_script_message_reply_ref(reply);
        JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        Reply answer([reply, context](Answer a) {
            // Whichever thread answers, the WebKit objects are used on the main loop. The JSON
            // text is made before the hop and travels as a copy.
            invoke_on_main([reply, context, text = answer_json(a)]() {
                JSCValue* v = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
        // Only the page itself may command the core.
        const char* shown = webkit_web_view_get_uri(glue->owner->view_);
        if (!shown || !is_page_address(shown)) {
            answer.error("Only the Vantoro Desktop page may call its commands.");
            return TRUE;
        }
        gchar* raw = jsc_value_to_string(value);
        auto message = json::parse(raw ? raw : "");
        g_free(raw);
        // The bridge sends an array of two strings, the second being JSON text itself: invoke('x',
        // {a: 1}) arrives as ["x","{\"a\":1}"]. The arguments are passed on unparsed.
        if (!message || !message->is_array() || message->items().size() != 2 ||
            !message->items()[0].is_string() || !message->items()[1].is_string()) {
            answer.error("The page sent a call Vantoro Desktop cannot read.");
            return TRUE;
        }
        // Both references point into message and end with it when this function returns.
        const std::string& name = message->items()[0].as_string();
        const std::string& args = message->items()[1].as_string();
        auto& on_call = glue->owner->options_.on_call;
        // A false result means that the command is unknown and is answered here, so on_call must
        // not have answered in that case.
        if (!on_call || !on_call(name, args, answer)) answer.error(unknown_command_text(name));
        return TRUE;
    }

    // TRUE accepts the view as a drop target and stops the signal before the view's own handler.
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                   gpointer data) {
        auto* glue = static_cast<Glue*>(data);
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        // exchange returns the old value, so the first motion sends "enter" and later ones "over".
        // The paths stay empty because the data is requested at the drop.
        glue->send_drag(std::exchange(glue->dragging, true) ? "over" : "enter", {});
        return TRUE;
    }

    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
        auto* glue = static_cast<Glue*>(data);
        // GTK also signals a leave just before a drop, so the page can see "leave" and then
        // "drop".
        if (std::exchange(glue->dragging, false)) glue->send_drag("leave", {});
    }

    // Just requests the data; it arrives in on_drag_data, which also finishes the drag.
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                 gpointer) {
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }

    static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                             GtkSelectionData* data, guint, guint time, gpointer self) {
        auto* glue = static_cast<Glue*>(self);
        glue->dragging = false;
        glue->send_drag("drop", dropped_paths(data));
        // TRUE reports success, and FALSE tells the source not to delete its files, as this is a
        // copy.
        gtk_drag_finish(context, TRUE, FALSE, time);
        // The view's own handling would open the file as a page.
        g_signal_stop_emission_by_name(widget, "drag-data-received");
    }
};

// The context and the content manager can be given to a view only while it is created, so both are
// made first. Glue keeps the address of this object and the signals keep that of Glue, so a
// PageView must stay where it was built.
PageView::PageView(PageViewOptions options)
    : options_(std::move(options)), glue_(std::make_unique<Glue>(Glue{this})) {
    const std::string data = options_.data_dir.string();
    const std::string cache = (options_.data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    const std::string scheme(kPageScheme);
    // The context keeps its own copy of the resource prefix and deletes it through the last
    // argument, so requests do not depend on options_.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page_file,
                                           new std::string(options_.resources),
                                           [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allowed = std::string(kPageBase) + "*";
    const gchar* allow_list[] = {allowed.c_str(), nullptr};
    // The bridge goes into the top frame alone, and just at addresses that begin with kPageBase;
    // embedded frames do not get it.
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The null world name stands for the page's default script world. The bridge script runs there
    // too and would not find the handler if it were registered in another world.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::vantoro",
                     G_CALLBACK(Glue::on_message), glue_.get());

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
    // Turns the floating reference into one owned here, so the view outlasts removal from its
    // container; the destructor gives it back.
    g_object_ref_sink(view_);
    g_object_unref(context);
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(refuse_new_window), nullptr);
    g_signal_connect(view_, "drag-motion", G_CALLBACK(Glue::on_drag_motion), glue_.get());
    g_signal_connect(view_, "drag-leave", G_CALLBACK(Glue::on_drag_leave), glue_.get());
    g_signal_connect(view_, "drag-drop", G_CALLBACK(Glue::on_drag_drop), glue_.get());
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(Glue::on_drag_data), glue_.get());
}

PageView::~PageView() {
    // A container may still hold the view after this object is gone, so the handlers that point to
    // Glue are taken off both the view and its content manager before glue_ is freed.
    g_signal_handlers_disconnect_by_data(view_, glue_.get());
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_),
                                         glue_.get());
    g_object_unref(view_);
}

void PageView::load(std::string_view path) {
    webkit_web_view_load_uri(view_, (std::string(kPageBase) + std::string(path)).c_str());
}

// The event and payload are passed as arguments of the script function, not pasted into its text,
// so quotes in them need no escaping. The payload must be valid JSON because __vantoroDeliver
// parses it. There is no completion callback, so a failure in the page is not reported back.
void PageView::emit(std::string_view event, std::string_view payload_json) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "event", "s", std::string(event).c_str());
    g_variant_dict_insert(&args, "payload", "s", std::string(payload_json).c_str());
    webkit_web_view_call_async_javascript_function(
        view_, "window.__vantoroDeliver(event, payload);", -1, g_variant_dict_end(&args), nullptr,
        nullptr, nullptr, nullptr, nullptr);
}

// Queues the work for the main loop and returns at once, even when called on the main thread. It
// can be called from other threads, and what the work captures must stay valid until it runs.
void invoke_on_main(std::function<void()> work) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // Removing the source makes the work run once; GLib then calls the last function
            // below, which deletes it.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace vantoro::desktop
