#include "commands/desktop_tun/session/output_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "recording_log.hpp"

namespace pelbux::session {
namespace {

using testing::RecordingLog;

// Runs a reader over bytes written to a pipe in pieces of the given size.
void read_bytes(const std::string& bytes, ReaderSetup setup, size_t piece = 3) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    setup.fd = fds[0];
    std::thread writer([&] {
        for (size_t i = 0; i < bytes.size(); i += piece) {
            ssize_t n = ::write(fds[1], bytes.data() + i, std::min(piece, bytes.size() - i));
            (void)n;
        }
        ::close(fds[1]);
    });
    run_output_reader(std::move(setup));
    writer.join();
}

std::vector<std::string> xray_lines_of(const std::string& bytes) {
    auto log = std::make_shared<RecordingLog>();
    read_bytes(bytes, {-1, nullptr, log, "XRAY", 1, false});
    return log->xray();
}

TEST(OutputReader, CollapsesRunsThatDifferOnlyInDigits) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"three then a different line",
         "conn 1 failed\nconn 22 failed\nconn 333 failed\nother\n",
         {"[desktop] XRAY: conn 1 failed", "[desktop] XRAY: ↑ повторено ещё 2×",
          "[desktop] XRAY: other"}},
        {"a run of two at the end of the stream",
         "a 1\na 2\n",
         {"[desktop] XRAY: a 1", "[desktop] XRAY: ↑ повторено ещё 1×"}},
        {"blank and invalid lines do not break a run",
         "a 1\n\n   \t\r\nbad \xff\xfe\na 2\nb\n",
         {"[desktop] XRAY: a 1", "[desktop] XRAY: ↑ повторено ещё 1×", "[desktop] XRAY: b"}},
        {"CRLF, surrounding blanks and an unterminated last line",
         "  first\r\n\xc2\xa0second 5\u3000\r\nlast",
         {"[desktop] XRAY: first", "[desktop] XRAY: second 5", "[desktop] XRAY: last"}},
        // A line of digits only has the empty key, like no previous line at all; it is still
        // logged.
        {"digits-only first line",
         "123\n456\n",
         {"[desktop] XRAY: 123", "[desktop] XRAY: ↑ повторено ещё 1×"}},
        {"alternating lines never collapse",
         "x\ny\nx\n",
         {"[desktop] XRAY: x", "[desktop] XRAY: y", "[desktop] XRAY: x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(xray_lines_of(c.bytes), c.want) << c.name;
}

TEST(OutputReader, LongLinesAcrossBufferBoundaries) {
    std::string long_line(20000, 'q');
    auto lines = xray_lines_of(long_line + "\n" + "tail\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[desktop] XRAY: " + long_line);
}

TEST(OutputReader, CountsTrimmedLinesAndSkipsInvalidOnes) {
    auto log = std::make_shared<RecordingLog>();
    auto counters = new_xray_counters();
    std::string bytes =
        "  tunneling request to tcp:a:443  \n"
        "tunneling request to \xc3\x28 tcp:b:443\n"  // ill-formed: neither counted nor logged
        "[Info] proxy/tun: pelbux0 up\r\n";
    read_bytes(bytes, {-1, counters, log, "XRAY", 7, true}, 5);
    EXPECT_EQ(counters->attempts, 1u);
    EXPECT_EQ(counters->tun_up_generation, 7u);
    EXPECT_EQ(log->xray().size(), 2u);
    // The end-of-stream note goes to the application log, after the stream ended.
    EXPECT_EQ(log->app(),
              std::vector<std::string>{"[desktop] XRAY: поток вывода закрыт (процесс завершился)"});
}

}  // namespace
}  // namespace pelbux::session
