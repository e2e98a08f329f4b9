/*
 * Checks again and again whether a TLS connection made straight to the server still carries data,
 * and reports when the answer changes. One check resolves, connects, shakes hands, sends a small
 * HTTP request and reads until volume, silence, stream end or deadline settles it;
 * decide_freeze_outcome turns that reading into an outcome. The watch loop publishes and logs
 * changed outcomes, sends the first one on the channel, then pauses. Its contact with the outside
 * goes mostly through FreezeWatcherWorld, so the loop can run on a fake clock.
 */
#include "commands/desktop_tun/ladder/freeze_watcher.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "commands/desktop_tun/ladder/probe_socket.hpp"
#include "commands/desktop_tun/ladder/probe_tls.hpp"
#include "commands/desktop_tun/ladder/supervisor_ports.hpp"

namespace pelbux::ladder {
namespace {

using std::chrono::duration_cast;

constexpr milliseconds kConnectLimit{4000};
constexpr milliseconds kHandshakeBudget{4000};
constexpr milliseconds kReadBudget{20000};
constexpr milliseconds kSilence{kFreezeSilenceMs};

// Instants in the wrong order give 0; the unsigned cast would turn a negative difference into a
// huge silence.
uint64_t ms_between(ProbeClock::time_point from, ProbeClock::time_point to) {
    return to <= from ? 0 : static_cast<uint64_t>(duration_cast<milliseconds>(to - from).count());
}

FreezeRead read_until_verdict(SSL* ssl, int fd, ProbeClock::time_point start) {
    const Deadline deadline = start + kReadBudget;
    FreezeRead r;
    // Silence counts from here, before the first byte, so a server that accepts the request and
    // never answers reaches the freeze limit too.
    ProbeClock::time_point last_data = ProbeClock::now();
    char buf[16384];
    for (;;) {
        const ProbeClock::time_point now = ProbeClock::now();
        if (now >= deadline) return r;
        const uint64_t silent = ms_between(last_data, now);
        if (silent > kFreezeSilenceMs) {
            r.last_silence_ms = silent;
            return r;
        }
        // Waits no longer than the nearer of the two limits: after 3000 ms of silence with 10000
        // ms left the timeout is 5000, with 2000 ms left it is 2000.
        set_read_timeout(fd, std::min(kSilence - milliseconds(silent), time_left(deadline)));
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            last_data = ProbeClock::now();
            r.total += static_cast<uint64_t>(n);
            // Enough bytes settle the outcome, so the rest of the response is not waited for.
            if (r.total >= kFreezeEnoughBytes) return r;
            continue;
        }
        if (classify_tls_result(ssl, n) == TlsStep::WouldBlock) {
            r.last_silence_ms = ms_between(last_data, ProbeClock::now());
            // A wait can end before the silence limit, for instance when the deadline cut it
            // short. The loop then goes round and the checks at its top decide.
            if (r.last_silence_ms < kFreezeSilenceMs) continue;
            return r;
        }
        // A clean close and a read error both end here; the decision looks only at how much had
        // arrived by then.
        r.stream_ended = true;
        return r;
    }
}

std::string change_line(FreezeOutcome o, uint64_t total, const std::string& host,
                        uint16_t port) {
    const std::string at = host + ":" + std::to_string(port);
    switch (o) {
        case FreezeOutcome::Breathing:
            return "[desktop] Загран-плечо дышит: " + std::to_string(total) + " Б с " + at +
                   " за пределами туннеля — прямые ступени равноправны";
        case FreezeOutcome::Freeze:
            return "[desktop] Заморозка загран-плеча: TLS к " + at + " встал, данные не идут " +
                   std::to_string(kFreezeSilenceMs / 1000) +
                   " с — прямые ступени понижаю в приоритете, рулит RU-relay";
        case FreezeOutcome::DirectDown:
            return "[desktop] Прямое плечо к " + at +
                   " не поднимается — это не заморозка, дальше смотрит лестница";
        // Leaves the switch for the line below it, which also serves as the return for a value
        // outside the enum.
        case FreezeOutcome::Inconclusive:
            break;
    }
    return "[desktop] Проверка заморозки " + at + " неубедительна — советник молчит";
}

}  // namespace

// The order matters, volume first: 40000 bytes are Breathing however the reading ended. A stream
// that ended is Breathing with 1500 bytes and Inconclusive with 300, never a freeze. A stream
// still open after 5000 bytes is a Freeze at 8000 ms of silence and Inconclusive at 3000.
FreezeOutcome decide_freeze_outcome(const FreezeRead& read) {
    if (read.total >= kFreezeEnoughBytes) return FreezeOutcome::Breathing;
    if (read.stream_ended)
        return read.total >= kFreezeMinEndedBytes ? FreezeOutcome::Breathing
                                                  : FreezeOutcome::Inconclusive;
    return read.last_silence_ms >= kFreezeSilenceMs ? FreezeOutcome::Freeze
                                                    : FreezeOutcome::Inconclusive;
}

FreezeCheck check_foreign_leg(const std::string& host, const std::string& sni, uint16_t port,
                              const config::Resolver& resolver) {
    // The handshake and read budgets both count from here, so lookup and connect use them up: if
    // those take 3000 ms, the handshake has 1000 left and reading ends at 20000 at the latest.
    const ProbeClock::time_point start = ProbeClock::now();
    const FreezeCheck down{FreezeOutcome::DirectDown, 0};
    const auto address = config::resolve_ipv4(host, port, resolver);
    if (!address) return down;
    ConnectOutcome c = connect_ipv4(*address, port, kConnectLimit);
    if (!c.socket) return down;
    TlsConnection conn = TlsConnection::client(probe_tls_config(), std::move(c.socket), sni);
    if (!conn) return down;
    // Up to this point a failure means that the path did not come up, which is DirectDown; a
    // freeze needs a finished handshake.
    if (tls_handshake(conn, start + kHandshakeBudget) != TlsStep::Done) return down;

    const SigpipeGuard guard;
    // Connection: close asks the server to end the stream after its response, so a short page ends
    // as a closed stream and not as silence.
    const std::string request = "GET / HTTP/1.1\r\nHost: " + sni +
                                "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n"
                                "Connection: close\r\n\r\n";
    // The handshake succeeded but nothing was read, so neither DirectDown nor Freeze is shown.
    if (!tls_write_all(conn.ssl(), request, start + kReadBudget))
        return {FreezeOutcome::Inconclusive, 0};
    const FreezeRead read = read_until_verdict(conn.ssl(), conn.fd(), start);
    return {decide_freeze_outcome(read), read.total};
}

uint64_t uptime_ms() {
    // Created once and shared by later calls, so their times have one origin and can be compared.
    static const std::shared_ptr<supervisor::SupervisorClock> clock =
        supervisor::system_supervisor_clock();
    return clock->uptime_ms();
}

FreezeWatcherWorld real_freeze_world(const FreezeWatcherInputs& in) {
    FreezeWatcherWorld w;
    // The lambda takes copies because the caller moves its inputs away after this world is built.
    // sent is left empty, which the loop tests for.
    w.check = [host = in.host, sni = in.sni, port = in.port](int) {
        return check_foreign_leg(host, sni, port);
    };
    w.sleep_second = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    w.uptime = uptime_ms;
    w.publish = publish_freeze_mark;
    return w;
}

void watch_foreign_leg(FreezeWatcherInputs in, const FreezeWatcherWorld& world) {
    // Empty at first, so the first outcome counts as a change and is published and logged whatever
    // it is.
    std::optional<FreezeOutcome> previous;
    for (int n = 1;; ++n) {
        const FreezeCheck check = world.check(n);
        // A session that ended while the check ran publishes nothing: the values belong to
        // whichever session runs now.
        if (!in.keep_running->load()) return;
        // Compares the full outcome although only freeze or not is published: going from Breathing
        // to DirectDown publishes false again with a newer time.
        if (previous != check.outcome) {
            previous = check.outcome;
            // At least 1: the supervisor reads a time of 0 as "never".
            world.publish(check.outcome == FreezeOutcome::Freeze,
                          std::max<uint64_t>(world.uptime(), 1));
            if (in.log) in.log->app_line(change_line(check.outcome, check.total, in.host, in.port));
        }
        // The sender is dropped after its first use, so later rounds skip this block. By then the
        // first outcome has already been published.
        if (in.sender) {
            in.sender->send(static_cast<uint8_t>(check.outcome));
            in.sender.reset();
            if (world.sent) world.sent(static_cast<uint8_t>(check.outcome));
        }
        // About five minutes between checks, in one-second steps, so that a stopped session is
        // noticed within about a second.
        for (int i = 0; i < 300; ++i) {
            if (!in.keep_running->load()) return;
            world.sleep_second();
        }
    }
}

void watch_foreign_leg(FreezeWatcherInputs in) {
    // The world has to be built before the next line moves the inputs away.
    const FreezeWatcherWorld world = real_freeze_world(in);
    watch_foreign_leg(std::move(in), world);
}

void spawn_freeze_watcher(FreezeWatcherInputs in) {
    // Nothing joins this thread. It owns its inputs and shares keep_running, so they stay valid
    // after the caller has returned; clearing that flag is how it is stopped.
    std::thread([in = std::move(in)]() mutable { watch_foreign_leg(std::move(in)); }).detach();
}

}  // namespace pelbux::ladder
