// The executor for every external program the engine runs to completion (ip, resolvectl, id and
// the core's API command), and the classification of its failures into error kinds.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/desktop_tun/session/error_seam.hpp"
#include "common/result.hpp"

namespace pelbux::session {

struct Command {
    std::string program;  // name (looked up in the fixed PATH) or path
    std::vector<std::string> args;
    std::optional<std::string> cwd = {};
    // Standard input's text (ip's batch of commands); the null device when absent.
    std::optional<std::string> input = {};
};

// What ran and how it failed. `stdout`/`stderr` are macros of the C library, hence the suffix.
struct CommandFailure {
    std::string program;      // as given, invalid UTF-8 replaced
    std::string args;         // joined by one space
    std::string stdout_text;  // trimmed; empty when the program did not start
    std::string stderr_text;
    std::optional<std::string> status;       // exit status text; absent when it did not start
    std::optional<std::string> spawn_error;  // the system's text when it did not start
};

// The seam between the engine and the operating system's programs: the real runner spawns them,
// tests substitute a scripted one.
class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    // Runs to completion; the trimmed standard output on exit code 0, else the failure record.
    virtual Result<std::string, CommandFailure> run(const Command& cmd) = 0;
};

// Runs programs through the common spawner: argument vector, fixed PATH, standard input from the
// null device, both outputs captured, no time limit.
class SystemCommandRunner final : public CommandRunner {
  public:
    Result<std::string, CommandFailure> run(const Command& cmd) override;
};

// The process-wide real runner (never destroyed).
CommandRunner& system_runner();

Result<std::string, CommandFailure> run_command(CommandRunner& runner, const Command& cmd);
// The output on success, nothing on any failure (no log line).
std::optional<std::string> run_command_stdout(CommandRunner& runner, const Command& cmd);
// A failure becomes a DesktopError through command_failure_error.
Result<std::string, DesktopError> run_command_logged(CommandRunner& runner, const Command& cmd);

DesktopError command_failure_error(CommandFailure failure);

// Many ip commands (each one argument vector, without the program) in one `ip -force -batch -`:
// one process however many there are. The answer holds one entry per command, in order: nothing
// when it succeeded, else the failure record it would have given on its own (program "ip", its
// arguments, what ip wrote about that line, exit status 2 as ip gives for a refused request),
// so its error text is the one of the single command. When the batch itself did not start or
// gave no account of its lines, every command gets that failure under its own arguments.
std::vector<std::optional<CommandFailure>> run_ip_batch(
    CommandRunner& runner, const std::vector<std::vector<std::string>>& commands);
std::optional<ErrorKind> classify_error_text(std::string_view text);

// "exit status N" or "killed by signal N (NAME)".
std::string exit_status_text(std::optional<int> code, std::optional<int> signal);

}  // namespace pelbux::session
