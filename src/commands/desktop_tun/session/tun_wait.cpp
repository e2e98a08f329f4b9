#include "commands/desktop_tun/session/tun_wait.hpp"

#include <thread>

namespace pelbux::session {

namespace {
// The readers end a moment after the core: their pipes hold what it printed last.
constexpr std::chrono::milliseconds kReadersEndWait{1000};
}  // namespace

DesktopError core_died_error(const CoreOutput& output, std::string message) {
    ErrorKind kind = ErrorKind::CoreFailed;
    if (output.counters) {
        const std::string text = captured_output(*output.counters, output.generation, kReadersEndWait);
        kind = classify_error_text(text).value_or(ErrorKind::CoreFailed);
    }
    return make_error(kind, std::move(message));
}

bool tun_link_present(CommandRunner& runner, const std::string& tun) {
    return run_command_stdout(runner, {"ip", {"link", "show", tun}}).has_value();
}

Result<RouteState, DesktopError> wait_tun_up(CommandRunner& runner, const std::string& tun,
                                             XrayChildCell& xray, EngineLog* log,
                                             const std::function<void()>& device_up,
                                             const std::vector<Ipv4>& bypass, const DnsFiles& files,
                                             TunWaitTiming timing, CoreOutput output) {
    bool up = false;
    for (int attempt = 0; attempt < timing.attempts; ++attempt) {
        if (xray_exited(xray)) {
            return unexpected(core_died_error(output, "ядро Xray завершилось, не подняв адаптер " + tun));
        }
        if (tun_link_present(runner, tun)) {
            up = true;
            break;
        }
        std::this_thread::sleep_for(timing.interval);
    }
    if (!up) {
        return unexpected(make_error(ErrorKind::AdapterDown,
                                     "адаптер " + tun + " не появился за 10 с после запуска ядра"));
    }
    if (log) log->app_line("[desktop] Интерфейс " + tun + " поднят");
    if (device_up) device_up();
    return setup_tun_routes_dns(runner, tun, bypass, log, files);
}

}  // namespace pelbux::session
