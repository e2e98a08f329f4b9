#include "commands/vpn/secret_commands.hpp"

#include "commands/vpn/session_commands.hpp"

namespace pelbux {

asio::awaitable<shell::Answer> secret_get_token(shell::AppHandle& app) {
    auto* store = &app.secrets();
    auto get_job = [store] { return store->get_token(); };
    auto pending = app.runtime().blocking(std::move(get_job));
    auto job = co_await std::move(pending);
    if (!job) co_return shell::Answer::failure(worker_crash_message(kJobSecretStore, job.error()));
    auto token = std::move(job).value();
    if (!token) co_return shell::Answer::failure(std::move(token).error());
    if (!*token) co_return shell::Answer::success(nullptr);
    co_return shell::Answer::success(std::move(**token));
}

asio::awaitable<shell::Answer> secret_set_token(shell::AppHandle& app, std::string token) {
    auto* store = &app.secrets();
    auto shared_token = std::make_shared<std::string>(std::move(token));
    auto set_job = [store, shared_token] { return store->set_token(*shared_token); };
    auto pending = app.runtime().blocking(std::move(set_job));
    auto job = co_await std::move(pending);
    if (!job) co_return shell::Answer::failure(worker_crash_message(kJobSecretStore, job.error()));
    auto done = std::move(job).value();
    if (!done) co_return shell::Answer::failure(std::move(done).error());
    co_return shell::Answer::success(nullptr);
}

asio::awaitable<shell::Answer> secret_clear_token(shell::AppHandle& app) {
    auto* store = &app.secrets();
    auto clear_job = [store] { return store->clear_token(); };
    auto pending = app.runtime().blocking(std::move(clear_job));
    auto job = co_await std::move(pending);
    if (!job) co_return shell::Answer::failure(worker_crash_message(kJobSecretStore, job.error()));
    auto done = std::move(job).value();
    if (!done) co_return shell::Answer::failure(std::move(done).error());
    co_return shell::Answer::success(nullptr);
}

}  // namespace pelbux
