// The core's output as the engine reads it: the pipe reader (line splitting, counting, the
// collapsing of repeats into the core log) over the bytes as one stream, then each line through
// the classifiers and the dial ledger of the session's first hop.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands/desktop_tun/session/output_reader.hpp"
#include "commands/desktop_tun/session/xray_counters.hpp"
#include "commands/dial_ledger/dial_ledger.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace pelbux;
using namespace pelbux::session;

constexpr std::string_view kEntryHost = "203.0.113.5";

class CountingLog final : public EngineLog {
  public:
    void app_line(const std::string&) override {}
    void xray_line(const std::string& line) override {
        PELBUX_FUZZ_CHECK(line.starts_with("[desktop] XRAY: "));
        lines_ += 1;
    }
    uint64_t lines() const { return lines_; }

  private:
    uint64_t lines_ = 0;
};

// A pipe stand-in that never blocks the writer: an in-memory file holding the whole stream.
int stream_fd(std::string_view bytes) {
    int fd = ::memfd_create("core-output", MFD_CLOEXEC);
    PELBUX_FUZZ_CHECK(fd >= 0);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        PELBUX_FUZZ_CHECK(n > 0);
        off += static_cast<size_t>(n);
    }
    PELBUX_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}

uint64_t g_clock = 0;
uint64_t step_clock() { return g_clock += 1000; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    size_t newlines = 0;
    for (char c : text) newlines += c == '\n';

    auto counters = new_xray_counters();
    set_dial_target(*counters, "node.example", "relay.example", std::string(kEntryHost),
                    "203.0.113.9");
    auto log = std::make_shared<CountingLog>();
    ReaderSetup setup;
    setup.fd = stream_fd(text);
    setup.counters = counters;
    setup.log = log;
    setup.generation = 7;
    setup.end_of_stream_note = true;
    run_output_reader(std::move(setup));
    // Collapsing never invents lines: a repeat note follows at least two lines it stands for.
    PELBUX_FUZZ_CHECK(log->lines() <= newlines + 1);
    PELBUX_FUZZ_CHECK(counters->x509_node_mismatches <= counters->x509_mismatches);
    const uint64_t tun_up = counters->tun_up_generation;
    PELBUX_FUZZ_CHECK(tun_up == 0 || tun_up == 7);

    // Line by line: the classifiers, and the ledger on a clock that only moves forwards.
    const DialTexts texts = counters->copy_dial_texts();
    LockedDialLedger ledger;
    g_clock = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        (void)classify_transport_error(line);
        const int kind = cert_mismatch_kind(line, texts);
        PELBUX_FUZZ_CHECK(kind >= 0 && kind <= 2);
        for (std::string_view marker : {"dialing TCP to tcp:", "XHTTP is dialing to tcp:", " via ", "dial tcp ", ""}) {
            if (auto host = dial_target_after(line, marker)) {
                PELBUX_FUZZ_CHECK(!host->empty() && host->find(' ') == std::string_view::npos);
                PELBUX_FUZZ_CHECK(host->find(':') == std::string_view::npos);
            }
        }
        ledger_record_line(ledger, DialEntry{std::string(kEntryHost), "203.0.113.9"}, line, step_clock);
    }
    // Long after the last line every pending dial has stalled, and no dial fails twice.
    const DrainResult r = drain_dial_ledger(ledger, UINT64_MAX);
    PELBUX_FUZZ_CHECK(r.stalls <= r.dials);
    PELBUX_FUZZ_CHECK(ledger.ledger.pending.empty());
    const DrainResult again = drain_dial_ledger(ledger, UINT64_MAX);
    PELBUX_FUZZ_CHECK(again.dials == 0 && again.stalls == 0);
    (void)drain_dial_ledger(counters->ledger, unix_ms_now());
    return 0;
}
