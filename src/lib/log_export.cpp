#include "lib/log_export.hpp"

#include "commands/vpn/log_commands.hpp"
#include "lib/engine_link.hpp"

namespace pelbux {

asio::awaitable<shell::Answer> export_logs_body(shell::AppHandle& app, CommandArgs args) {
    auto link = app.states().get<EngineLink>();
    if (!link) co_return co_await export_vpn_logs(app, args.state);
    auto pending = app.runtime().blocking(
        [link] { return link->call_and_wait("get_vpn_logs", shell::json::object(), kLogFetchBudget); });
    auto job = co_await std::move(pending);
    if (!job) co_return shell::Answer::failure(job.error());
    shell::Answer got = std::move(job).value();
    if (!got.ok) co_return got;
    std::vector<std::string> lines;
    if (got.value.is_array()) {
        lines.reserve(got.value.size());
        for (auto& line : got.value) {
            if (line.is_string()) lines.push_back(line.get<std::string>());
        }
    }
    co_return co_await export_log_lines(app, std::move(lines));
}

}  // namespace pelbux
