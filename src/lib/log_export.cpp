/*
 * Gets the session log's text, from the engine when there is a link and otherwise from this
 * process's own state, and passes it on for export with the page's locale.
 */
#include "lib/log_export.hpp"

#include "commands/vpn/log_commands.hpp"
#include "lib/engine_link.hpp"

namespace pelbux {

asio::awaitable<shell::Answer> export_logs_body(shell::AppHandle& app, CommandArgs args,
                                                std::optional<std::string> locale) {
    auto link = engine_link();
    if (!link) co_return co_await export_vpn_logs(app, args.state, locale);
    auto pending = app.runtime().blocking([link] {
        return link->call_and_wait("get_vpn_log_export", shell::json::object(), kLogFetchBudget);
    });
    auto job = co_await std::move(pending);
    // This is the failure of the pool job itself; a refusal by the engine arrives inside the job's
    // value and is checked next.
    if (!job) co_return shell::Answer::failure(job.error());
    shell::Answer got = std::move(job).value();
    // No engine, no lines: its failure is the export's answer.
    if (!got.ok) co_return got;
    if (!got.value.is_string()) co_return shell::Answer::failure(std::string(kNoLogsText));
    co_return co_await export_log_text(app, got.value.get<std::string>(), locale);
}

}  // namespace pelbux
