/*
 * Speaks the client side of SOCKS5 to a proxy on the phone and measures or tests the connection
 * through it. Connecting opens the TCP socket and runs the greeting, which sends the login if the
 * proxy asks for it. The handshake timer stops there, while the full test goes on to request a
 * connection to a public address and reads an HTTP answer through it. Each reply must be consumed
 * to its exact length, because a leftover byte would be taken for the start of the next one.
 * Protocol steps each get a fresh deadline; the deadline of the whole test bounds only the reading
 * of the HTTP answer.
 */
#include "commands/phone_proxy/socks5_phone.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/text.hpp"

namespace pelbux::phone {
namespace {

using sockio::Deadline;
using sockio::io_error_text;
using sockio::IoError;
using Clock = std::chrono::steady_clock;

// The test's target: a public address that answers HTTP on port 80.
constexpr std::array<uint8_t, 4> kTestTarget{1, 1, 1, 1};
constexpr uint16_t kTestPort = 80;
// The test passes once this many bytes have arrived; their content is not looked at.
constexpr size_t kTestBytesWanted = 64;

PhoneProxyError error(std::string text) {
    return PhoneProxyError{std::move(text)};
}

std::string hex_byte(uint8_t b) {
    // Two digits and the terminating zero: 5 becomes "05".
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    return buf;
}

std::string not_socks(std::string_view step, const IoError& e) {
    return "Телефон не ответил как SOCKS5-прокси (" + std::string(step) + ": " + io_error_text(e) +
           ")";
}

Deadline after(std::chrono::milliseconds d) {
    return Clock::now() + d;
}

// The steady clock does not follow changes of the system time, so setting the clock during a test
// cannot distort the result.
uint64_t whole_ms_since(Clock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void set_blocking_limits(int fd, std::chrono::milliseconds io) {
    // Failures of these settings are harmless: every read and send below polls its own
    // deadline; the limits are for callers that use the socket with plain calls.
    timeval tv{};
    // The limit is split because tv_usec has to stay below one million: 2500 ms becomes 2 s and
    // 500000 µs.
    tv.tv_sec = static_cast<time_t>(io.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((io.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Sends the short protocol messages at once instead of letting the kernel hold them back to
    // merge them.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<void, std::string> login(int fd, const ValidatedPhoneProxy& phone,
                                const Socks5Limits& limits) {
    // The message is version 1, then name and password, each behind a one-byte length: "user" with
    // "abc" gives 01 04 user 03 abc, ten bytes. The casts lose nothing as long as both lengths are
    // at most 255, which validate_phone_proxy ensures.
    std::string request;
    request.push_back('\x01');
    request.push_back(static_cast<char>(phone.username.size()));
    request += phone.username;
    request.push_back(static_cast<char>(phone.password.size()));
    request += phone.password;
    if (auto sent = sockio::write_all(fd, request, after(limits.io)); !sent)
        return unexpected("Не удалось передать логин и пароль (" + io_error_text(sent.error()) + ")");
    uint8_t reply[2];
    if (auto got = sockio::read_exact(fd, reply, 2, after(limits.io)); !got)
        return unexpected(not_socks("ответ на логин", got.error()));
    // The second byte is the status, and only zero means accepted.
    if (reply[1] != 0) return unexpected(std::string("Прокси на телефоне не принял логин и пароль"));
    return {};
}

std::string reply_code_text(uint8_t code) {
    switch (code) {
        case 1: return "общий отказ прокси";
        case 2: return "соединение запрещено правилами";
        case 3: return "сеть недоступна";
        case 4: return "узел недоступен";
        case 5: return "соединение отклонено";
        case 6: return "истекло время жизни (TTL)";
        case 7: return "команда не поддерживается";
        case 8: return "тип адреса не поддерживается";
        default: return "неизвестный код ответа";
    }
}

// The CONNECT to the test target and its reply, up to the end of the bound address.
Result<void, std::string> open_test_connection(int fd, const Socks5Limits& limits) {
    // Version 5, command CONNECT, a reserved zero, address type IPv4. The character list keeps the
    // zero byte, where a plain string literal would end. With the address and the port, high byte
    // first, the request is 05 01 00 01 01 01 01 01 00 50.
    std::string request = {'\x05', '\x01', '\x00', '\x01'};
    for (uint8_t b : kTestTarget) request.push_back(static_cast<char>(b));
    request.push_back(static_cast<char>(kTestPort >> 8));
    request.push_back(static_cast<char>(kTestPort & 0xFF));
    if (auto sent = sockio::write_all(fd, request, after(limits.io)); !sent) {
        return unexpected("Телефон не принял запрос на соединение (" +
                          io_error_text(sent.error()) + ")");
    }
    // Version, reply code, reserved byte and address type. Only these four have a fixed position;
    // the type decides how much follows.
    uint8_t head[4];
    if (auto got = sockio::read_exact(fd, head, 4, after(limits.io)); !got)
        return unexpected(not_socks("ответ на соединение", got.error()));
    if (head[1] != 0)
        return unexpected("Телефон не смог открыть соединение наружу: " + reply_code_text(head[1]));
    // What remains is the bound address and its two port bytes: 6 for IPv4, 18 for IPv6. A host
    // name brings its own length byte first, so a name of 11 characters leaves 13.
    size_t rest = 0;
    switch (head[3]) {
        case 1: rest = 4 + 2; break;
        case 4: rest = 16 + 2; break;
        case 3: {
            uint8_t n = 0;
            if (auto got = sockio::read_exact(fd, &n, 1, after(limits.io)); !got)
                return unexpected(not_socks("длина адреса", got.error()));
            rest = size_t{n} + 2;
            break;
        }
        default:
            return unexpected("Телефон вернул неизвестный тип адреса (0x" + hex_byte(head[3]) + ")");
    }
    // The address is not used. It is read so that the next read on this socket starts at the first
    // byte of the HTTP answer.
    std::vector<uint8_t> bound(rest);
    if (auto got = sockio::read_exact(fd, bound.data(), rest, after(limits.io)); !got)
        return unexpected(not_socks("адрес соединения", got.error()));
    return {};
}

}  // namespace

Result<sockio::FdGuard, PhoneProxyError> socks5_connect_phone(const ValidatedPhoneProxy& phone,
                                                              const Socks5Limits& limits) {
    const std::string where = text::format_ipv4(phone.ipv4) + ":" + std::to_string(phone.port);
    auto unreachable = [&](const std::string& why) {
        return unexpected(error("Телефон недоступен по адресу " + where + " (" + why + ")"));
    };
    auto made = sockio::tcp_socket_ipv4();
    if (!made) return unreachable(text::os_error_text(made.error()));
    // From here the guard owns the descriptor, so each early return below closes it.
    sockio::FdGuard sock(*made);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(phone.port);
    // The address bytes are already in network order and are copied as they are, while the port
    // number needs htons.
    std::memcpy(&addr.sin_addr, phone.ipv4.data(), 4);
    if (auto c = sockio::connect_before(sock.get(), addr, after(limits.connect)); !c)
        return unreachable(io_error_text(c.error()));
    // Back to blocking for callers that use plain calls; the limits below bound those.
    (void)sockio::set_nonblocking(sock.get(), false);
    set_blocking_limits(sock.get(), limits.io);

    // The socket is handed out only after the greeting and any login succeeded, so the caller can
    // send its CONNECT request straight away.
    if (auto greeted = socks5_greet(sock.get(), phone, limits); !greeted)
        return unexpected(std::move(greeted).error());
    return sock;
}

Result<void, PhoneProxyError> socks5_greet(int fd, const ValidatedPhoneProxy& phone,
                                           const Socks5Limits& limits) {
    // The lengths are given because the greeting contains a zero byte, at which a string built
    // from the literal alone would stop. The second byte counts the methods offered: 0 is no
    // login, 2 is name and password. With a login both are offered, so a proxy that needs none can
    // choose 0 and the password is not sent.
    const std::string greeting = phone.has_login() ? std::string("\x05\x02\x00\x02", 4)
                                                   : std::string("\x05\x01\x00", 3);
    if (auto sent = sockio::write_all(fd, greeting, after(limits.io)); !sent) {
        return unexpected(
            error("Не удалось начать обмен с телефоном (" + io_error_text(sent.error()) + ")"));
    }
    uint8_t choice[2];
    if (auto got = sockio::read_exact(fd, choice, 2, after(limits.io)); !got)
        return unexpected(error(not_socks("приветствие", got.error())));
    if (choice[0] != 5) return unexpected(error("На этом порту телефона отвечает не SOCKS5-прокси"));
    switch (choice[1]) {
        case 0:
            return {};
        case 2:
            // A proxy may answer 2 although only 0 was offered. With no login to send, the user is
            // asked to fill one in.
            if (!phone.has_login())
                return unexpected(error("Прокси на телефоне требует логин и пароль — укажите их"));
            if (auto ok = login(fd, phone, limits); !ok)
                return unexpected(error(std::move(ok).error()));
            return {};
        case 0xFF:
            return unexpected(
                error("Прокси на телефоне отказал в подключении: не совпали способы входа"));
        default:
            return unexpected(error("Прокси на телефоне требует неизвестный способ входа (0x" +
                                    hex_byte(choice[1]) + ")"));
    }
}

Result<uint64_t, PhoneProxyError> time_phone_handshake(const ValidatedPhoneProxy& phone,
                                                       const Socks5Limits& limits) {
    // The time covers the TCP connection, the greeting and any login. No CONNECT is sent, so the
    // result says nothing about whether the phone can reach the internet.
    const auto start = Clock::now();
    auto sock = socks5_connect_phone(phone, limits);
    if (!sock) return unexpected(std::move(sock).error());
    (void)::shutdown(sock->get(), SHUT_RDWR);
    const uint64_t ms = whole_ms_since(start);
    return ms;  // the guard closes the socket
}

Result<uint64_t, std::string> run_phone_test(const ValidatedPhoneProxy& phone,
                                             const Socks5Limits& limits) {
    const auto start = Clock::now();
    // Counted from before the connection, so slow early steps leave less time for the answer: with
    // a limit of 10 s and 3 s already spent, 7 s remain for reading.
    const Deadline deadline = start + limits.test;
    auto sock = socks5_connect_phone(phone, limits);
    if (!sock) return unexpected(std::move(sock).error().text);
    if (auto done = phone_test_exchange(sock->get(), deadline, limits); !done)
        return unexpected(std::move(done).error());
    return whole_ms_since(start);
}

Result<void, std::string> phone_test_exchange(int fd, Deadline deadline,
                                              const Socks5Limits& limits) {
    // Expects a socket that has passed socks5_greet, since the proxy takes a CONNECT only after
    // the method is settled.
    if (auto opened = open_test_connection(fd, limits); !opened)
        return unexpected(std::move(opened).error());

    const std::string host = text::format_ipv4(kTestTarget);
    const std::string request =
        "GET / HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (auto sent = sockio::write_all(fd, request, after(limits.io)); !sent) {
        return unexpected("Соединение через телефон оборвалось (" + io_error_text(sent.error()) +
                          ")");
    }
    const std::string silent =
        "Телефон открыл соединение, но данные наружу не идут — проверьте, что на телефоне "
        "включён PELBUX";
    // Bytes add up over several reads, so 40 and then 30 are enough for the 64 wanted. The buffer
    // is overwritten each time because only the count matters.
    size_t total = 0;
    uint8_t buf[1024];
    for (;;) {
        // Checked before each read, as the timeout branch below comes back here and this is what
        // ends the loop when time runs out.
        if (sockio::poll_ms_left(deadline) == 0) return unexpected(silent);
        auto got = sockio::read_some(fd, buf, sizeof buf, deadline);
        if (!got) {
            // Running out of time goes back to the deadline check; only real errors differ.
            const IoError& e = got.error();
            if (e.timed_out() || e.err == EAGAIN || e.err == EWOULDBLOCK || e.err == ETIMEDOUT)
                continue;
            return unexpected("Телефон открыл соединение, но ответа наружу нет (" +
                              io_error_text(e) + ")");
        }
        // Zero bytes means the other end closed the connection. Reaching this with fewer than 64
        // bytes counts as no data, even if some had arrived.
        if (*got == 0) return unexpected(silent);
        total += *got;
        if (total >= kTestBytesWanted) return {};
    }
}

}  // namespace pelbux::phone
