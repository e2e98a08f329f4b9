// gui_probe: the real GTK shell with a test page and a test command handler. The page runs its
// checks and reports each one; the probe adds the X server's view of the window, prints one
// line per check and exits 0 only when every expected check passed and the window's close
// ended the loop with code 0.
//
//   gui_probe --data-dir DIR [--expect-stored]
//   gui_probe --data-dir DIR --fit-screen   only how the window fits a screen with less room
//                                           than it needs (a high scale): the page's layout
//                                           and the window inside the work area
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json_read.hpp"
#include "common/process.hpp"
#include "shell/core/app.hpp"
#include "shell/gtk/gtk_shell.hpp"

using namespace pelbux;
using namespace pelbux::shell;

namespace {

// Shared by the command handler, the worker threads and the timeout thread, so the map and the
// flag are touched only under mu. The done flag says the page reached its end; it is kept apart
// from the checks, which could all have passed before the page stalled.
struct Results {
    std::mutex mu;
    std::map<std::string, bool> passed;
    bool done = false;
    void add(const std::string& name, bool ok, const std::string& detail) {
        std::lock_guard lk(mu);
        // A failure sticks: a name reported as pass, fail, pass ends up false. The right side is
        // evaluated before passed[name] on the left can insert an entry, so count still tells a
        // first report from a repeat.
        passed[name] = passed.count(name) ? passed[name] && ok : ok;
        std::printf("%s %s %s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.c_str());
        std::fflush(stdout);
    }
};

// Stands in for the system's opener: it notes each URL and reports success, so a link the page
// follows opens nothing on the test machine and can be read back through the "opened" command.
class RecordingOpener final : public OpenerPort {
public:
    Result<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lk(mu);
        urls.push_back(url);
        return {};
    }
    // Returns a copy made under the lock, so the caller can walk it while further URLs arrive.
    std::vector<std::string> list() {
        std::lock_guard lk(mu);
        return urls;
    }

private:
    std::mutex mu;
    std::vector<std::string> urls;
};

// If the run gives no result, the text is empty. The callers need no error path of their own: a
// search in empty text finds nothing and the check built on it fails.
std::string run_out(std::vector<std::string> argv) {
    auto r = process::run({.argv = std::move(argv)}, std::chrono::seconds(10));
    return r ? r->out : std::string();
}

// The label goes into the pattern unescaped, so it must hold no regex operators. The first match
// wins: "Width: 420" gives 420. A missing label gives -1, which no size check accepts.
int field(const std::string& text, const std::string& label) {
    std::smatch m;
    std::regex re(label + R"(:\s*(-?\d+))");
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
}

// The window as the X server sees it: size, centred position, title, no decorations, fixed size.
void check_x_window(Results& results) {
    std::string root = run_out({"xwininfo", "-root"});
    std::string win = run_out({"xwininfo", "-name", "PELBUX"});
    std::string props = run_out({"xprop", "-name", "PELBUX", "WM_NAME", "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS", "_NET_WM_ICON"});
    int sw = field(root, "Width"), sh = field(root, "Height");
    int w = field(win, "Width"), h = field(win, "Height");
    int x = field(win, "Absolute upper-left X"), y = field(win, "Absolute upper-left Y");
    results.add("x-window-size", w == 420 && h == 680, std::to_string(w) + "x" + std::to_string(h));
    // On a 1920x1080 screen a 420x680 window belongs at (1920-420)/2 = 750 and (1080-680)/2 = 200.
    // One pixel either way is allowed for rounding of odd differences.
    results.add("x-window-centred", std::abs(x - (sw - w) / 2) <= 1 && std::abs(y - (sh - h) / 2) <= 1,
                std::to_string(x) + "," + std::to_string(y) + " on " + std::to_string(sw) + "x" +
                    std::to_string(sh));
    // xprop prints the property's type with its name, and either of the two text types is
    // accepted.
    results.add("x-window-title", props.find("WM_NAME(STRING) = \"PELBUX\"") != std::string::npos ||
                                      props.find("WM_NAME(UTF8_STRING) = \"PELBUX\"") != std::string::npos,
                "");
    // Motif hints: flags with the decorations bit (2) set and decorations 0.
    std::smatch m;
    // The order of the conditions matters: when the search fails, the captures are empty and
    // std::stoi would throw on them. Both captures are read as hexadecimal.
    bool undecorated = std::regex_search(props, m, std::regex(R"(_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x(\d+), 0x\d+, 0x(\d+))")) &&
                       (std::stoi(m[1], nullptr, 16) & 2) && std::stoi(m[2], nullptr, 16) == 0;
    results.add("x-window-undecorated", undecorated, "");
    // Equal minimum and maximum sizes are how a window tells the window manager that it cannot be
    // resized.
    bool fixed = props.find("minimum size: 420 by 680") != std::string::npos &&
                 props.find("maximum size: 420 by 680") != std::string::npos;
    results.add("x-window-not-resizable", fixed, "");
    results.add("x-window-icon", props.find("Icon (32 x 32)") != std::string::npos, "");
}

// Takes the digits between the label's first occurrence and the end of that line: "= 0, 27, 1920,
// 1053" with the label "=" gives 0, 27, 1920, 1053. An absent label gives an empty list, and a
// minus sign is not read.
std::vector<long> numbers_after(const std::string& text, const std::string& label) {
    std::vector<long> out;
    auto at = text.find(label);
    if (at == std::string::npos) return out;
    std::string rest = text.substr(at + label.size());
    rest = rest.substr(0, rest.find('\n'));
    // A named object, as is rest, because the regex iterators point into both for the whole loop.
    std::regex num(R"(\d+)");
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), num); it != std::sregex_iterator(); ++it)
        out.push_back(std::stol(it->str()));
    return out;
}

// The window on a screen too small for it, in device pixels as the X server and the window
// manager see them: inside the work area (_NET_WORKAREA of the first desktop), centred in it,
// smaller than designed in the designed shape, and still of one fixed size.
void check_x_fit(Results& results, int scale) {
    std::string area_text = run_out({"xprop", "-root", "_NET_WORKAREA"});
    std::string win = run_out({"xwininfo", "-name", "PELBUX"});
    std::string hints = run_out({"xprop", "-name", "PELBUX", "WM_NORMAL_HINTS"});
    auto area = numbers_after(area_text, "=");
    // Each desktop has four numbers: x, y, width, height. Without the first four nothing can be
    // compared, so one failure is recorded and the other window checks stay unreported, which main
    // then lists as missing.
    if (area.size() < 4) {
        results.add("x-window-in-work-area", false, "no work area: " + area_text);
        return;
    }
    long ax = area[0], ay = area[1], aw = area[2], ah = area[3];
    long w = field(win, "Width"), h = field(win, "Height");
    long x = field(win, "Absolute upper-left X"), y = field(win, "Absolute upper-left Y");
    std::string geo = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                      std::to_string(y) + " in " + std::to_string(aw) + "x" + std::to_string(ah) + "+" +
                      std::to_string(ax) + "+" + std::to_string(ay);
    // The tests for w and h above zero matter when no window was found: field then gives -1 for
    // everything, and those values must not count as a window that fits.
    results.add("x-window-in-work-area", w > 0 && h > 0 && x >= ax && y >= ay && x + w <= ax + aw && y + h <= ay + ah, geo);
    // One logical pixel is scale device pixels, hence the tolerance. At scale 2, a 420x600 window
    // in a 1280x700 area at 0,20 belongs at 430,70, and x may lie from 428 to 432.
    results.add("x-window-centred-in-work-area",
                std::abs(x - (ax + (aw - w) / 2)) <= scale && std::abs(y - (ay + (ah - h) / 2)) <= scale, geo);
    // Smaller than 420 × 680 at this scale, and of the same shape to within a logical pixel.
    results.add("x-window-shape", h < 680L * scale && w < 420L * scale && std::abs(w * 680 - h * 420) <= 680L * scale, geo);
    // The limits are compared with the size just measured, since the fitted size depends on the
    // screen and cannot be written down here.
    std::string fixed = std::to_string(w) + " by " + std::to_string(h);
    results.add("x-window-not-resizable", hints.find("minimum size: " + fixed) != std::string::npos &&
                                              hints.find("maximum size: " + fixed) != std::string::npos, hints);
}

// A coroutine takes its inputs as parameters (copied into its frame), never as captures of a
// temporary lambda.
asio::awaitable<void> slow_echo(Runtime& rt, int value, Resolver r) {
    // Taken before the co_await, while still on the thread that started the coroutine's body; the
    // worker compares its own id with it, so the answer shows whether the blocking work really
    // left that thread.
    auto main_id = std::this_thread::get_id();
    auto got = co_await rt.blocking([value, main_id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        return std::make_pair(value, std::this_thread::get_id() != main_id);
    });
    if (!got) {
        r.reject(got.error());
        co_return;
    }
    r.resolve(ojson{{"value", got->first}, {"thread", got->second ? "pool" : "same"}});
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_dir;
    bool expect_stored = false;
    bool fit_screen = false;
    for (int i = 1; i < argc; ++i) {
        // The value is consumed together with its flag. A trailing --data-dir without a value is
        // ignored, which leaves data_dir empty and ends in the usage message.
        if (!std::strcmp(argv[i], "--data-dir") && i + 1 < argc) data_dir = argv[++i];
        if (!std::strcmp(argv[i], "--expect-stored")) expect_stored = true;
        if (!std::strcmp(argv[i], "--fit-screen")) fit_screen = true;
    }
    if (data_dir.empty()) {
        std::fprintf(stderr, "usage: gui_probe --data-dir DIR [--expect-stored]\n");
        return 2;
    }
    auto results = std::make_shared<Results>();
    auto opener = std::make_shared<RecordingOpener>();

    gtk::GtkShellOptions options;
    options.ports.opener = opener;
    options.website_data_dir = data_dir;
    options.console_to_stdout = true;
    gtk::GtkShell shell(options);

    AppBuilder b;
    b.context(build_app_context());
    // The code passed to exit here is what shell.run returns below, so closing the main window is
    // the way to a passing run. Other events get the default response.
    b.on_window_event([results](AppHandle& app, const std::string& label, WindowEvent ev) {
        // As the program does while not connected: a close request ends the application.
        if (ev == WindowEvent::CloseRequested && label == "main") {
            results->add("close-request-hook", true, "");
            app.exit().exit(0);
        }
        return WindowEventResponse{};
    });
    b.setup([results](AppHandle& app) {
        // A page that never finishes must not hang the test run.
        std::thread([&app, results] {
            // The thread is not cancelled when the page finishes early; it is still asleep when
            // main ends the process. If it does fire, both the failed "timeout" entry and the exit
            // code 3 fail the run.
            std::this_thread::sleep_for(std::chrono::seconds(40));
            results->add("timeout", false, "the page did not finish its checks");
            app.exit().exit(3);
        }).detach();
    });
    b.on_second_instance([](AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
        app.events().emit("second-start", json{{"argv", args}, {"cwd", cwd}});
    });
    // Returning true claims the command, false says the name is unknown. A claimed call must be
    // answered through its resolver, at once or later; branches that answer later copy the
    // resolver, because the call is only lent to the handler.
    b.invoke_handler([results, opener, expect_stored, fit_screen, &shell](AppHandle& app, CommandCall& call) {
        const std::string& n = call.name;
        if (n == "config") {
            call.resolver.resolve(ojson{{"expectStored", expect_stored}, {"fitScreen", fit_screen}});
        } else if (n == "report") {
            // A malformed report counts against the run: a missing "ok" reads as false, and a
            // missing name is filed under "?", which the last loop in main still looks at.
            results->add(json_read::get_string(call.args, "name").value_or("?"),
                         json_read::get_bool(call.args, "ok").value_or(false),
                         json_read::get_string(call.args, "detail").value_or(""));
            call.resolver.resolve(nullptr);
        } else if (n == "echo") {
            call.resolver.resolve(json_read::to_ordered(call.args));
        } else if (n == "fail_with") {
            std::string text = json_read::get_string(call.args, "text").value_or("");
            if (auto kind = json_read::get_string(call.args, "kind"))
                call.resolver.deliver(Answer::failure(std::move(text), *kind));
            else
                call.resolver.reject(std::move(text));
        } else if (n == "slow_echo") {
            Runtime& rt = app.runtime();
            auto value = call.args.value("value", 0);
            Resolver r = call.resolver;
            rt.spawn(slow_echo(rt, value, r));
        } else if (n == "emit_three") {
            // One thread emits all three ticks in turn, so the page can expect them in the order
            // 1, 2, 3.
            call.resolver.resolve(nullptr);
            std::thread([&app] {
                for (int i = 1; i <= 3; ++i) app.events().emit("probe-tick", json{{"n", i}});
            }).detach();
        } else if (n == "second_instance") {
            // As the single-instance owner does when a second copy hands over its command line.
            std::thread([&shell, args = call.args] {
                shell.deliver_second_instance(
                    json_read::get_string_list(args, "argv").value_or(std::vector<std::string>{}), "/tmp");
            }).detach();
            call.resolver.resolve(nullptr);
        } else if (n == "opened") {
            call.resolver.resolve(ojson(opener->list()));
        } else if (n == "check_x_window") {
            Resolver r = call.resolver;
            // The X tools run as child processes and may take seconds, so they are kept off the
            // thread that serves the page. The answer goes out after the last result is recorded,
            // so a page that waits for it cannot finish ahead of these checks.
            app.runtime().spawn_blocking([results, r] {
                check_x_window(*results);
                r.resolve(nullptr);
            });
        } else if (n == "check_x_fit") {
            Resolver r = call.resolver;
            // A missing scale counts as 1 and a fraction is cut off, so 1.5 becomes 1.
            int scale = static_cast<int>(json_read::get_number(call.args, "scale").value_or(1));
            app.runtime().spawn_blocking([results, r, scale] {
                check_x_fit(*results, scale);
                r.resolve(nullptr);
            });
        } else if (n == "done") {
            // This only sets the flag; the loop keeps running until the window is closed or the
            // timeout fires.
            std::lock_guard lk(results->mu);
            results->done = true;
            call.resolver.resolve(nullptr);
        } else {
            return false;
        }
        return true;
    });

    auto built = shell.build(b.take());
    if (!built) {
        std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
        return 1;
    }
    int code = shell.run();
    std::printf("exit code %d\n", code);

    // A separate list, because the full one demands a window of exactly 420x680, which a screen
    // without that room cannot show.
    static const std::set<std::string> kExpectedFit = {
        "page-boots", "page-layout-as-designed", "bottom-bar-visible", "x-window-in-work-area",
        "x-window-centred-in-work-area", "x-window-shape", "x-window-not-resizable", "close-request-hook"};
    // The names must match the reported ones letter for letter. A new check belongs here too, or
    // nobody notices when it stops being reported.
    static const std::set<std::string> kExpectedAll = {
        "page-boots", "inline-script-blocked", "cssom-applies", "runtime-style-element-blocked",
        "invoke-sync", "invoke-async", "invoke-failure-text", "invoke-failure-kind", "unknown-command",
        "app-version-refused", "tray-unimplemented", "deep-link-null", "window-queries",
        "window-unknown-label", "events-in-order", "unlisten-stops-events", "page-emit-roundtrip",
        "navigation-refused", "links-to-opener", "local-storage", "x-window-size",
        "x-window-centred", "x-window-title", "x-window-undecorated", "x-window-not-resizable", "x-window-icon",
        "close-request-hook", "second-instance", "dynamic-import"};
    const auto& kExpected = fit_screen ? kExpectedFit : kExpectedAll;
    // Held until the process ends, so a late thread can neither change the map during the verdict
    // nor print a result after it.
    std::lock_guard lk(results->mu);
    bool ok = code == 0 && results->done;
    for (const auto& name : kExpected) {
        auto it = results->passed.find(name);
        if (it == results->passed.end() || !it->second) {
            std::printf("MISSING-OR-FAILED %s\n", name.c_str());
            ok = false;
        }
    }
    // Catches failures outside the expected list, such as "timeout".
    for (const auto& [name, passed] : results->passed) ok = ok && passed;
    std::printf("%s\n", ok ? "ALL PASSED" : "SOME FAILED");
    std::fflush(stdout);
    // Leaves without running destructors, because detached threads may still hold references to
    // the app and the shell. It need not flush stdio either, hence the flush just before.
    std::_Exit(ok ? 0 : 1);
}
