/*
 * Waits for a freshly started core to create its TUN device, then hands over to the route and DNS
 * set-up. Each round of wait_tun_up checks first that the core is still alive, then asks TunWatch
 * whether the device exists, then sleeps. TunWatch spares `ip` processes by relying on the
 * generation that the output readers store in the shared counters.
 */
#include "commands/desktop_tun/session/tun_wait.hpp"

#include <thread>

namespace pelbux::session {

namespace {
// The readers end a moment after the core: their pipes hold what it printed last.
constexpr std::chrono::milliseconds kReadersEndWait{1000};
}  // namespace

DesktopError core_died_error(const CoreOutput& output, std::string message) {
    ErrorKind kind = ErrorKind::CoreFailed;
    // Without counters there is no output to judge, so CoreFailed is returned at once; with them
    // the call may block for up to kReadersEndWait until both readers have ended.
    if (output.counters) {
        const std::string text = captured_output(*output.counters, output.generation, kReadersEndWait);
        kind = classify_error_text(text).value_or(ErrorKind::CoreFailed);
    }
    return make_error(kind, std::move(message));
}

bool tun_link_present(CommandRunner& runner, const std::string& tun) {
    return run_command_stdout(runner, {"ip", {"link", "show", tun}}).has_value();
}

TunWatch::TunWatch(CommandRunner& runner, std::string tun, TunWaitTiming timing,
                   const XrayCounters* counters, uint64_t generation)
    : runner_(runner),
      tun_(std::move(tun)),
      timing_(timing),
      counters_(counters),
      generation_(generation),
      until_(std::chrono::steady_clock::now() + timing.limit) {}

bool TunWatch::expired() const {
    return looks_ >= timing_.attempts || std::chrono::steady_clock::now() >= until_;
}

bool TunWatch::present() {
    if (expired()) return false;
    // A look is counted even when the system is not asked. With the defaults, looks 0, 10, 20 and
    // so on run `ip`, about every 250 ms, and so does look 399, the last one allowed.
    const int look = looks_++;
    // Comparing generations keeps an "up" line of an earlier core from counting for this one.
    const bool announced = counters_ && counters_->tun_up_generation.load() == generation_;
    // The first look, every line-announced look and every tenth one ask the system.
    if (!counters_ || announced || look % 10 == 0 || looks_ >= timing_.attempts)
        return tun_link_present(runner_, tun_);
    return false;
}

void TunWatch::pause() const { std::this_thread::sleep_for(timing_.interval); }

Result<RouteState, DesktopError> wait_tun_up(CommandRunner& runner, const std::string& tun,
                                             XrayChildCell& xray, EngineLog* log,
                                             const std::function<void()>& device_up,
                                             const std::vector<Ipv4>& bypass, const DnsFiles& files,
                                             TunWaitTiming timing, CoreOutput output) {
    bool up = false;
    TunWatch watch(runner, tun, timing, output.counters, output.generation);
    while (!watch.expired()) {
        // Checked before the device, so a dead core is reported with its own error kind at once
        // instead of as AdapterDown after the full wait.
        if (xray_exited(xray)) {
            return unexpected(core_died_error(output, "ядро Xray завершилось, не подняв адаптер " + tun));
        }
        if (watch.present()) {
            up = true;
            break;
        }
        watch.pause();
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
