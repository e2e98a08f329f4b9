/*
 * Checks a session token's form and runs the secret store's get, set and clear as jobs on the
 * blocking pool. Each command unwraps two results: the outer one fails when the job crashed, the
 * inner one when the store reported an error. The jobs hold the store by raw pointer, so it must
 * outlive them.
 */
#include "commands/vpn/secret_commands.hpp"

#include "commands/vpn/session_commands.hpp"

namespace pelbux {

bool bearer_token_ok(std::string_view token) {
    if (token.empty() || token.size() > kTokenMaxBytes) return false;
    // Padding is set aside first: "ab==" has only "ab" checked, "a=b" fails at its inner "=", and
    // "==" is refused because nothing remains.
    size_t end = token.size();
    while (end > 0 && token[end - 1] == '=') --end;
    if (end == 0) return false;
    for (size_t i = 0; i < end; ++i) {
        const char c = token[i];
        // Explicit ranges keep the check independent of the locale, and bytes of non-ASCII
        // characters match none of them.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

asio::awaitable<shell::Answer> secret_get_token(shell::AppHandle& app) {
    auto* store = &app.secrets();
    auto get_job = [store] { return store->get_token(); };
    auto pending = app.runtime().blocking(std::move(get_job));
    auto job = co_await std::move(pending);
    if (!job) co_return shell::Answer::failure(worker_crash_message(kJobSecretStore, job.error()));
    auto token = std::move(job).value();
    if (!token) co_return shell::Answer::failure(std::move(token).error());
    // An empty store is a success with null, so the caller can tell it from a store failure.
    if (!*token) co_return shell::Answer::success(nullptr);
    co_return shell::Answer::success(std::move(**token));
}

asio::awaitable<shell::Answer> secret_set_token(shell::AppHandle& app, std::string token) {
    // Refused before a job is made, with a fixed text that does not repeat the token.
    if (!bearer_token_ok(token)) co_return shell::Answer::failure(std::string(kTokenRefusedText));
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
