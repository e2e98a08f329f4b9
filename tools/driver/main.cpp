// pelbux-driver: the real start-up, dispatcher and commands on the recording shell, driven by
// JSON lines on stdin and answering with JSON lines on stdout.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "commands/vpn/engine.hpp"
#include "common/clock.hpp"
#include "driver_input.hpp"
#include "fake_engine.hpp"
#include "lib/app_window.hpp"
#include "lib/run.hpp"

namespace {

constexpr const char* kUsage =
    "usage: pelbux-driver [--clock UNIX_SECONDS] [--save-dialog cancel|path:FILE|unavailable]\n"
    "                     [--no-tray] [--fake-engine ok|fail:KIND] [--config-home DIR]\n"
    "                     [--engine-socket PATH]\n";

int usage_error(const std::string& what) {
    std::cerr << "pelbux-driver: " << what << "\n" << kUsage;
    return 2;
}

std::optional<long long> parse_seconds(const std::string& s) {
    if (s.empty()) return std::nullopt;
    size_t used = 0;
    try {
        long long v = std::stoll(s, &used, 10);
        if (used != s.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pelbux;
    headless::HeadlessOptions options;
    std::optional<long long> clock_seconds;
    bool fake = false;
    std::optional<ErrorKind> fake_failure;
    RunOptions run_options;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--clock") {
            auto v = value();
            if (!v || !(clock_seconds = parse_seconds(*v)))
                return usage_error("--clock needs whole seconds");
        } else if (arg == "--save-dialog") {
            auto v = value();
            if (!v) return usage_error("--save-dialog needs a mode");
            if (*v == "cancel") {
                options.save_dialog = headless::ScriptedSaveDialog::Mode::Cancel;
            } else if (*v == "unavailable") {
                options.save_dialog = headless::ScriptedSaveDialog::Mode::Unavailable;
            } else if (v->starts_with("path:") && v->size() > 5) {
                options.save_dialog = headless::ScriptedSaveDialog::Mode::Path;
                options.save_path = v->substr(5);
            } else {
                return usage_error("unknown --save-dialog mode " + *v);
            }
        } else if (arg == "--no-tray") {
            options.no_tray = true;
        } else if (arg == "--fake-engine") {
            auto v = value();
            if (!v) return usage_error("--fake-engine needs ok or fail:KIND");
            fake = true;
            if (*v == "ok") {
                fake_failure.reset();
            } else if (v->starts_with("fail:")) {
                fake_failure = error_kind_from_name(v->substr(5));
                if (!fake_failure) return usage_error("unknown error kind " + v->substr(5));
            } else {
                return usage_error("unknown --fake-engine mode " + *v);
            }
        } else if (arg == "--engine-socket") {
            // The window's side alone: the engine's commands go to the engine on that socket.
            auto v = value();
            if (!v || v->empty()) return usage_error("--engine-socket needs a path");
            run_options.engine_socket = *v;
        } else if (arg == "--config-home") {
            auto v = value();
            if (!v) return usage_error("--config-home needs a directory");
            // Before anything reads the environment (paths are resolved when the app is built).
            ::setenv("XDG_CONFIG_HOME", v->c_str(), 1);
        } else {
            return usage_error("unknown argument " + arg);
        }
    }

    // Outlives every reader: the process ends without destroying it.
    if (clock_seconds) set_clock(new FixedWallClock(*clock_seconds));

    auto out = std::make_shared<headless::OutputWriter>(stdout);
    if (fake) set_tunnel_engine(std::make_shared<driver::FakeEngine>(out, fake_failure));

    auto shell = std::make_unique<headless::HeadlessShell>(options, out);
    std::atomic<bool> input_done{false};
    std::thread reader([&] {
        driver::run_input(*shell, out, true);
        input_done = true;
        shell->quit(0);
    });
    int code = run(*shell, run_options);
    if (!input_done) {
        // The application exited on its own (tray "quit", a close while not connected) or could
        // not be built: end now, as the real process does, whatever input is still unread.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    reader.join();
    shell.reset();
    return code;
}
