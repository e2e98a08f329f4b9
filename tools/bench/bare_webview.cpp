// bare_webview: the baseline of window_bench, a plain WebKitGTK window of the product's size
// showing an empty page, with no shell around it. It reports its first paint the way the
// product's page does (two animation frames after the script runs) so the numbers compare.
// With PELBUX_BENCH_HIDE_AFTER=N it hides itself after N seconds (the idle bench's floor). With
// PELBUX_BENCH_CLOCK=1 the page is one line of text that changes every second, painted without a
// compositor as the product paints: what WebKit alone costs for a shown clock. With
// PELBUX_BENCH_PACE=DIR (the build's web-process extension directory) WebKit's allocator is paced
// in both processes as the product paces it, so that the two compare.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "shell/gtk/allocator_pace.hpp"

namespace {

void on_rendered(WebKitUserContentManager*, JSCValue*, gpointer) {
    static bool reported = false;
    if (reported) return;
    reported = true;
    const char* file = std::getenv("PELBUX_BENCH_FIRST_PAINT");
    if (!file) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "%lld\n", static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* pace = std::getenv("PELBUX_BENCH_PACE")) {
        pelbux::shell::gtk::pace_allocator_scavenger();
        webkit_web_context_set_web_extensions_directory(webkit_web_context_get_default(), pace);
    }
    gtk_init(&argc, &argv);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::rendered", G_CALLBACK(on_rendered), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "rendered");
    WebKitUserScript* script = webkit_user_script_new(
        "requestAnimationFrame(() => requestAnimationFrame(() => "
        "window.webkit.messageHandlers.rendered.postMessage(1)));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "bare");
    gtk_window_set_default_size(GTK_WINDOW(win), 420, 680);
    gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
    gtk_widget_set_size_request(view, 420, 680);
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (std::getenv("PELBUX_BENCH_CLOCK")) {
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_web_view_load_html(
            WEBKIT_WEB_VIEW(view),
            "<!doctype html><html><body><div id=t style=\"contain:strict;height:20px;width:200px\">"
            "</div><script>let n=0;const t=document.getElementById('t');"
            "setInterval(()=>{t.textContent='00:00:'+String(++n%60).padStart(2,'0')},1000);"
            "</script></body></html>",
            "about:blank");
    } else {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>",
                                  "about:blank");
    }
    gtk_widget_show_all(win);
    // The idle bench hides it as the product hides its window, to measure WebKit's own share.
    if (const char* after = std::getenv("PELBUX_BENCH_HIDE_AFTER")) {
        g_timeout_add_seconds(
            static_cast<guint>(std::atoi(after)),
            [](gpointer w) -> gboolean {
                gtk_widget_hide(GTK_WIDGET(w));
                return G_SOURCE_REMOVE;
            },
            win);
    }
    gtk_main();
    return 0;
}
