/*
 * Runs the echo probe and its header helpers against local peers that send chosen bytes and then
 * close or reset. The rules for a good reply are tested first as a plain function, then through
 * real connections, where the answer may come in several pieces. Each probe gets an absolute
 * deadline, and a deadline already in the past must give the "budget exhausted" result. Results
 * are compared as text made by describe(), so both the verdict and the byte count are checked.
 */
#include <gtest/gtest.h>

#include "commands/desktop_tun/ladder/probes.hpp"
#include "loopback_peer.hpp"
#include "probe_text.hpp"

namespace pelbux::ladder {
namespace {

using testing::LoopbackPeer;
using probe_text::describe;
using namespace std::chrono_literals;

// Moves the socket out of the connect result, so the caller owns it and its lifetime ends with the
// caller's.
Socket connect_to(uint16_t port) {
    auto c = connect_ipv4(INADDR_LOOPBACK, port, 1000ms);
    return std::move(c.socket);
}

// A target that reads the request, then sends its chunks one by one and closes.
LoopbackPeer::Script target(std::vector<std::string> chunks, bool reset = false) {
    // The captures are copies because the script runs after target() has returned.
    return [chunks, reset](int fd, std::string& rec) {
        // The whole request is read before anything is answered. It fills the record the tests
        // compare, and closing with unread input could turn a clean end into a reset.
        rec = testing::read_until(fd, "\r\n\r\n");
        for (const auto& c : chunks) {
            testing::send_text(fd, c);
            // The pause makes it likely that each chunk arrives in a read of its own, which the
            // split marker case relies on to be meaningful.
            std::this_thread::sleep_for(20ms);
        }
        if (reset) {
            testing::reset_close(fd);
            return false;
        }
        return true;
    };
}

TEST(ReplyOk, MarkerOrAnHttpStatusOrEnoughBytes) {
    const std::string marker(echo_marker());
    ASSERT_EQ(marker.size(), 13u);
    struct Case {
        std::string kept;
        bool marker;
        bool ok;
    };
    // If a marker is required, only the complete marker counts; neither an HTTP status nor 100
    // bytes replace it. If not, 64 bytes or a start of "HTTP/" will do, and the prefix is matched
    // with its case.
    const std::vector<Case> cases = {
        {"xx" + marker + "yy", true, true},
        {marker.substr(0, 12), true, false},
        {std::string(100, 'a'), true, false},   // enough bytes do not stand in for the marker
        {"HTTP/1.1 200 OK", true, false},
        {std::string(64, 'a'), false, true},
        {std::string(63, 'a'), false, false},
        {"HTTP/", false, true},
        {"HTTP", false, false},
        {"http/1.1 200", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reply_ok(c.kept, c.kept.size(), c.marker), c.ok) << c.kept << " " << c.marker;
}

TEST(EchoProbe, RepliesTable) {
    const std::string marker(echo_marker());
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> chunks;
        std::string expected;
    };
    // 150 + 13 + 37 = 200 bytes, the count expected after "Passed".
    const std::string with_marker_at_150 = std::string(150, 'a') + marker + std::string(37, 'b');
    // The path "/api/echo" demands the marker, "/" does not. The marker is searched for in the
    // first 512 bytes only, while the count goes on: 600 + 13 gives the 613 in the message. A
    // split marker must still be found, with 105 + 58 = 163 bytes in all. A close without enough
    // bytes is reported as Timeout with the count against the threshold of 64.
    const std::vector<Case> cases = {
        {"marker at byte 150 of 200", "/api/echo", {with_marker_at_150}, "Passed 200"},
        {"marker split over two reads", "/api/echo",
         {std::string(100, 'a') + marker.substr(0, 5), marker.substr(5) + std::string(50, 'c')},
         "Passed 163"},
        {"marker past byte 512", "/api/echo", {std::string(600, 'a') + marker},
         "Failed Reset ответ на 613 байт без опознавательного " + marker +
             " — отвечал не наш сервер"},
        {"bare status line", "/", {"HTTP/1.1 204 No Content\r\n"}, "Passed 25"},
        {"40 bytes of something else", "/", {std::string(40, 'x')},
         "Failed Timeout получено 40 байт при пороге 64"},
        {"silence then close", "/", {}, "Failed Timeout получено 0 байт при пороге 64"},
        {"64 bytes in two reads", "/", {std::string(30, 'x'), std::string(34, 'y')}, "Passed 64"},
    };
    for (const Case& c : cases) {
        LoopbackPeer peer(target(c.chunks));
        const GateResult r =
            echo_probe(connect_to(peer.port()), "api.example", c.path, ProbeClock::now() + 3s);
        EXPECT_EQ(describe(r), c.expected) << c.name;
        EXPECT_EQ(peer.first_recorded(), "GET " + c.path +
                                             " HTTP/1.0\r\nHost: api.example\r\nConnection: "
                                             "close\r\n\r\n")
            << c.name;
    }
}

TEST(EchoProbe, AResetBeforeAnyByteIsAResetAfterSomeBytesTheReplyDecides) {
    // With no chunks the peer resets right after the request, so the probe has not received a
    // single byte.
    LoopbackPeer silent_reset(target({}, true));
    const std::string got = describe(
        echo_probe(connect_to(silent_reset.port()), "h", "/", ProbeClock::now() + 3s));
    // Only the start is compared, since the rest of the message is not fixed here.
    EXPECT_TRUE(got.starts_with("Failed Reset read: ")) << got;

    // The 17 bytes of the status line already make a good reply, so the reset that follows does
    // not spoil it.
    LoopbackPeer status_then_reset(target({"HTTP/1.0 200 OK\r\n"}, true));
    EXPECT_EQ(describe(echo_probe(connect_to(status_then_reset.port()), "h", "/",
                                  ProbeClock::now() + 3s)),
              "Passed 17");
    // The socket is empty and the deadline has passed. The expected text is about the budget, so
    // the deadline has to be checked before the socket is used.
    EXPECT_EQ(describe(echo_probe(Socket(), "h", "/", ProbeClock::now() - 1ms)),
              "Failed Timeout бюджет пробы исчерпан");
}

// The header-line reader over a connection that sends the given bytes and then closes.
Result<std::string, std::string> header_line_of(const std::string& sent) {
    // The peer sends at once without reading, because the line reader makes no request of its own.
    LoopbackPeer peer([sent](int fd, std::string&) {
        testing::send_text(fd, sent);
        return true;
    });
    Socket s = connect_to(peer.port());
    // The reader gets only the raw descriptor; s remains the owner and closes it on return.
    return read_header_line(s.get(), ProbeClock::now() + 3s);
}

TEST(ReadHeaderLine, LinesTable) {
    struct Case {
        std::string sent;
        std::string line;  // or the error
        bool ok;
    };
    // Every carriage return before the newline is dropped, and a line is cut to 512 bytes. An
    // empty line is a success with an empty string, while a close before the newline is an error.
    // The byte 0xe9 comes back as the two bytes 0xc3 0xa9, its UTF-8 form when read as Latin-1.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\r\nrest", "HTTP/1.1 200 OK", true},
        {"Content-Length: 5\n", "Content-Length: 5", true},
        {"\r\n", "", true},
        {"caf\xe9\n", "caf\xc3\xa9", true},
        {std::string(600, 'a') + "\n", std::string(512, 'a'), true},
        {"no end", "соединение закрыто на заголовках", false},
    };
    for (const Case& c : cases) {
        auto r = header_line_of(c.sent);
        // Must stop the test on a mismatch, as the next line reads either the value or the error
        // depending on c.ok.
        ASSERT_EQ(r.has_value(), c.ok) << c.sent;
        EXPECT_EQ(c.ok ? *r : r.error(), c.line) << c.sent.substr(0, 20);
    }
    EXPECT_EQ(read_header_line(-1, ProbeClock::now() - 1ms).error(),
              "бюджет исчерпан на заголовках");
}

TEST(ContentLength, DigitsOnlyAndNoOverflow) {
    // The name is matched in any case and spaces around the number are ignored. The largest 64-bit
    // value passes and one more gives nothing, so the value must not wrap round to 0. A sign, a
    // trailing letter or a missing number also gives nothing.
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> table = {
        {"Content-Length: 48", 48},
        {"content-length:0", 0},
        {"CONTENT-LENGTH: 18446744073709551615 ", UINT64_MAX},
        {"Content-Length: 18446744073709551616", std::nullopt},
        {"Content-Length: 99999999999999999999999", std::nullopt},
        {"Content-Length: -1", std::nullopt},
        {"Content-Length: 12a", std::nullopt},
        {"Content-Length:", std::nullopt},
        {"Content-Type: 48", std::nullopt},
    };
    for (const auto& [line, value] : table) EXPECT_EQ(content_length(line), value) << line;
}

}  // namespace
}  // namespace pelbux::ladder
