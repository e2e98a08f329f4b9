/*
 * Drives the decisions behind the probes with hand-made inputs and no clock or network; times are
 * plain millisecond numbers. The first tests decide whether a main round runs and whether a fresh
 * error defers it. The volume tests follow a volume probe from being due, through the verdict on
 * its reply, to the time of the next one. The last test rewrites socket errors. Russian lines are
 * compared whole, so a change of wording fails here.
 */
#include <gtest/gtest.h>

// Designated initializers name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// GCC 12 takes the optional members of these aggregates for uninitialized (clang has no such
// warning).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "commands/desktop_tun/ladder/probe_decisions.hpp"

namespace pelbux::ladder {
namespace {

// No value means no round; otherwise the value is the reason text. Two limits are pinned from both
// sides: a retry waits at 19999 ms after the last round and runs at 20000, hung connections wait
// at 29999 and run at 30000. The very first round runs although both intervals are 100 ms. For
// x509 the window count decides (2 is enough, 1 is not), while the text prints the total, 7.
TEST(MainRoundReason, SelectionInOrder) {
    const RoundInputs started{.probe_started = true, .confirmed = true};
    struct Case {
        const char* what;
        RoundInputs in;
        std::optional<std::string> want;
    } cases[] = {
        {"first round ignores the spacing",
         {.probe_started = false, .since_round_ms = 100, .since_rebuild_ms = 100},
         "первая проба после старта/переключения"},
        {"round 19.9 s ago", {.probe_started = true, .since_round_ms = 19999, .probe_retry = true},
         std::nullopt},
        {"round 20 s ago", {.probe_started = true, .since_round_ms = 20000, .probe_retry = true},
         "повтор после провала"},
        {"rebuild 9.9 s ago", {.probe_started = true, .since_rebuild_ms = 9999, .probe_retry = true},
         std::nullopt},
        {"x509 window of 2",
         {.probe_started = true, .x509_window_total = 2, .x509_total = 7, .confirmed = true},
         "узел не узнаёт наш SNI: x509-отказов накоплено 7"},
        {"x509 window of 1 is not enough",
         {.probe_started = true, .x509_window_total = 1, .confirmed = true}, std::nullopt},
        {"not confirmed", {.probe_started = true}, "транспорт ещё не подтверждён"},
        {"interference",
         {.probe_started = true, .confirmed = true, .interference = "потери"},
         "ядро видит помехи: потери"},
        {"connections hang at the entry on a clean rung",
         {.probe_started = true, .confirmed = true, .tick_stalls = 2, .tick_stalled_of = 17},
         "соединения к узлу зависают: 2 из 17"},
        {"hung connections ask at most a round in 30 s",
         {.probe_started = true, .since_round_ms = 29999, .confirmed = true, .tick_stalls = 2,
          .tick_stalled_of = 17},
         std::nullopt},
        {"hung connections 30 s after the last round",
         {.probe_started = true, .since_round_ms = 30000, .confirmed = true, .tick_stalls = 1},
         "соединения к узлу зависают: 1 из 1"},
        {"nothing to do", started, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(main_round_reason(c.in), c.want) << c.what;
}

// The result is the age of the last error, 1004999 - 1000000 = 4999 ms, just under the 5 s at
// which it stops counting as fresh. The cap of three keeps errors that go on arriving from
// postponing the round forever.
TEST(DeferRound, ThreeDeferralsThenTheRoundRuns) {
    DeferInputs in{.probe_started = true, .last_event_ms = 1'000'000, .unix_now_ms = 1'004'999,
                   .since_round_ms = 20'000};
    for (uint32_t n = 0; n < 3; ++n) {
        in.deferrals = n;
        EXPECT_EQ(defer_round(in), std::optional<uint64_t>(4999)) << n;
    }
    in.deferrals = 3;
    EXPECT_EQ(defer_round(in), std::nullopt);

    // All rows but the future stamp have one ground for not deferring: an age of exactly 5000 ms,
    // 0 standing for no error, no round yet, or 45 s since the last round. A stamp of 9000 read at
    // 1000 has to count as age 0, not as a difference of -8000.
    struct Case {
        const char* what;
        DeferInputs in;
        bool deferred;
    } cases[] = {
        {"error 5 s ago", {.probe_started = true, .last_event_ms = 1000, .unix_now_ms = 6000},
         false},
        {"no error yet", {.probe_started = true, .last_event_ms = 0, .unix_now_ms = 10}, false},
        {"the first round", {.probe_started = false, .last_event_ms = 1000, .unix_now_ms = 1001},
         false},
        {"error stamped in the future counts as age 0",
         {.probe_started = true, .last_event_ms = 9000, .unix_now_ms = 1000}, true},
        {"last round 45 s ago",
         {.probe_started = true, .last_event_ms = 1000, .unix_now_ms = 1001,
          .since_round_ms = 45'000},
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(defer_round(c.in).has_value(), c.deferred) << c.what;
    EXPECT_EQ(deferral_line(2, 40),
              "[desktop] Проба отложена (2/3): транспорт переустанавливается, последняя ошибка "
              "40 мс назад");
}

TEST(VolumeTiming, UrgencyAndDue) {
    // Interference pulls the probe forward once; later cycles leave the time alone.
    VolumeUrgency u = volume_urgency(true, false, 1000, 500'000);
    // The time is 1000 and the probe was planned for 500000; urgency brings it to 1000 + 10000 =
    // 11000.
    EXPECT_TRUE(u.urgent);
    EXPECT_EQ(u.next_probe_at, 11'000);
    // With the second argument true the pull has already happened, so 500000 stands. In the next
    // check 2000 is earlier than 11000 and stands too: urgency may only bring the time nearer.
    EXPECT_EQ(volume_urgency(true, true, 5000, 500'000).next_probe_at, 500'000);
    EXPECT_EQ(volume_urgency(true, false, 1000, 2000).next_probe_at, 2000);
    EXPECT_FALSE(volume_urgency(false, true, 1000, 2000).urgent);

    // Three conditions must hold together: the gap in the first argument is absent or at least
    // 10000 ms, the planned time has been reached (100 of 100, not 99), and one of the two flags
    // is set.
    EXPECT_TRUE(volume_due(std::nullopt, 100, 100, true, false));
    EXPECT_TRUE(volume_due(10'000, 100, 100, false, true));
    EXPECT_FALSE(volume_due(9'999, 100, 100, true, false));
    EXPECT_FALSE(volume_due(std::nullopt, 99, 100, true, false));
    EXPECT_FALSE(volume_due(std::nullopt, 100, 100, false, false));
}

TEST(VolumeAttemptVerdict, Table) {
    // The passing reply: 49152 bytes is exactly the 48 KiB threshold. Several rows copy it and
    // change one field, so their verdict has a single cause.
    const VolumeReply full{.status = "HTTP/1.1 206 Partial Content",
                           .headers = {"Content-Length: 49152"},
                           .body = 49152,
                           .opening_ms = 900,
                           .ms = 1500};
    // The opening budget is inclusive: 1200 ms passes, 1201 does not. bytes keeps the volume for a
    // slow opening (49152) and for a stall (30 * 1024 = 30720), but is 0 when the target itself is
    // unfit, even if 1000 bytes came.
    struct Case {
        const char* what;
        VolumeReply reply;
        bool good;
        uint64_t bytes;
        std::string line;
    } cases[] = {
        {"full and quick", full, true, 49152, "48 КБ за 1500 мс, открытие 900 мс → качество ОК"},
        {"opening at the limit", [&] { auto r = full; r.opening_ms = 1200; return r; }(), true,
         49152, "48 КБ за 1500 мс, открытие 1200 мс → качество ОК"},
        {"opening too slow", [&] { auto r = full; r.opening_ms = 1201; return r; }(), false,
         49152, "соединение открывалось 1201 мс при бюджете 1200 мс"},
        {"stalled at 30 KiB", [&] { auto r = full; r.body = 30 * 1024; return r; }(), false,
         30 * 1024, "объём встал на 30 КБ при пороге 48 КБ за 1500 мс"},
        {"404", {.status = "HTTP/1.1 404 Not Found"}, false, 0,
         "цель не ответила (ответ «HTTP/1.1 404 Not Found»)"},
        {"not HTTP/1", {.status = "HTTP/2 200"}, false, 0, "цель не ответила (ответ «HTTP/2 200»)"},
        {"short declared length, any case and a plus",
         {.status = "HTTP/1.0 200 OK", .headers = {"X: y", "CONTENT-length: +1000"}, .body = 1000},
         false, 0, "цель не ответила (тело 1000 Б меньше порога 49152 Б — цель не годится)"},
        {"no body", {.status = "HTTP/1.1 200 OK", .headers = {}}, false, 0,
         "цель не ответила (после заголовков не пришло ни байта)"},
        {"failed before the status line", {.error = "connect: Connection refused"}, false, 0,
         "цель не ответила (connect: Connection refused)"},
    };
    for (const Case& c : cases) {
        const VolumeAttempt a = judge_volume_attempt(c.reply);
        EXPECT_EQ(a.good, c.good) << c.what;
        EXPECT_EQ(a.bytes, c.bytes) << c.what;
        EXPECT_EQ(a.line, c.line) << c.what;
    }
    // The number must run to the end of the header, so 12x gives no length rather than 12.
    EXPECT_EQ(declared_length("Content-Length: 12x"), std::nullopt);
    EXPECT_EQ(declared_length("Content-Type: 12"), std::nullopt);
}

// A stall is silence after something came: a body that stopped, or a head that came whole and
// no body byte after it (the short head passed, the full-size segments did not).
TEST(VolumeStalled, SilenceAfterTheHeadOrTheFirstBytes) {
    // Silence is ms minus last_byte_ms, here 8000 - 210 = 7790. The limit of 3000 is inclusive, so
    // a last byte at 5000 is a stall, while one at 7900 is a slow but live transfer. With all
    // 49152 bytes in, even 7100 ms of silence is no stall.
    const VolumeReply head{.status = "HTTP/1.1 206 Partial Content",
                           .headers = {"Content-Length: 49152"},
                           .opening_ms = 200,
                           .ms = 8000,
                           .last_byte_ms = 210,
                           .head_done = true};
    struct Case {
        const char* what;
        VolumeReply reply;
        bool stalled;
    } cases[] = {
        {"head, then nothing for the attempt", head, true},
        {"a body that stopped at 1 KiB",
         [&] { auto r = head; r.body = 1024; r.last_byte_ms = 400; return r; }(), true},
        {"a body still coming at the end (a throttle)",
         [&] { auto r = head; r.body = 20000; r.last_byte_ms = 7900; return r; }(), false},
        {"the last byte exactly 3 s before the end",
         [&] { auto r = head; r.body = 1024; r.last_byte_ms = 5000; return r; }(), true},
        {"the volume came whole",
         [&] { auto r = head; r.body = 49152; r.last_byte_ms = 900; return r; }(), false},
        {"the head never ended", [&] { auto r = head; r.head_done = false; return r; }(), false},
        {"failed before the status line", {.error = "нет ответа за 8000 мс", .ms = 8000}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(volume_stalled(c.reply), c.stalled) << c.what;
}

TEST(VolumeNextTime, OutcomesAndTheThirdInconclusive) {
    // A good result plans the next probe 600 s ahead (1000 + 600000 = 601000) and clears the
    // count; a failed one plans it 60 s ahead.
    EXPECT_EQ(volume_next(VolumeOutcome::Good, 2, 1000).next_probe_at, 601'000);
    EXPECT_EQ(volume_next(VolumeOutcome::Good, 2, 1000).inconclusive, 0u);
    EXPECT_EQ(volume_next(VolumeOutcome::Failed, 2, 1000).next_probe_at, 61'000);
    uint32_t count = 0;
    std::vector<int64_t> next;
    std::vector<bool> logged;
    // The count is fed back into the next call. The first two inconclusive results retry after 60
    // s, the third goes back to 600 s and is the only one logged, so a target that stays unclear
    // does not fill the log.
    for (int i = 0; i < 4; ++i) {
        const VolumeNext n = volume_next(VolumeOutcome::Inconclusive, count, 0);
        count = n.inconclusive;
        next.push_back(n.next_probe_at);
        logged.push_back(n.log_back_to_interval);
    }
    EXPECT_EQ(next, (std::vector<int64_t>{60'000, 60'000, 600'000, 600'000}));
    EXPECT_EQ(logged, (std::vector<bool>{false, false, true, false}));
    // The count stops at its maximum; wrapping to 0 would bring back the short retries and the log
    // line.
    EXPECT_EQ(volume_next(VolumeOutcome::Inconclusive, UINT32_MAX, 0).inconclusive, UINT32_MAX);
}

}  // namespace
// The socket's words for a time-out become the silence they are; other failures keep their text.
TEST(FailureText, SocketTimeOutsAreNoAnswerWithinTheProbesTime) {
    // Texts ending in (os error 11) or (os error 110) are time-outs, and their prefix goes too.
    // 111 is a refusal and stays, as does a text where (os error 11) is not at the end.
    const std::pair<const char*, const char*> cases[] = {
        {"read: Resource temporarily unavailable (os error 11)", "нет ответа за 3000 мс"},
        {"чтение заголовков: Resource temporarily unavailable (os error 11)", "нет ответа за 3000 мс"},
        {"connect: Connection timed out (os error 110)", "нет ответа за 3000 мс"},
        {"connect: Connection refused (os error 111)", "connect: Connection refused (os error 111)"},
        {"gate status=504", "gate status=504"},
        {"dns: no such name", "dns: no such name"},
        {"(os error 11) and more", "(os error 11) and more"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(failure_text(text, 3000), want) << text;
}

}  // namespace pelbux::ladder
