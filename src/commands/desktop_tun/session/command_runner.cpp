/*
 * Runs external commands and turns their failures into typed errors with a readable message.
 * SystemCommandRunner returns trimmed output or a CommandFailure; command_failure_error then picks
 * the error kind from the output text first and from the program's name second. run_ip_batch sends
 * many ip commands through one process and splits the outcome back to the single commands. Callers
 * pass the runner in, so the helpers work with any CommandRunner.
 */
#include "commands/desktop_tun/session/command_runner.hpp"

#include <string.h>

#include <array>
#include <charconv>

#include "commands/desktop_tun/session/lower_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace pelbux::session {
namespace {

// Phrases must be written in lower case, because classify_error_text lowers the text before it
// searches. The views point at string literals, which live as long as the program.
struct PhraseTable {
    ErrorKind kind;
    std::vector<std::string_view> phrases;
};

// Tried in order; the first table with a hit decides. Some phrases are the wording of other
// platforms' tools: the texts reach us through the core too, and cost nothing to keep.
const std::array<PhraseTable, 4>& phrase_tables() {
    static const std::array<PhraseTable, 4> tables = {{
        {ErrorKind::Permission,
         {"access is denied", "отказано в доступе", "requires elevation", "требует повышения",
          "permission denied", "недостаточно прав", "operation not permitted", "не имеет прав"}},
        {ErrorKind::PortBusy,
         {"address already in use", "only one usage of each socket address", "уже используется",
          "уже занят"}},
        // The core fails a TUN it cannot open with the bare errno text of the device's open,
        // ioctl or netlink call right after its start error. main/run.go prints
        //   fmt.Println("Failed to start:", err)
        // and err reads "main: failed to create server > ERRNO" in the cores we ran (the device
        // is opened while the configuration becomes a server) and
        // "app/proxyman/inbound: failed to start proxy > ERRNO" where the inbound opens it at its
        // start. "operation not permitted" stays with the Permission row above.
        {ErrorKind::TunDriver,
         {"failed to create server > no such file or directory",
          "failed to create server > no such device", "failed to create server > device or resource busy",
          "failed to create server > invalid argument", "failed to create server > link not found",
          "failed to start proxy > no such file or directory", "failed to start proxy > no such device",
          "failed to start proxy > device or resource busy", "failed to start proxy > invalid argument",
          "failed to start proxy > link not found",
          "wintun", "failed to create tun", "no such device or address",
          "the system cannot find the device"}},
        {ErrorKind::Network,
         {"network is unreachable", "сеть недоступна", "no route to host",
          "cannot assign requested address", "address not valid",
          "the network location cannot be reached"}},
    }};
    return tables;
}

// "/usr/sbin/ip" gives "ip" and "C:\tools\netsh.exe" gives "netsh", so the comparisons by name
// work for full paths of either style.
std::string program_base_name(const std::string& program) {
    size_t cut = program.find_last_of("/\\");
    std::string name = cut == std::string::npos ? program : program.substr(cut + 1);
    if (text::ends_with(name, ".exe")) name.resize(name.size() - 4);
    return to_lower_unicode(name);
}

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// Fallback for output with no known phrase: the kind follows from what the tool is used for.
// ConnectFailed is the answer for programs and scripts that match nothing here.
ErrorKind kind_from_program(const CommandFailure& f) {
    std::string name = program_base_name(f.program);
    std::string args = to_lower_unicode(f.args);
    if (name == "ip" || name == "route" || name == "ifconfig" || name == "resolvectl") {
        return ErrorKind::Routes;
    }
    if (name == "id") return ErrorKind::Permission;
    if (name == "schtasks") return ErrorKind::AutostartRights;
    if (name == "netsh") {
        return contains(args, "show interfaces") ? ErrorKind::AdapterDown : ErrorKind::Routes;
    }
    if (name == "powershell" || name == "pwsh") {
        if (contains(args, "pnputil") || contains(args, "get-pnpdevice"))
            return ErrorKind::TunDriver;
        // A script that names both Get-NetAdapter and Get-NetRoute is about routes, so it falls
        // through to the next test, where "netroute" matches.
        if (contains(args, "get-netadapter") && !contains(args, "get-netroute")) {
            return ErrorKind::AdapterDown;
        }
        if (contains(args, "netroute") || contains(args, "netipaddress")) return ErrorKind::Routes;
        return ErrorKind::ConnectFailed;
    }
    return ErrorKind::ConnectFailed;
}

std::string clean(std::string_view raw) {
    // The copy is made while the sanitised temporary still exists; a trimmed view of it would not
    // outlive this statement.
    return std::string(text::trim(text::sanitize_utf8(raw)));
}

// Arguments are joined without quoting, so the result is for messages and ip batch lines, not for
// a shell.
std::string join_args(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out.push_back(' ');
        out += text::sanitize_utf8(args[i]);
    }
    return out;
}

}  // namespace

// An exit code takes precedence over a signal. Signal 9 reads "killed by signal 9 (SIGKILL)"; a
// number without a known abbreviation is shown alone.
std::string exit_status_text(std::optional<int> code, std::optional<int> signal) {
    if (code) return "exit status " + std::to_string(*code);
    if (signal) {
        const char* abbrev = sigabbrev_np(*signal);
        std::string out = "killed by signal " + std::to_string(*signal);
        if (abbrev) out += std::string(" (SIG") + abbrev + ")";
        return out;
    }
    return "unknown exit status";
}

Result<std::string, CommandFailure> SystemCommandRunner::run(const Command& cmd) {
    process::SpawnOptions opts;
    opts.argv.reserve(cmd.args.size() + 1);
    opts.argv.push_back(cmd.program);
    for (const auto& a : cmd.args) opts.argv.push_back(a);
    opts.cwd = cmd.cwd;
    opts.capture_output = true;
    opts.stdin_null = true;
    opts.stdin_data = cmd.input;
    auto out = process::run(opts);
    CommandFailure f;
    f.program = text::sanitize_utf8(cmd.program);
    f.args = join_args(cmd.args);
    // A command that did not start has spawn_error and no status; one that ran and failed has a
    // status and no spawn_error. command_failure_error words its message by this difference.
    if (!out) {
        f.spawn_error = std::move(out).error();
        return unexpected(std::move(f));
    }
    // On success stderr is dropped, so warnings from a command that exits well do not reach the
    // caller.
    if (out->status.success()) return clean(out->out);
    f.stdout_text = clean(out->out);
    f.stderr_text = clean(out->err);
    f.status = exit_status_text(out->status.code, out->status.signal);
    return unexpected(std::move(f));
}

CommandRunner& system_runner() {
    static auto* runner = new SystemCommandRunner();  // leaked: used by detached threads at exit
    return *runner;
}

Result<std::string, CommandFailure> run_command(CommandRunner& runner, const Command& cmd) {
    return runner.run(cmd);
}

// For callers that need the output or nothing; the reason for a failure is lost here.
std::optional<std::string> run_command_stdout(CommandRunner& runner, const Command& cmd) {
    auto r = runner.run(cmd);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

// Writes no log itself: the failure becomes a DesktopError whose message holds the command line
// and, if the command ran, its status and output.
Result<std::string, DesktopError> run_command_logged(CommandRunner& runner, const Command& cmd) {
    auto r = runner.run(cmd);
    if (!r) return unexpected(command_failure_error(std::move(r).error()));
    return std::move(r).value();
}

std::optional<ErrorKind> classify_error_text(std::string_view text) {
    std::string lower = to_lower_unicode(text);
    for (const auto& table : phrase_tables()) {
        for (auto phrase : table.phrases) {
            if (contains(lower, phrase)) return table.kind;
        }
    }
    return std::nullopt;
}

// The output text outranks the program. An ip command that prints "Network is unreachable" gives
// Network, while one that prints "File exists" matches no phrase and gives Routes.
DesktopError command_failure_error(CommandFailure f) {
    std::optional<ErrorKind> kind = classify_error_text(f.stdout_text + " " + f.stderr_text);
    std::string message;
    if (f.spawn_error) {
        if (!kind) kind = ErrorKind::ConnectFailed;
        message = "команда не запустилась: " + f.program + " " + f.args + " — " + *f.spawn_error;
    } else {
        if (!kind) kind = kind_from_program(f);
        message = "команда завершилась с ошибкой (" + f.status.value_or("нет кода") +
                  "): " + f.program + " " + f.args + " | stdout: " + f.stdout_text +
                  " | stderr: " + f.stderr_text;
    }
    return make_error(*kind, std::move(message));
}

// The result runs parallel to the commands: an empty element means that no failure was pinned on
// that command. With -force ip goes on after a failed line, so later commands are still carried
// out.
std::vector<std::optional<CommandFailure>> run_ip_batch(
    CommandRunner& runner, const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::optional<CommandFailure>> out(commands.size());
    if (commands.empty()) return out;
    std::string input;
    // Each command must take exactly one line, since failures are matched by line number. An
    // argument with a space would be split by ip, and one with a line break would shift all later
    // numbers.
    for (const auto& args : commands) input += join_args(args) + "\n";
    auto ran = runner.run({"ip", {"-force", "-batch", "-"}, std::nullopt, std::move(input)});
    if (ran) return out;
    const CommandFailure& whole = ran.error();
    auto own = [&](size_t i) {
        CommandFailure f;
        f.program = "ip";
        f.args = join_args(commands[i]);
        return f;
    };
    // ip writes what it has to say about a line, then "Command failed -:N" for that line.
    bool accounted = false;
    if (!whole.spawn_error) {
        // Gathers the lines since the last marker. For "RTNETLINK answers: File exists" followed
        // by "Command failed -:2", the second command, out[1], gets the first line as its stderr
        // text.
        std::string said;
        size_t pos = 0;
        const std::string& err = whole.stderr_text;
        // The text was trimmed, so its last line has no line break; end then becomes the size and
        // pos moves past it, which ends the loop.
        while (pos <= err.size()) {
            size_t end = err.find('\n', pos);
            if (end == std::string::npos) end = err.size();
            const std::string_view line = text::trim(std::string_view(err).substr(pos, end - pos));
            pos = end + 1;
            constexpr std::string_view kFailed = "Command failed -:";
            if (line.substr(0, kFailed.size()) == kFailed) {
                size_t n = 0;
                const std::string_view num = line.substr(kFailed.size());
                auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
                // ip counts lines from 1 and the vector from 0. A number that does not parse or
                // lies outside the batch is ignored, which keeps the index in range.
                if (ec == std::errc() && n >= 1 && n <= commands.size()) {
                    CommandFailure f = own(n - 1);
                    f.stderr_text = std::string(text::trim(said));
                    // The status is set to 2 for the single command; the exit status of the whole
                    // batch is not used here.
                    f.status = exit_status_text(2, std::nullopt);
                    out[n - 1] = std::move(f);
                    accounted = true;
                }
                // Cleared even when the number was unusable, so that its text is not blamed on the
                // next failed command.
                said.clear();
            } else if (!line.empty()) {
                if (!said.empty()) said += "\n";
                said += line;
            }
        }
    }
    // When no line could be blamed, as when ip did not start, every command receives the whole
    // failure, so the caller cannot take the batch for a success. One matched line is enough to
    // skip this, and the commands without a marker then count as done.
    if (!accounted) {
        for (size_t i = 0; i < commands.size(); ++i) {
            CommandFailure f = own(i);
            f.stdout_text = whole.stdout_text;
            f.stderr_text = whole.stderr_text;
            f.status = whole.status;
            f.spawn_error = whole.spawn_error;
            out[i] = std::move(f);
        }
    }
    return out;
}

}  // namespace pelbux::session
