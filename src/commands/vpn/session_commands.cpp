#include "commands/vpn/session_commands.hpp"

#include "commands/vpn/desktop_error.hpp"

namespace pelbux {
namespace {

void log_request(XrayState& state, std::string_view text) {
    std::lock_guard lk(state.log->mu);
    app_log_line(*state.log, text);
}

// Tears a session down on the blocking pool; the error is the crash text for `label`.
asio::awaitable<Result<void, std::string>> teardown_on_pool(shell::AppHandle& app,
                                                            std::shared_ptr<EngineSession> session,
                                                            std::string_view label) {
    auto engine = tunnel_engine();
    auto job = [engine, session]() mutable {
        if (engine) engine->teardown(std::move(session));
    };
    session.reset();
    auto pending = app.runtime().blocking(std::move(job));
    auto done = co_await std::move(pending);
    if (!done) co_return unexpected(worker_crash_message(label, done.error()));
    co_return Result<void, std::string>();
}

}  // namespace

std::string worker_crash_message(std::string_view label, std::string_view description) {
    std::string message = "рабочий поток «";
    message.append(label).append("» завершился аварийно: ").append(description);
    return into_user_message(make_desktop_error(ErrorKind::ConnectFailed, std::move(message)));
}

asio::awaitable<shell::Answer> connect_vpn(shell::AppHandle& app, std::shared_ptr<XrayState> state,
                                           ConnectArgs args) {
    log_request(*state, "[desktop] Запрос на подключение к " + args.server_host + ":" +
                            std::to_string(args.xray_port));

    if (auto previous = state->take_session()) {
        auto pending = teardown_on_pool(app, std::move(previous), kJobTeardownPrevious);
        auto down = co_await std::move(pending);
        if (!down) co_return shell::Answer::failure(std::move(down).error());
    }

    auto request = std::make_shared<ConnectRequest>();
    request->server_host = args.server_host;
    request->server_domain = args.server_domain;
    request->vless_uuid = args.vless_uuid;
    request->connect_config = args.connect_config;
    request->config_source = args.config_source;
    request->xray_port = args.xray_port;
    auto engine = tunnel_engine();
    auto log = state->log;
    auto* app_ptr = &app;
    auto connect_job = [engine, request, log,
                        app_ptr]() -> Result<std::shared_ptr<EngineSession>, DesktopError> {
        if (!engine) {
            return unexpected(
                make_desktop_error(ErrorKind::ConnectFailed, "движок туннеля не установлен"));
        }
        return engine->connect(*request, *app_ptr, log);
    };
    auto pending = app.runtime().blocking(std::move(connect_job));
    auto job = co_await std::move(pending);
    if (!job) co_return shell::Answer::failure(worker_crash_message(kJobConnect, job.error()));
    auto connected = std::move(job).value();
    if (!connected)
        co_return shell::Answer::failure(into_user_message(std::move(connected).error()));

    // Another connect_vpn running alongside may have stored a session meanwhile.
    if (auto displaced = state->store_session(std::move(connected).value())) {
        auto pending_down = teardown_on_pool(app, std::move(displaced), kJobTeardownPrevious);
        auto down = co_await std::move(pending_down);
        if (!down) co_return shell::Answer::failure(std::move(down).error());
    }
    state->set_connected_server(std::move(args.server_name));
    state->set_connected(true);
    co_return shell::Answer::success(nullptr);
}

asio::awaitable<shell::Answer> disconnect_vpn(shell::AppHandle& app,
                                              std::shared_ptr<XrayState> state) {
    log_request(*state, "[desktop] Запрос на отключение туннеля");
    if (auto session = state->take_session()) {
        auto pending = teardown_on_pool(app, std::move(session), kJobDisconnect);
        auto down = co_await std::move(pending);
        if (!down) co_return shell::Answer::failure(std::move(down).error());
    }
    state->set_connected_server(std::nullopt);
    state->set_connected(false);
    co_return shell::Answer::success(nullptr);
}

bool get_vpn_status(XrayState& state) {
    return state.session_running();
}

nlohmann::ordered_json get_vpn_state(XrayState& state) {
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["running"] = state.session_running();
    report["starting"] = false;
    report["health"] = nullptr;
    report["sessionSince"] = nullptr;
    report["uptimeMs"] = nullptr;
    report["reconnects"] = 0;
    report["alwaysOn"] = "unknown";
    // A session that every heal failed to save is over: the page shows its error as after a
    // failed connect.
    const auto ended = state.session_ended_error();
    report["lastError"] = ended ? nlohmann::ordered_json(*ended) : nlohmann::ordered_json(nullptr);
    report["desired"] = false;
    return report;
}

std::optional<std::string> get_connected_server(const XrayState& state) {
    return state.connected_server();
}

}  // namespace pelbux
