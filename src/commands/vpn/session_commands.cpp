#include "commands/vpn/session_commands.hpp"

#include "commands/vpn/desktop_error.hpp"
#include "commands/vpn/tech_log.hpp"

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

// A failed teardown's answer: the crash text of its job.
shell::Answer teardown_failed(std::string text) {
    return shell::Answer::failure(std::move(text),
                                  std::string(error_kind_name(ErrorKind::ConnectFailed)));
}

}  // namespace

std::string worker_crash_message(std::string_view label, std::string_view description) {
    std::string message = "рабочий поток «";
    message.append(label).append("» завершился аварийно: ").append(description);
    return into_user_message(make_desktop_error(ErrorKind::ConnectFailed, std::move(message)));
}

shell::Answer worker_crash_answer(std::string_view label, std::string_view description) {
    return shell::Answer::failure(worker_crash_message(label, description),
                                  std::string(error_kind_name(ErrorKind::ConnectFailed)));
}

shell::Answer error_answer(DesktopError e) {
    std::string kind(error_kind_name(e.kind));
    return shell::Answer::failure(into_user_message(std::move(e)), std::move(kind));
}

void await_cancelled_connects(const std::vector<std::shared_ptr<PendingConnect>>& connects) {
    for (const auto& c : connects) {
        if (!c->wait_done(kCancelledConnectWait))
            tech_log("отменённое подключение не завершилось за " +
                     std::to_string(kCancelledConnectWait.count()) + " с; сессию оно уже не сохранит");
    }
}

asio::awaitable<shell::Answer> connect_vpn(shell::AppHandle& app, std::shared_ptr<XrayState> state,
                                           ConnectArgs args) {
    log_request(*state, "[desktop] Запрос на подключение к " + args.server_host + ":" +
                            std::to_string(args.xray_port));

    // From here the connect is an entry of the session slot: a disconnect, a later connect or an
    // exit that empties the slot cancels it too. Whatever the way out, it is no longer pending
    // once it answers.
    std::shared_ptr<EngineSession> previous;
    auto ticket = state->begin_connect(args.server_name, previous);
    struct Ended {
        XrayState& state;
        PendingConnect& ticket;
        ~Ended() { state.end_connect(ticket); }
    } ended{*state, *ticket};

    if (previous) {
        auto pending = teardown_on_pool(app, std::move(previous), kJobTeardownPrevious);
        auto down = co_await std::move(pending);
        if (!down) co_return teardown_failed(std::move(down).error());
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
    auto connect_job = [engine, request, log, app_ptr,
                        ticket]() -> Result<std::shared_ptr<EngineSession>, DesktopError> {
        if (!engine) {
            return unexpected(
                make_desktop_error(ErrorKind::ConnectFailed, "движок туннеля не установлен"));
        }
        return engine->connect(*request, *app_ptr, log, *ticket);
    };
    auto pending = app.runtime().blocking(std::move(connect_job));
    auto job = co_await std::move(pending);
    if (!job) co_return worker_crash_answer(kJobConnect, job.error());
    auto connected = std::move(job).value();
    if (!connected) {
        // A cancelled connect says so, whatever step it was at: the user asked for it.
        if (ticket->cancel_reason()) {
            co_return shell::Answer::failure(std::string(kConnectCancelledText),
                                             std::string(kConnectCancelledKind));
        }
        co_return error_answer(std::move(connected).error());
    }

    // The commit stored the session and set the server and the flag. A session it found in the
    // slot (none while each connect cancels the earlier ones) is torn down here.
    if (auto displaced = ticket->take_displaced()) {
        auto pending_down = teardown_on_pool(app, std::move(displaced), kJobTeardownPrevious);
        auto down = co_await std::move(pending_down);
        if (!down) co_return teardown_failed(std::move(down).error());
    }
    co_return shell::Answer::success(nullptr);
}

asio::awaitable<shell::Answer> disconnect_vpn(shell::AppHandle& app,
                                              std::shared_ptr<XrayState> state) {
    log_request(*state, "[desktop] Запрос на отключение туннеля");
    auto emptied = state->cancel_connects_and_take("пришёл запрос на отключение");
    if (emptied.session) {
        auto pending = teardown_on_pool(app, std::move(emptied.session), kJobDisconnect);
        auto down = co_await std::move(pending);
        if (!down) co_return teardown_failed(std::move(down).error());
    }
    // A connect that was cancelled takes down what it made before it answers; until it has,
    // its core and routes are still there, and "disconnected" would not be true yet.
    if (!emptied.cancelled.empty()) {
        auto waiting = app.runtime().blocking(
            [cancelled = std::move(emptied.cancelled)] { await_cancelled_connects(cancelled); });
        auto waited = co_await std::move(waiting);
        if (!waited) co_return worker_crash_answer(kJobDisconnect, waited.error());
    }
    state->mark_disconnected();
    co_return shell::Answer::success(nullptr);
}

bool get_vpn_status(XrayState& state) {
    return state.session_running();
}

nlohmann::ordered_json get_vpn_state(XrayState& state) {
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["running"] = state.session_running();
    report["starting"] = state.connect_pending();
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
    // The commands' flag (true from a connect's success to a disconnect), which a window's close
    // reads to choose between hiding and quitting: a session that heals after a crash is still
    // connected while "running" is false for a moment.
    report["connected"] = state.connected();
    // Where the running session sends its traffic (a changed phone setting applies only at the
    // next connect); null while none runs.
    const auto phone = state.session_phone_mode();
    report["phoneMode"] = phone ? nlohmann::ordered_json(*phone) : nlohmann::ordered_json(nullptr);
    return report;
}

std::optional<std::string> get_connected_server(const XrayState& state) {
    return state.connected_server();
}

}  // namespace pelbux
