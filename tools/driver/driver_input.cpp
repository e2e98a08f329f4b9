/*
 * Plays a script of JSON lines from stdin against a headless shell, one line at a time and in
 * order. Commands are posted to the shell's main thread and answered through a resolver, which
 * writes the output line and then updates the shared `Pending` state. The other actions go through
 * `run_sync` on that thread, except a sleep, which holds the input thread itself. Lines that
 * cannot be used are reported on stderr and skipped. At the end of input the loop waits a limited
 * time for answers still owed.
 */
#include "driver_input.hpp"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "commands/vpn/session_log.hpp"
#include "commands/vpn/tech_log.hpp"
#include "commands/vpn/xray_state.hpp"
#include "common/json_read.hpp"
#include "shell/headless/protocol_lines.hpp"

namespace pelbux::driver {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Answers still owed to the output.
struct Pending {
    // Guards `count` and also the `answered` flag of each command, since both are read in waits on
    // `cv`.
    std::mutex mu;
    std::condition_variable cv;
    // Commands posted but not yet answered.
    long count = 0;
};

void complain(const std::string& what) {
    std::cerr << "pelbux-driver: " << what << "\n";
}

void call_command(headless::HeadlessShell& shell,
                  const std::shared_ptr<headless::OutputWriter>& out,
                  const std::shared_ptr<Pending>& pending, const json& doc) {
    auto name = json_read::get_string(doc, "cmd");
    // The caller only checks that `cmd` exists, so a value that is not a string is caught here.
    if (!name) {
        complain("\"cmd\" must be a string");
        return;
    }
    const json* id_ptr = json_read::member(doc, "id");
    // Echoed in the answer line as it was given, or as null when left out, so a script can match
    // `nowait` answers to their commands.
    ojson id = id_ptr ? json_read::to_ordered(*id_ptr) : ojson(nullptr);
    const json* args_ptr = json_read::member(doc, "args");
    json args = args_ptr ? *args_ptr : json(nullptr);
    bool nowait = json_read::get_bool(doc, "nowait").value_or(false);

    // Shared, because with `nowait` this function returns before the answer and the resolver must
    // still have something to write to.
    auto answered = std::make_shared<bool>(false);
    {
        std::lock_guard lk(pending->mu);
        // Counted before the post, since the main thread may answer at once and would otherwise
        // take the count below zero.
        ++pending->count;
    }
    shell::Resolver resolver([out, pending, answered, id](shell::Answer a) {
        // Written before the count drops, so a waiter that wakes up can rely on the answer having
        // been handed to the output.
        out->text_line(headless::answer_line(id, a));
        std::lock_guard lk(pending->mu);
        --pending->count;
        *answered = true;
        pending->cv.notify_all();
    });
    // The task holds the shell by reference, so the shell must outlive it.
    shell.main_thread().post(
        [&shell, call = shell::CommandCall{*name, std::move(args), resolver}]() mutable {
            shell.call(std::move(call), "main");
        });
    if (nowait) return;
    std::unique_lock lk(pending->mu);
    // Has no time limit, unlike the wait at the end of input: the next line is handled only after
    // this answer. The flag is per command, so an answer to an earlier `nowait` command does not
    // end the wait.
    pending->cv.wait(lk, [&] { return *answered; });
}

// Both words must match exactly. Anything else gives no click at all rather than one with a
// default button or state.
std::optional<shell::TrayClick> parse_click(const json& v) {
    auto button = json_read::get_string(v, "button");
    auto state = json_read::get_string(v, "state");
    if (!button || !state) return std::nullopt;
    shell::TrayClick click;
    if (*button == "left") {
        click.button = shell::TrayClick::Button::Left;
    } else if (*button == "right") {
        click.button = shell::TrayClick::Button::Right;
    } else if (*button == "middle") {
        click.button = shell::TrayClick::Button::Middle;
    } else {
        return std::nullopt;
    }
    if (*state == "up") {
        click.state = shell::TrayClick::State::Up;
    } else if (*state == "down") {
        click.state = shell::TrayClick::State::Down;
    } else {
        return std::nullopt;
    }
    return click;
}

// The first matching key decides: a line with both `cmd` and `tray_menu` runs only the command. A
// getter that finds nothing usable passes the line on to the next test.
void handle_line(headless::HeadlessShell& shell, const std::shared_ptr<headless::OutputWriter>& out,
                 const std::shared_ptr<Pending>& pending, const json& doc) {
    auto& main = shell.main_thread();
    if (json_read::member(doc, "cmd")) {
        call_command(shell, out, pending, doc);
    } else if (const json* argv_v = json_read::get_array(doc, "second_instance")) {
        std::vector<std::string> argv;
        for (const auto& a : *argv_v) {
            // Elements that give no string are dropped and the rest keep their order.
            if (auto s = json_read::as_string(a)) argv.push_back(*s);
        }
        main.run_sync([&] { shell.second_instance(argv, "/"); });
    } else if (auto ev = json_read::get_string(doc, "window_event")) {
        // An unknown event name is still delivered, as `Other`.
        shell::WindowEvent event = shell::WindowEvent::Other;
        if (*ev == "close_requested") event = shell::WindowEvent::CloseRequested;
        if (*ev == "destroyed") event = shell::WindowEvent::Destroyed;
        main.run_sync([&] { shell.window_event("main", event); });
    } else if (auto item = json_read::get_string(doc, "tray_menu")) {
        main.run_sync([&] { shell.tray().choose_menu_item(*item); });
    } else if (const json* click_v = json_read::get_object(doc, "tray_click")) {
        auto click = parse_click(*click_v);
        if (!click) {
            complain("tray_click needs button left|right|middle and state up|down");
            return;
        }
        main.run_sync([&] { shell.tray().click(*click); });
    } else if (auto text = json_read::get_string(doc, "tech_log")) {
        main.run_sync([&] { tech_log(*text); });
    } else if (auto xline = json_read::get_string(doc, "xray_line")) {
        main.run_sync([&] {
            auto state = shell.handle()->states().expect<XrayState>();
            push_xray_log(state->log, *xline);
        });
    } else if (auto ms = json_read::get_int(doc, "sleep_ms")) {
        // Sleeps on the input thread, so the main thread can go on working meanwhile. Zero and
        // negative values do not wait.
        if (*ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    } else {
        complain("unknown input line");
    }
}

}  // namespace

void run_input(headless::HeadlessShell& shell, std::shared_ptr<headless::OutputWriter> out,
               bool wait_for_tray) {
    // Start-up builds the tray as a task of its own; letting it settle first keeps the first
    // lines of a script from racing it.
    if (wait_for_tray) shell.tray().wait_settled(std::chrono::seconds(5));
    auto pending = std::make_shared<Pending>();
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto doc = json_read::parse(line);
        if (!doc || !doc->is_object()) {
            complain("input line is not a JSON object");
            continue;
        }
        handle_line(shell, out, pending, *doc);
    }
    {
        std::unique_lock lk(pending->mu);
        // Returns after the limit even if answers are missing. A late resolver still finds
        // `pending`, as it holds its own share of it.
        pending->cv.wait_for(lk, kPendingAnswerWait, [&] { return pending->count == 0; });
    }
}

}  // namespace pelbux::driver
