#include "shell/gtk/save_dialog_portal.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "pelbux/settings.hpp"
#include "shell/gtk/session_bus.hpp"
#include "shell/gtk/x11_transient.hpp"

namespace pelbux::shell::gtk {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

struct Wait {
    std::string owner;  // the portal's unique name; only its answer counts
    bool answered = false;
    bool vanished = false;
    guint32 response = 2;
    GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
    auto* w = static_cast<Wait*>(data);
    // Any peer on the bus can send a signal to us directly; an answer naming the file to write
    // is taken only from the portal itself.
    if (w->answered || !sender || w->owner != sender) return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    w->answered = true;
    g_variant_get(params, "(u@a{sv})", &w->response, &w->results);
}

void on_vanished(GDBusConnection*, const gchar*, gpointer data) { static_cast<Wait*>(data)->vanished = true; }

std::string glob_of(const std::string& ext) { return "*." + ext; }

GVariant* filter_variant(const std::pair<std::string, std::vector<std::string>>& f) {
    GVariantBuilder globs;
    g_variant_builder_init(&globs, G_VARIANT_TYPE("a(us)"));
    for (const auto& ext : f.second) g_variant_builder_add(&globs, "(us)", 0u, glob_of(ext).c_str());
    return g_variant_new("(sa(us))", f.first.c_str(), &globs);
}

// The Request object path the portal will use: derived from our unique name and the token,
// so that the Response can be subscribed before the call (it may arrive before the reply).
std::string request_path(const char* unique_name, const std::string& token) {
    std::string sender = unique_name ? unique_name : "";
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// The X window id of a portal parent identifier "x11:<hex>", or 0 for anything else (none, or a
// Wayland handle, which zenity cannot take).
unsigned long x11_window_of(const std::string& parent_window) {
    constexpr std::string_view kPrefix = "x11:";
    if (parent_window.size() <= kPrefix.size() || parent_window.size() > kPrefix.size() + 8 ||
        parent_window.compare(0, kPrefix.size(), kPrefix) != 0) {
        return 0;
    }
    unsigned long id = 0;
    for (char c : parent_window.substr(kPrefix.size())) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return 0;
        id = id * 16 + static_cast<unsigned long>(digit);
    }
    return id;
}

// zenity to its end. Its file chooser ignores --attach: with an X11 parent and display, its
// window is made transient for the parent here, as soon as it shows.
Result<process::RunOutput, std::string> run_zenity(const process::SpawnOptions& opts, const std::string& display,
                                                   unsigned long parent) {
    if (!parent || display.empty()) return process::run(opts);
    auto child = process::Child::spawn(opts);
    if (!child) return unexpected(std::move(child).error());
    std::atomic<bool> ended{false};
    std::thread parenting([&] {
        make_transient_when_shown(display, (*child)->pid(), parent, ended, std::chrono::seconds(30));
    });
    process::RunOutput result;
    int out_fd = (*child)->take_stdout_fd();
    int err_fd = (*child)->take_stderr_fd();
    (void)process::read_both(out_fd, err_fd, result.out, result.err, std::nullopt);
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    result.status = (*child)->wait();
    ended = true;
    parenting.join();
    return result;
}

std::string error_text(GError* err, const char* fallback) {
    std::string m = err && err->message ? err->message : fallback;
    return m;
}

}  // namespace

PortalSaveDialog::PortalSaveDialog(std::string parent_window) : parent_window_(std::move(parent_window)) {}

void PortalSaveDialog::set_parent_window(std::string parent_window) {
    std::lock_guard lk(mu_);
    parent_window_ = std::move(parent_window);
}

PortalSaveDialog::PortalAnswer PortalSaveDialog::ask_portal(const SaveDialogRequest& request,
                                                            const std::string& parent_window) {
    PortalAnswer answer;
    if (!session_bus_address_known()) {
        answer.reason = "нет шины сеанса";
        return answer;
    }
    GMainContext* ctx = g_main_context_new();
    // Signal and name-watch callbacks are delivered on the thread-default context current when
    // they are set up: this private one, iterated only here.
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        answer.reason = error_text(err, "нет шины сеанса");
        g_clear_error(&err);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
        return answer;
    }

    Wait wait;
    std::string token = "pelbux" + std::to_string(g_random_int());
    std::string handle = request_path(g_dbus_connection_get_unique_name(bus), token);
    // Subscribed before the call: the portal may answer before its reply to SaveFile arrives.
    // The rule goes out ahead of the call on the same connection, so the bus applies it first.
    guint sub = g_dbus_connection_signal_subscribe(bus, kPortalName, "org.freedesktop.portal.Request", "Response",
                                                   handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                   on_response, &wait, nullptr);

    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "current_name", g_variant_new_string(request.default_name.c_str()));
    if (!request.start_dir.empty())
        g_variant_builder_add(&opts, "{sv}", "current_folder", g_variant_new_bytestring(request.start_dir.c_str()));
    if (!request.filters.empty()) {
        GVariantBuilder filters;
        g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
        for (const auto& f : request.filters) g_variant_builder_add_value(&filters, filter_variant(f));
        g_variant_builder_add(&opts, "{sv}", "filters", g_variant_builder_end(&filters));
        g_variant_builder_add(&opts, "{sv}", "current_filter", filter_variant(request.filters.front()));
    }
    // No title is set: the portal's own wording is used.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, "org.freedesktop.portal.FileChooser", "SaveFile",
        g_variant_new("(ssa{sv})", parent_window.c_str(), "", &opts), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);

    guint watch = 0;
    guint sub2 = 0;
    std::string used_handle = handle;
    if (!reply) {
        answer.reason = error_text(err, "SaveFile");
        g_clear_error(&err);
    } else {
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        used_handle = path ? path : handle;
        if (used_handle != handle) {
            // An older portal chose its own path; its answer can still be caught from here on.
            sub2 = g_dbus_connection_signal_subscribe(bus, kPortalName, "org.freedesktop.portal.Request", "Response",
                                                      used_handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      on_response, &wait, nullptr);
        }
        g_variant_unref(reply);
        GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetNameOwner",
                                                      g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owner) {
            const gchar* name = nullptr;
            g_variant_get(owner, "(&s)", &name);
            wait.owner = name ? name : "";
            g_variant_unref(owner);
        } else {
            wait.vanished = true;
        }
        // If the portal goes away, no answer will ever come.
        watch = g_bus_watch_name_on_connection(bus, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                               on_vanished, &wait, nullptr);
        while (!wait.answered && !wait.vanished) g_main_context_iteration(ctx, TRUE);

        if (!wait.answered) {
            answer.reason = "портал завершился, не ответив";
        } else if (wait.response == 1) {
            answer.kind = PortalAnswer::Kind::Cancelled;
        } else if (wait.response != 0) {
            answer.reason = "портал закончил диалог сам (ответ " + std::to_string(wait.response) + ")";
        } else {
            const gchar** uris = nullptr;
            if (wait.results) g_variant_lookup(wait.results, "uris", "^a&s", &uris);
            if (!uris || !uris[0]) {
                answer.kind = PortalAnswer::Kind::Failed;
                answer.reason = "портал не назвал файл";
            } else {
                gchar* file = g_filename_from_uri(uris[0], nullptr, nullptr);
                if (file) {
                    answer.kind = PortalAnswer::Kind::Chosen;
                    answer.path = file;
                    g_free(file);
                } else {
                    answer.kind = PortalAnswer::Kind::Failed;
                    answer.reason = "выбран не локальный файл: " + text::sanitize_utf8(uris[0]);
                }
            }
            g_free(uris);
        }
    }

    if (watch) g_bus_unwatch_name(watch);
    g_dbus_connection_signal_unsubscribe(bus, sub);
    if (sub2) g_dbus_connection_signal_unsubscribe(bus, sub2);
    if (wait.results) g_variant_unref(wait.results);
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_object_unref(bus);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return answer;
}

SaveDialogOutcome PortalSaveDialog::ask_zenity(const SaveDialogRequest& request, const std::string& parent_window) {
    SaveDialogOutcome out;
    out.kind = SaveDialogOutcome::Kind::Unavailable;
    const char* x = std::getenv("DISPLAY");          // NOLINT(concurrency-mt-unsafe)
    const char* wl = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
    if ((!x || !*x) && (!wl || !*wl)) {
        out.reason = "zenity: нет дисплея";
        return out;
    }
    std::vector<std::string> argv = {"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                     "--filename=" + (request.start_dir.empty() ? request.default_name
                                                                                : request.start_dir + "/" + request.default_name)};
    // The product's name in place of "zenity" in its title bar, and the window as its parent (on
    // X11), so that the dialog stays over the window and does not stand apart in the task bar.
    argv.push_back("--title=" + std::string(settings::kProductName));
    const unsigned long parent = x11_window_of(parent_window);
    if (parent) {
        argv.push_back("--modal");
        argv.push_back("--attach=" + std::to_string(parent));
    }
    for (const auto& f : request.filters) {
        std::string spec = f.first + " |";
        for (const auto& ext : f.second) spec += " " + glob_of(ext);
        argv.push_back("--file-filter=" + spec);
    }
    process::SpawnOptions opts{.argv = argv};
    // The user may take as long as they like: no timeout.
    auto r = run_zenity(opts, x && *x ? x : "", parent);
    if (!r) {
        out.reason = "zenity: " + r.error();
        return out;
    }
    std::string err(text::trim(text::sanitize_utf8(r->err)));
    if (r->status.code == 0) {
        std::string path = r->out;
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        if (path.empty()) {
            out.reason = "zenity не назвал файл";
            return out;
        }
        out.kind = SaveDialogOutcome::Kind::Chosen;
        out.path = path;
        return out;
    }
    // zenity answers 1 both for a cancel and for a display it cannot open.
    if (r->status.code == 1 && err.find("cannot open display") == std::string::npos) {
        out.kind = SaveDialogOutcome::Kind::Cancelled;
        return out;
    }
    out.reason = "zenity: " + (r->status.code ? "код выхода " + std::to_string(*r->status.code)
                                              : "сигнал " + std::to_string(r->status.signal.value_or(0)));
    if (!err.empty()) out.reason += ": " + err;
    return out;
}

SaveDialogOutcome PortalSaveDialog::save_file(const SaveDialogRequest& request) {
    std::string parent;
    {
        std::lock_guard lk(mu_);
        parent = parent_window_;
    }
    PortalAnswer p = ask_portal(request, parent);
    SaveDialogOutcome out;
    switch (p.kind) {
        case PortalAnswer::Kind::Chosen:
            out.kind = SaveDialogOutcome::Kind::Chosen;
            out.path = p.path;
            return out;
        case PortalAnswer::Kind::Cancelled:
            out.kind = SaveDialogOutcome::Kind::Cancelled;
            return out;
        case PortalAnswer::Kind::Failed:
            out.kind = SaveDialogOutcome::Kind::Unavailable;
            out.reason = "портал: " + p.reason;
            return out;
        case PortalAnswer::Kind::NoPortal:
            break;
    }
    out = ask_zenity(request, parent);
    if (out.kind == SaveDialogOutcome::Kind::Unavailable) out.reason = "портал: " + p.reason + "; " + out.reason;
    return out;
}

}  // namespace pelbux::shell::gtk
