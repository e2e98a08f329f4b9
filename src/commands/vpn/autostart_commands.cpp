/*
 * Runs the launch-at-login manager's blocking calls on the blocking pool and turns their results
 * into answers for the page. Each coroutine unwraps two layers: the outer result tells whether the
 * job itself ran, the inner one what the manager reported.
 */
#include "commands/vpn/autostart_commands.hpp"

#include "commands/vpn/session_commands.hpp"

namespace pelbux {

Result<void, std::string> apply_autostart(shell::AppHandle& app, bool enable) {
    auto& manager = app.autostart();  // its absence ends the process: a wiring fault
    return enable ? manager.enable() : manager.disable();
}

Result<bool, std::string> autostart_enabled(shell::AppHandle& app) {
    return app.autostart().is_enabled();
}

asio::awaitable<shell::Answer> toggle_autostart(shell::AppHandle& app, bool enable) {
    auto* app_ptr = &app;
    // The job holds a plain pointer, so the app handle must outlive it. The lambda and the pending
    // job are named objects rather than temporaries inside the co_await expression.
    auto apply_job = [app_ptr, enable] { return apply_autostart(*app_ptr, enable); };
    auto pending = app.runtime().blocking(std::move(apply_job));
    auto job = co_await std::move(pending);
    if (!job) co_return shell::Answer::failure(worker_crash_message(kJobAutostart, job.error()));
    auto done = std::move(job).value();
    if (!done) co_return shell::Answer::failure(std::move(done).error());
    co_return shell::Answer::success(nullptr);
}

asio::awaitable<shell::Answer> get_autostart_status(shell::AppHandle& app) {
    auto* app_ptr = &app;
    auto status_job = [app_ptr] { return autostart_enabled(*app_ptr); };
    auto pending = app.runtime().blocking(std::move(status_job));
    auto job = co_await std::move(pending);
    if (!job) co_return shell::Answer::failure(worker_crash_message(kJobAutostart, job.error()));
    auto enabled = std::move(job).value();
    if (!enabled) co_return shell::Answer::failure(std::move(enabled).error());
    // Autostart being off is a success that carries false; failure means the state could not be
    // read.
    co_return shell::Answer::success(*enabled);
}

}  // namespace pelbux
