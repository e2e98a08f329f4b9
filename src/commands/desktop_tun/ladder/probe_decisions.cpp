/*
 * Turns measurements handed in by value into the probe runner's choices and log texts, with no
 * sockets, clock or state of its own. The caller supplies the times and carries the deferral
 * count, the next due time and the inconclusive streak from one call to the next. For the volume
 * probe, volume_urgency may bring the due time forward, volume_due checks it, judge_volume_attempt
 * turns a reply into a verdict, and volume_next sets the following time. In main_round_reason and
 * judge_volume_attempt the first matching test decides, so their order matters.
 */
#include "commands/desktop_tun/ladder/probe_decisions.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string_view>

namespace pelbux::ladder {
namespace {

constexpr int64_t kSecond = 1000;

// An empty time gives false and so blocks nothing. With a limit of 20, 19999 ms divides to 19 and
// is still under it, while 20000 ms is not.
bool under_seconds(std::optional<int64_t> since_ms, int64_t seconds) {
    return since_ms && *since_ms / kSecond < seconds;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

// The first probe ignores the spacing limits; later rounds wait for them whatever the other inputs
// say. Past that gate the first hit supplies the text. At 25 s since the last round, stalled
// connections are passed over, but an unconfirmed transport still starts a round.
std::optional<std::string> main_round_reason(const RoundInputs& in) {
    if (!in.probe_started) return std::string("первая проба после старта/переключения");
    if (under_seconds(in.since_round_ms, 20) || under_seconds(in.since_rebuild_ms, 10))
        return std::nullopt;
    if (in.probe_retry) return std::string("повтор после провала");
    if (in.real_certificates > 0)
        return "ядро получает настоящий сертификат вместо узла: " +
               std::to_string(in.real_certificates) + " за замер";
    if (in.tick_silent)
        return "запросы без ответа: запросов " + std::to_string(in.tick_requests) + ", принято " +
               std::to_string(in.tick_rx.value_or(0)) + " Б";
    // Connections that hang at the entry while others pass: a lossy path, or a sparse drop.
    // The probes' answers tell how slow the tunnel has become; at most a round in 30 s, as the
    // loss reading wants two rounds within its minute.
    if (in.tick_stalls > 0 && !under_seconds(in.since_round_ms, 30))
        return "соединения к узлу зависают: " + std::to_string(in.tick_stalls) + " из " +
               std::to_string(std::max(in.tick_stalls, in.tick_stalled_of));
    if (in.x509_window_total > 1)
        return "узел не узнаёт наш SNI: x509-отказов накоплено " + std::to_string(in.x509_total);
    if (!in.confirmed) return std::string("транспорт ещё не подтверждён");
    if (in.interference) return "ядро видит помехи: " + *in.interference;
    return std::nullopt;
}

// A round is put off while fewer than kMaxDeferrals deferrals were made, the last round is under
// 45 s old or unknown, and the error is at most 4999 ms old. One deferral, a round 30 s ago and an
// error 2000 ms ago give 2000; at three deferrals the round runs. An event time ahead of now
// counts as age 0 instead of wrapping.
std::optional<uint64_t> defer_round(const DeferInputs& in) {
    if (!in.probe_started || in.last_event_ms == 0) return std::nullopt;
    const uint64_t age = in.unix_now_ms > in.last_event_ms ? in.unix_now_ms - in.last_event_ms : 0;
    const bool round_recent = !in.since_round_ms || *in.since_round_ms < 45 * kSecond;
    if (in.deferrals < kMaxDeferrals && round_recent && age <= 4999) return age;
    return std::nullopt;
}

std::string deferral_line(uint32_t count, uint64_t age_ms) {
    return "[desktop] Проба отложена (" + std::to_string(count) + "/" +
           std::to_string(kMaxDeferrals) +
           "): транспорт переустанавливается, последняя ошибка " + std::to_string(age_ms) +
           " мс назад";
}

// Interference caps the wait at 10 s: with now at 100000 and next_probe_at at 700000 the result is
// 110000. Once urgent is set the time stays as given, so an interval that volume_next sets
// meanwhile is not shortened again.
VolumeUrgency volume_urgency(bool interference, bool urgent, int64_t now, int64_t next_probe_at) {
    if (!interference) return {false, next_probe_at};
    if (urgent) return {true, next_probe_at};
    return {true, std::min(next_probe_at, now + 10 * kSecond)};
}

bool volume_stalled(const VolumeReply& reply) {
    constexpr uint64_t kVolumeBytesWanted = 49152;
    // With 16384 body bytes, the last at 1200 ms, and an end at 4500 ms, 4500 is at least 4200 and
    // the reply is stalled. A short body that ended right after its last byte is not.
    constexpr uint64_t kQuietMs = 3000;
    // A head that came whole and then no body byte is the same stall at the first full-size
    // segments as a body that stopped within them: the short head passed, the long ones did not.
    return !reply.error && (reply.body > 0 || reply.head_done) && reply.body < kVolumeBytesWanted &&
           reply.ms >= reply.last_byte_ms + kQuietMs;
}

bool volume_due(std::optional<int64_t> since_rebuild_ms, int64_t now, int64_t next_probe_at,
                bool confirmed, bool interference) {
    if (under_seconds(since_rebuild_ms, 10)) return false;
    if (now < next_probe_at) return false;
    return confirmed || interference;
}

std::string failure_text(const std::string& text, uint64_t ms) {
    // The closing bracket is part of the compared suffix, so code 110 is not mistaken for 11.
    for (std::string_view timed_out : {" (os error 11)", " (os error 110)"}) {
        if (text.size() >= timed_out.size() &&
            text.compare(text.size() - timed_out.size(), timed_out.size(), timed_out) == 0)
            return "нет ответа за " + std::to_string(ms) + " мс";
    }
    return text;
}

std::optional<uint64_t> declared_length(const std::string& line) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || lower(trim(line.substr(0, colon))) != "content-length")
        return std::nullopt;
    std::string v = trim(line.substr(colon + 1));
    if (!v.empty() && v[0] == '+') v.erase(0, 1);
    // Nineteen digits are at most 9999999999999999999, which fits uint64_t, so stoull below cannot
    // throw; a longer number counts as no declared length.
    if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return std::nullopt;
    return std::stoull(v);
}

bool volume_status_ok(const std::string& status) {
    std::istringstream words(status);
    std::string version, code;
    words >> version >> code;
    return status.starts_with("HTTP/1.") && (code == "200" || code == "206");
}

VolumeAttempt judge_volume_attempt(const VolumeReply& r) {
    VolumeAttempt a;
    // Writes into the shared result, so reached_body set further down survives the empty-body
    // failure, while bytes is still 0 in the failures reported here.
    auto failed = [&a](std::string text) {
        a.line = "цель не ответила (" + text + ")";
        return a;
    };
    if (r.error) return failed(*r.error);
    if (!volume_status_ok(r.status))
        return failed("ответ «" + r.status + "»");
    for (const std::string& h : r.headers) {
        const auto len = declared_length(h);
        if (len && *len < kVolumeBytes)
            return failed("тело " + std::to_string(*len) + " Б меньше порога " +
                          std::to_string(kVolumeBytes) + " Б — цель не годится");
    }
    a.reached_body = true;
    if (r.body == 0) return failed("после заголовков не пришло ни байта");
    a.bytes = r.body;
    if (r.body >= kVolumeBytes && r.opening_ms <= kVolumeOpeningMs) {
        a.good = true;
        a.line = std::to_string(r.body / 1024) + " КБ за " + std::to_string(r.ms) +
                 " мс, открытие " + std::to_string(r.opening_ms) + " мс → качество ОК";
        return a;
    }
    if (r.body < kVolumeBytes)
        a.line = "объём встал на " + std::to_string(r.body / 1024) + " КБ при пороге " +
                 std::to_string(kVolumeBytes / 1024) + " КБ за " + std::to_string(r.ms) + " мс";
    else
        a.line = "соединение открывалось " + std::to_string(r.opening_ms) + " мс при бюджете " +
                 std::to_string(kVolumeOpeningMs) + " мс";
    return a;
}

VolumeNext volume_next(VolumeOutcome outcome, uint32_t inconclusive, int64_t now) {
    VolumeNext n;
    if (outcome != VolumeOutcome::Inconclusive) {
        n.inconclusive = 0;
        n.next_probe_at = now + (outcome == VolumeOutcome::Good ? 600 : 60) * kSecond;
        return n;
    }
    n.inconclusive = inconclusive == UINT32_MAX ? inconclusive : inconclusive + 1;
    n.log_back_to_interval = n.inconclusive == 3;
    // The first two inconclusive probes are retried after 60 s, the third and later ones after 600
    // s. The count sticks at its maximum because wrapping to 0 would bring the short retries back,
    // and the log flag is raised at exactly three.
    n.next_probe_at = now + (n.inconclusive >= 3 ? 600 : 60) * kSecond;
    return n;
}

}  // namespace pelbux::ladder
