// The decisions of the probe runner, kept apart from its sockets: whether a main round runs and
// why, whether it is put off, when the volume probe is due, what one volume attempt came to, and
// when the next volume probe runs. Every elapsed time is in milliseconds; periodic limits compare
// whole seconds, so 19.9 s does not count as 20 s.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelbux::ladder {

inline constexpr uint64_t kVolumeBytes = 49152;
inline constexpr uint64_t kVolumeOpeningMs = 1200;
inline constexpr uint32_t kMaxDeferrals = 3;

struct RoundInputs {
    bool probe_started = false;
    std::optional<int64_t> since_round_ms;    // since the last main round began
    std::optional<int64_t> since_rebuild_ms;  // since the last rebuild began
    bool probe_retry = false;
    uint64_t x509_window_total = 0;
    uint64_t x509_total = 0;
    bool confirmed = false;
    // The text of the previous verdict's diagnoses when its state is not Clean.
    std::optional<std::string> interference;
    // The tick's requests and what the device received for them (none when not measured).
    uint64_t tick_requests = 0;
    std::optional<uint64_t> tick_rx;
    bool tick_silent = false;      // requests got almost nothing back
    uint64_t real_certificates = 0;  // the tick's real certificates met by the core's client
    // The tick's new connections to the entry that never finished their handshake, and the
    // dials they are counted among.
    uint64_t tick_stalls = 0;
    uint64_t tick_stalled_of = 0;
};

// The reason of the main round to run, or none (the volume probe's turn).
std::optional<std::string> main_round_reason(const RoundInputs& in);

struct DeferInputs {
    bool probe_started = false;
    uint64_t last_event_ms = 0;  // Unix ms of the core's last transport error (0: none)
    uint64_t unix_now_ms = 0;
    uint32_t deferrals = 0;
    std::optional<int64_t> since_round_ms;
};

// The age of the last transport error when the round is put off; none when it runs.
std::optional<uint64_t> defer_round(const DeferInputs& in);
std::string deferral_line(uint32_t count, uint64_t age_ms);

// Step two of the volume probe: pulled forward while the core sees interference.
struct VolumeUrgency {
    bool urgent = false;
    int64_t next_probe_at = 0;
};
VolumeUrgency volume_urgency(bool interference, bool urgent, int64_t now, int64_t next_probe_at);

bool volume_due(std::optional<int64_t> since_rebuild_ms, int64_t now, int64_t next_probe_at,
                bool confirmed, bool interference);

// What came back for one attempt of a volume probe.
struct VolumeReply {
    std::optional<std::string> error;  // the attempt failed before a status line, with this text
    std::string status;
    std::vector<std::string> headers;
    uint64_t body = 0;  // body bytes read
    uint64_t opening_ms = 0;
    uint64_t ms = 0;
    uint64_t last_byte_ms = 0;  // when the last byte of the head or the body came
    bool head_done = false;     // the whole head came (a 200/206 whose body is read)
};

// The attempt's body began, or its head came whole, and then it stopped: nothing more came for
// its last seconds, well before the volume was in (a flow cut or a path that drops full-size
// packets), as opposed to a body that kept coming slowly.
bool volume_stalled(const VolumeReply& reply);

struct VolumeAttempt {
    bool good = false;
    uint64_t bytes = 0;  // body bytes that count towards a failed probe's received amount
    std::string line;    // the log line, without the host's prefix
    bool reached_body = false;  // the attempt got past status and headers
};

// A status line that lets the attempt read on: "HTTP/1." with the code 200 or 206.
bool volume_status_ok(const std::string& status);
// The verdict on one attempt; `line` is what follows "[desktop] Объёмная проба HOST: ".
VolumeAttempt judge_volume_attempt(const VolumeReply& reply);

// A probe's failure text as the log shows it: a socket's read or connect time-out ("… (os error
// 11)", "… (os error 110)") is the silence of the other side, "нет ответа за N мс" with the
// probe's own time; any other text stays.
std::string failure_text(const std::string& text, uint64_t ms);
// The declared length of a "content-length" header line (any case, optional "+"), or none.
std::optional<uint64_t> declared_length(const std::string& line);

enum class VolumeOutcome { Good, Failed, Inconclusive };
struct VolumeNext {
    int64_t next_probe_at = 0;
    uint32_t inconclusive = 0;
    bool log_back_to_interval = false;  // the third inconclusive probe in a row
};
VolumeNext volume_next(VolumeOutcome outcome, uint32_t inconclusive, int64_t now);

}  // namespace pelbux::ladder
