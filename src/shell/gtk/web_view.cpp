// The web view: its data directories, the custom scheme serving the asset table, and the rules
// for navigation, new windows and permissions.
#include <libsoup/soup.h>

#include <cstring>

#include "common/files.hpp"
#include "pelbux/settings.hpp"
#include "shell/core/startup_trace.hpp"
#include "shell/gtk/opener.hpp"
#include "shell/gtk/shell_state.hpp"

namespace pelbux::shell::gtk {
namespace {

bool is_own_uri(const GtkShell::State& st, const char* uri) {
    return uri && url_scheme(uri) == st.scheme;
}

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* st = static_cast<GtkShell::State*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!st->first_paint_reported) startup_mark(std::string("asset ") + (path ? path : "/"));
    std::string nonce = fresh_nonce();
    auto answer = st->assets->serve(path ? path : "/", nonce);
    if (!answer) {
        GError* err = g_error_new_literal(g_quark_from_static_string("pelbux-assets"), 404,
                                          answer.error().c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto* body = new std::string(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, answer->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer->mime.c_str());
    if (!answer->policy.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", answer->policy.c_str());
        // Every load needs its own nonce, so the page itself is never taken from a cache.
        soup_message_headers_append(headers, "Cache-Control", "no-store");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// window.open and target="_blank": never a second view; web links go to the browser.
void hand_to_opener(GtkShell::State& st, WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string scheme = uri ? url_scheme(uri) : std::string();
    if ((scheme == "http" || scheme == "https") && st.handle) (void)st.handle->opener().open_url(uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* st = static_cast<GtkShell::State*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default is fine
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        hand_to_opener(*st, action);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The view shows only the app's own page: links, dropped files and scripts that try to
    // go elsewhere are refused and the page stays where it is.
    if (is_own_uri(*st, uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// Script-opened windows (window.open) arrive here without a policy decision first.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    hand_to_opener(*static_cast<GtkShell::State*>(data), action);
    return nullptr;  // no second web view, ever
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* st = static_cast<GtkShell::State*>(data);
    bool own_page = is_own_uri(*st, webkit_web_view_get_uri(view));
    bool allow = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // The QR reader needs the camera; nothing needs the microphone or the screen.
        allow = own_page && webkit_user_media_permission_is_for_video_device(media) &&
                !webkit_user_media_permission_is_for_audio_device(media) &&
                !webkit_user_media_permission_is_for_display_device(media);
    } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
        allow = own_page;  // listing the cameras to pick one
    }
    if (allow) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has no listeners yet: drop those of the page that is going away.
    auto* st = static_cast<GtkShell::State*>(data);
    if (event == WEBKIT_LOAD_STARTED) st->listeners.clear();
    if (!st->first_paint_reported && event == WEBKIT_LOAD_COMMITTED) startup_mark("page committed");
    if (!st->first_paint_reported && event == WEBKIT_LOAD_FINISHED) startup_mark("page loaded");
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // the page has no use for "Reload" or "Back"
}

#if PELBUX_TEST_BUILD
// A WebDriver session drives the one window there is: its view, made controllable at creation.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkShell::State*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(settings::kProductName).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

}  // namespace

std::optional<std::string> web_extension_dir(const Paths& paths) {
    for (const std::string& base : {paths.resource_dir, paths.exe_dir}) {
        if (base.empty()) continue;
        const std::string dir = base + "/webext";
        if (!g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) continue;
        if (files::check_trusted_dir(dir)) return dir;
    }
    return std::nullopt;
}

Result<WebKitWebView*, std::string> create_web_view(GtkShell::State& st, const std::string& data_dir,
                                                    const std::string& cache_dir) {
    WebKitWebsiteDataManager* data = nullptr;
    if (data_dir.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                               "base-cache-directory", cache_dir.c_str(), nullptr);
    }
    st.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The web process renders outside input (the service's answers) inside bubblewrap's
    // sandbox wherever the machine has it; it must be chosen before the first web process
    // starts. WebKit runs the program from its own fixed path.
    if (g_file_test("/usr/bin/bwrap", G_FILE_TEST_IS_EXECUTABLE)) {
        webkit_web_context_set_sandbox_enabled(st.context, TRUE);
    }
    webkit_web_context_set_cache_model(st.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The program's own web-process extension (it paces the allocator there as the window does
    // here). WebKit loads every module of the directory into the web process, so only a
    // directory that nobody but root or this user can change is named.
    if (st.handle) {
        if (auto dir = web_extension_dir(st.handle->paths())) {
            webkit_web_context_set_web_extensions_directory(st.context, dir->c_str());
        }
    }
    startup_mark("web context made");

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(st.context);
    // A secure origin (the camera needs one) that may use CORS for its module scripts.
    webkit_security_manager_register_uri_scheme_as_secure(security, st.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, st.scheme.c_str());
    webkit_web_context_register_uri_scheme(st.context, st.scheme.c_str(), serve_scheme_request, &st,
                                           nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // window.open must reach the policy handler (which hands web links to the browser) also
    // after an await, when the click's user gesture is gone.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, st.console_to_stdout);
    // One small page with a few animated spots: painting it on the CPU is cheap, while
    // compositing it on the GPU (or, without one, in software GL) costs the web process a GL
    // context, a layer tree with a backing store for every panel, and a slower first frame.
    // The page draws its panels so that they look the same without a compositor.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#if PELBUX_TEST_BUILD
    // A WebDriver screenshot waits for the compositor's next frame, which a view painted without
    // one never announces for a screen that stands still: a window handed to WebDriver keeps it.
    if (st.automation) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    }
#endif

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    install_page_bridge(st, ucm);

    gboolean automated = FALSE;
#if PELBUX_TEST_BUILD
    if (st.automation) {
        automated = TRUE;
        webkit_web_context_set_automation_allowed(st.context, TRUE);
        g_signal_connect(st.context, "automation-started", G_CALLBACK(on_automation_started), &st);
    }
#endif
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", st.context,
                                              "settings", settings, "user-content-manager", ucm,
                                              "is-controlled-by-automation", automated, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);

    GdkRGBA dark = {8 / 255.0, 8 / 255.0, 8 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &dark);  // no white flash before the first paint

    std::vector<std::string> cors;
    for (std::string_view base : settings::kApiBases) cors.push_back(std::string(base) + "/*");
    cors.push_back("https://" + std::string(settings::kWebSite) + "/*");
    std::vector<const char*> patterns;
    for (const auto& p : cors) patterns.push_back(p.c_str());
    patterns.push_back(nullptr);
    webkit_web_view_set_cors_allowlist(view, patterns.data());

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &st);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &st);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &st);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &st);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &st);
    return view;
}

}  // namespace pelbux::shell::gtk
