// The page bridge: a start-up script that gives the page invoke/listen/unlisten, one script
// message channel with reply that carries every call (checked against the run's key), and the
// way back for events (a function call with arguments, never script text built from data).
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "common/json_read.hpp"
#include "shell/core/startup_trace.hpp"
#include "shell/gtk/opener.hpp"
#include "shell/gtk/shell_state.hpp"

namespace pelbux::shell::gtk {
namespace {

// The same name stands in the script (messageHandlers.pelbux) and in the signal detail in
// install_page_bridge(); all three must change together, or calls never reach on_message().
constexpr const char* kChannel = "pelbux";

// The start-up script. @KEY@ is replaced by the run's key as a JSON string literal.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const KEY = @KEY@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.pelbux;
  if (!channel || window.__PELBUX__) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  const text = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));
  function invoke(cmd, args) {
    let msg;
    try {
      msg = JSON.stringify({ key: KEY, kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return post(msg).then(
      (reply) => (typeof reply === 'string' ? JSON.parse(reply) : null),
      (e) => { throw failure(text(e)); });
  }
  // A command's failure comes as {"error": TEXT} or {"error": TEXT, "kind": KIND}; the call is
  // rejected with TEXT, or with an Error of message TEXT and that kind. The bridge's own refusals
  // (a plain text that is no such record) are rejected with their text.
  function failure(t) {
    let f;
    try { f = JSON.parse(t); } catch (e) { return t; }
    if (!f || typeof f !== 'object' || typeof f.error !== 'string') return t;
    if (typeof f.kind !== 'string') return f.error;
    const err = new Error(f.error);
    err.kind = f.kind;
    return err;
  }
  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', { event: String(event), target: { kind: 'Any' } });
    listeners.set(id, { event: String(event), handler });
    return id;
  }
  async function unlisten(event, id) {
    listeners.delete(id);
    await invoke('plugin:event|unlisten', { event: String(event), eventId: id });
  }
  function deliver(event, payloadText) {
    let payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      try { l.handler({ event, payload, id }); } catch (e) { console.error(e); }
    }
  }
  function rendered() {
    post(JSON.stringify({ key: KEY, kind: 'rendered' })).catch(() => undefined);
  }
  Object.defineProperty(window, '__PELBUX__', { value: Object.freeze({ invoke, listen, unlisten, rendered }) });
  Object.defineProperty(window, '__pelbuxDeliver', { value: deliver });
})();)JS";

// The names e and p are the keys of the dictionary built in deliver_event(): the event's name and
// its payload as JSON text, which the script's deliver() parses. The test covers a document in
// which the start-up script did not define the function.
constexpr const char* kDeliverBody = "if (window.__pelbuxDeliver) window.__pelbuxDeliver(e, p);";

std::string bridge_script(const std::string& key) {
    std::string src = kBridgeScript;
    std::string lit = json(key).dump();
    // Replaces the five characters of the placeholder, which the script holds once; a key abc goes
    // in as "abc", quotes included. Without the placeholder, replace() would throw.
    src.replace(src.find("@KEY@"), 5, lit);
    return src;
}

// The answer of one page call, handed back on the main thread.
struct PendingReply {
    // Both are references owned by this record and released by the deleter given in on_message().
    // The context is kept because an answer may need a new JavaScript value long after the handler
    // has returned.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// A failure as the start-up script reads it: {"error": TEXT} and, when the failure has one,
// "kind": KIND.
std::string failure_message(const Answer& a) {
    // An error "no file" of kind "io" becomes {"error":"no file","kind":"io"}, which the script
    // turns into an Error with that kind. Without a kind the page's promise is rejected with the
    // plain text.
    ojson f = ojson::object();
    f["error"] = a.error;
    if (a.kind) f["kind"] = *a.kind;
    return json_read::dump_compact(f);
}

// Must run on the main thread, as it works on WebKit objects; the resolver in on_message() sees to
// that.
void send_answer(const std::shared_ptr<PendingReply>& pending, const Answer& a) {
    if (a.ok) {
        // Sent as a string, which the script passes to JSON.parse: the text {"a":1} reaches the
        // caller as an object.
        std::string text = a.value_text();
        JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, v);
        g_object_unref(v);
    } else {
        webkit_script_message_reply_return_error_message(pending->reply,
                                                         failure_message(a).c_str());
    }
}

void report_first_paint(GtkShell::State& st) {
    // Only the first report counts; a page loaded again sends another. The flag also ends the
    // "invoke" marks in on_message().
    if (st.first_paint_reported) return;
    st.first_paint_reported = true;
    // Marked before startup_trace_to() below, so this moment is among the kept marks it writes.
    startup_mark("first paint");
#if PELBUX_TEST_BUILD
    // Start-up measurement of the test build (tools/bench/window_bench): the wall-clock moment
    // the page said it has rendered. The product takes no file name from its environment.
    const char* file = std::getenv("PELBUX_BENCH_FIRST_PAINT");  // NOLINT(concurrency-mt-unsafe)
    if (!file || !*file) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (FILE* f = std::fopen(file, "a")) {
        // Whole milliseconds: 12 s and 345678901 ns give 12000 + 345 = 12345. The file is closed
        // before startup_trace_to() appends to it, so this bare number comes ahead of the "mark"
        // lines.
        std::fprintf(f, "%lld\n", static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
        std::fclose(f);
    }
    startup_trace_to(file);
#endif
}

// Takes one message from the page: the sender is checked first, then the form, then the key, and
// only then is a command routed. Each path returns TRUE, which marks the message as handled,
// whether the reply is given here or later through the reference kept in pending.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* st = static_cast<GtkShell::State*>(data);
    auto fail = [&](const char* why) {
        webkit_script_message_reply_return_error_message(reply, why);
        return TRUE;
    };
    // Only the app's own page may call: a message from anything else is refused.
    const char* uri = st->view ? webkit_web_view_get_uri(st->view) : nullptr;
    // url_scheme() gives lower case, so st->scheme must be lower case to match. Once the window is
    // destroyed there is no view, and late messages are refused.
    if (!uri || url_scheme(uri) != st->scheme || !jsc_value_is_string(value)) return fail("refused");
    char* raw = jsc_value_to_string(value);
    auto msg = json_read::parse(raw ? raw : "");
    g_free(raw);
    if (!msg || !msg->is_object()) return fail("malformed bridge message");
    // A message without a key reads as an empty text, which cannot equal the 48 digits of the
    // run's key.
    if (json_read::get_string(*msg, "key").value_or("") != st->bridge_key) return fail("refused");
    std::string kind = json_read::get_string(*msg, "kind").value_or("");
    // Handled before the command is looked at, because this kind carries none. The null reply
    // settles the page's promise.
    if (kind == "rendered") {
        report_first_paint(*st);
        JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, null_value);
        g_object_unref(null_value);
        return TRUE;
    }
    auto cmd = json_read::get_string(*msg, "cmd");
    if (kind != "invoke" || !cmd) return fail("malformed bridge message");
    const json* args = json_read::member(*msg, "args");
    // Only calls before the first paint are marked, so the trace shows what the page asked for
    // while starting.
    if (!st->first_paint_reported) startup_mark("invoke " + *cmd);

    // The reply outlives this handler: a command may answer later, from another thread. The
    // resolver and any posted job share this record, and the last of them to go releases both
    // references.
    auto pending = std::shared_ptr<PendingReply>(
        new PendingReply{webkit_script_message_reply_ref(reply),
                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
        [](PendingReply* p) {
            webkit_script_message_reply_unref(p->reply);
            g_object_unref(p->context);
            delete p;
        });
    // Held weakly, so a slow command does not keep the main-thread object alive; an answer that
    // comes after it is gone is dropped.
    std::weak_ptr<GlibMainThread> main = st->main_thread;
    Resolver resolver([pending, main](Answer a) {
        auto mt = main.lock();
        if (!mt) return;
        // On the main thread the answer goes out at once, possibly before route() returns. From
        // another thread it is posted, and the job's own copy of pending keeps the reply alive
        // until then.
        if (mt->is_main_thread()) {
            send_answer(pending, a);
        } else {
            mt->post([pending, a = std::move(a)] { send_answer(pending, a); });
        }
    });
    // The arguments are copied out of msg, which ends with this handler. A call without arguments
    // gets an empty object.
    st->router->route(CommandCall{*cmd, args ? *args : json::object(), std::move(resolver)}, "main");
    return TRUE;
}

// Turns events from any thread into jobs on the main thread, which run in the order they were
// posted. Whether the page listens is decided when the job runs, not when the event is emitted.
class PageEvents final : public EventPort {
public:
    explicit PageEvents(std::shared_ptr<GtkShell::State> st) : st_(std::move(st)) {}
    void emit(const std::string& event, const json& payload) override {
        auto st = st_;
        // The job copies the name and payload, since the caller's references may be gone by then,
        // and shares the state to keep it alive.
        st->main_thread->post([st, event, payload] { st->deliver_event(event, payload); });
    }
    void emit_to(const std::string& label, const std::string& event, const json& payload) override {
        if (label != st_->window_config.label) return;  // no such window
        emit(event, payload);
    }

private:
    std::shared_ptr<GtkShell::State> st_;
};

}  // namespace

// Must run after the key is set and before the page loads, because the script is added for
// documents that start later.
void install_page_bridge(GtkShell::State& st, WebKitUserContentManager* ucm) {
    // Connected before the channel is registered, so no message can arrive without a handler.
    g_signal_connect(ucm, "script-message-with-reply-received::pelbux", G_CALLBACK(on_message), &st);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr);
    std::string src = bridge_script(st.bridge_key);
    // Top frame only, so embedded frames are not given the key. Injection at document start
    // defines window.__PELBUX__ before the page's own scripts look for it.
    WebKitUserScript* script = webkit_user_script_new(
        src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
}

void GtkShell::State::deliver_event(const std::string& event, const json& payload) {
    // The window may have been destroyed between the posting of the event and this job.
    if (!view) return;
    bool listened = false;
    // One listener of this name is enough: the event is sent once, and the script's deliver()
    // calls each matching handler.
    for (const auto& [id, name] : listeners) listened = listened || name == event;
    if (!listened) return;  // nobody on the page listens: nothing to send
    std::string text = json_read::dump_compact(payload);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "e", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(text.c_str()));
    // Nothing waits for the result: without a callback, a failure on the page is not reported back
    // here.
    webkit_web_view_call_async_javascript_function(view, kDeliverBody, -1, g_variant_builder_end(&b),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::shared_ptr<EventPort> make_event_port(std::shared_ptr<GtkShell::State> st) {
    return std::make_shared<PageEvents>(std::move(st));
}

}  // namespace pelbux::shell::gtk
