#include "commands/phone_proxy/phone_commands.hpp"

#include "commands/desktop_tun/session/uplink.hpp"
#include "commands/phone_proxy/socks5_phone.hpp"
#include "commands/vpn/session_commands.hpp"
#include "commands/vpn/xray_state.hpp"
#include "common/text.hpp"

namespace pelbux::phone {

using shell::Answer;

Answer get_phone_proxy(shell::AppHandle& app) {
    return Answer::success(phone_proxy_answer(load_phone_proxy(app.paths())));
}

Answer set_phone_proxy(shell::AppHandle& app, PhoneProxy input, std::optional<std::string> password) {
    auto state = app.state<XrayState>();
    input = with_password(std::move(input), password, load_phone_proxy(app.paths()));
    auto saved = save_phone_proxy(app.paths(), state ? state->log.get() : nullptr, std::move(input));
    if (!saved) return Answer::failure(std::move(saved).error(), "PhoneSettings");
    return Answer::success(phone_proxy_answer(*saved));
}

asio::awaitable<Answer> test_phone_proxy(shell::AppHandle& app, PhoneProxy input,
                                         std::optional<std::string> password) {
    // The stored record, for a login whose password was left out (from the cache; the file is read once at most).
    input = with_password(std::move(input), password, load_phone_proxy(app.paths()));
    input.enabled = true;
    // Checked before any socket is opened, so an address outside the local network never
    // receives a packet.
    auto valid = validate_phone_proxy(input);
    if (!valid) co_return Answer::failure(std::move(valid).error(), "PhoneProxy");
    // Named before it is awaited: GCC 12 mishandles a temporary lambda inside co_await.
    auto pending =
        app.runtime().blocking([target = std::move(valid).value()] { return run_phone_test(target); });
    auto job = co_await std::move(pending);
    if (!job) co_return Answer::failure("Проверка не запустилась: " + job.error());
    if (!*job) co_return Answer::failure(std::move(*job).error(), "PhoneProxy");
    co_return Answer::success(job->value());
}

std::optional<std::string> phone_gateway(session::CommandRunner& runner) {
    auto route = session::default_route(runner);
    if (!route) return std::nullopt;
    auto address = text::parse_ipv4(route->gateway);
    if (!address || !session::is_private_lan_ipv4(*address)) return std::nullopt;
    return route->gateway;
}

asio::awaitable<Answer> detect_phone_gateway(shell::AppHandle& app) {
    auto pending = app.runtime().blocking([] { return phone_gateway(session::system_runner()); });
    auto job = co_await std::move(pending);
    if (!job) co_return Answer::failure(worker_crash_message("detect_phone_gateway", job.error()));
    if (!*job) co_return Answer::success(nullptr);
    co_return Answer::success(**job);
}

}  // namespace pelbux::phone
