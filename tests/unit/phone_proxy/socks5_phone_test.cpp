/*
 * Plays the proxy's side of a SOCKS5 connection from a script and checks both what the client
 * reports and which bytes it puts on the wire. Each table case starts a ScriptedPeer on a free
 * loopback port, points a ValidatedPhoneProxy at that port and runs either the handshake alone or
 * the whole test with the CONNECT and an HTTP request. The result is checked first, then
 * received(), which joins the peer's thread and so returns only when the conversation is over.
 * Error texts are compared as whole strings, so rewording a message breaks these tests.
 */
#include "commands/phone_proxy/socks5_phone.hpp"

#include <gtest/gtest.h>

#include "scripted_peer.hpp"

namespace pelbux::phone {
namespace {

using namespace testing;
using Script = std::vector<Step>;
using namespace std::string_literals;

// The client's limits, short so that the silent cases end quickly; still several times what a
// loopback answer needs.
const Socks5Limits kLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(400),
                           std::chrono::milliseconds(900)};

ValidatedPhoneProxy phone_at(uint16_t port, std::string user = "", std::string pass = "") {
    ValidatedPhoneProxy p;
    p.ipv4 = {127, 0, 0, 1};
    p.port = port;
    p.username = std::move(user);
    p.password = std::move(pass);
    return p;
}

// The s suffix keeps the full length of the literal. A conversion from a plain char pointer would
// stop at the first zero byte and leave two bytes here instead of three.
const std::string kGreeting = "\x05\x01\x00"s;
const std::string kGreetingLogin = "\x05\x02\x00\x02"s;
const std::string kConnect = "\x05\x01\x00\x01\x01\x01\x01\x01\x00\x50"s;
const std::string kGet = "GET / HTTP/1.0\r\nHost: 1.1.1.1\r\nConnection: close\r\n\r\n";

struct HandshakeCase {
    const char* name;
    bool login;
    Script script;
    std::string error;  // empty: success
    std::string sent;   // the exact bytes the client sent
};

TEST(Socks5ConnectPhone, EveryAnswerOfTheGreetingAndTheLogin) {
    // One version byte, length 3, the name, length 4, the password: ten bytes. The literals are
    // split because in "\x03bob" the first b would be taken as another hex digit. The spaces
    // around the password must reach the proxy untrimmed.
    const std::string login = "\x01\x03"s + "bob" + "\x04"s + " pw ";
    const std::string not_socks = "Телефон не ответил как SOCKS5-прокси (";
    // The accepted login is answered with 0x07 0x00, so success hangs on the second byte and not
    // on the version in the first. The single byte 0x05 is half of a two-byte reply, hence "end of
    // stream". The silent peer waits 1500 ms so that the client's limit runs out first; a shorter
    // wait would let the peer's half-close turn the timeout into an end of stream.
    const std::vector<HandshakeCase> cases = {
        {"no login, method 0", false, {read_n(3), send("\x05\x00"s)}, "", kGreeting},
        // A login is configured but the proxy wants none: it is never sent.
        {"login offered, method 0", true, {read_n(4), send("\x05\x00"s)}, "", kGreetingLogin},
        {"login accepted", true, {read_n(4), send("\x05\x02"s), read_n(login.size()),
                                  send("\x07\x00"s)}, "", kGreetingLogin + login},
        {"login refused", true, {read_n(4), send("\x05\x02"s), read_n(login.size()),
                                 send("\x01\x01"s)},
         "Прокси на телефоне не принял логин и пароль", kGreetingLogin + login},
        {"login wanted, none set", false, {read_n(3), send("\x05\x02"s)},
         "Прокси на телефоне требует логин и пароль — укажите их", kGreeting},
        {"no acceptable method", true, {read_n(4), send("\x05\xff"s)},
         "Прокси на телефоне отказал в подключении: не совпали способы входа", kGreetingLogin},
        {"unknown method", false, {read_n(3), send("\x05\x8a"s)},
         "Прокси на телефоне требует неизвестный способ входа (0x8a)", kGreeting},
        {"http banner", false, {read_n(3), send("HTTP/1.1 400 Bad Request\r\n\r\n")},
         "На этом порту телефона отвечает не SOCKS5-прокси", kGreeting},
        {"closed after the greeting", false, {read_n(3), send("\x05"s)},
         not_socks + "приветствие: end of stream)", kGreeting},
        {"silent after the greeting", false, {read_n(3), wait_ms(1500)},
         not_socks + "приветствие: Connection timed out)", kGreeting},
        {"closed before the login reply", true, {read_n(4), send("\x05\x02"s), read_n(login.size())},
         not_socks + "ответ на логин: end of stream)", kGreetingLogin + login},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer(c.script);
        auto p = phone_at(peer.port(), c.login ? "bob" : "", c.login ? " pw " : "");
        auto took = time_phone_handshake(p, kLimits);
        if (c.error.empty()) {
            // The streamed operands are evaluated only when the check fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(took) << c.name << ": " << took.error();
        } else {
            // ASSERT leaves the test here, because the next line reads error(), which a success
            // does not hold.
            ASSERT_FALSE(took) << c.name;
            EXPECT_EQ(took.error().text, c.error) << c.name;
        }
        // Joining the peer's thread waits for the client's end of stream, so surplus bytes after
        // the handshake would show up here too.
        EXPECT_EQ(peer.received(), c.sent) << c.name;
    }
}

TEST(Socks5ConnectPhone, AClosedPortNamesTheAddressAndTheSystemText) {
    uint16_t port;
    {
        // The peer serves only to get a port number that was free a moment ago. Leaving the block
        // shuts down and closes the listening socket, so the connection attempt below must stay
        // outside it.
        ScriptedPeer peer({});
        port = peer.port();
        // Its accept ends with the listening socket; the port then refuses.
    }
    auto took = time_phone_handshake(phone_at(port), kLimits);
    ASSERT_FALSE(took);
    EXPECT_EQ(took.error().text, "Телефон недоступен по адресу 127.0.0.1:" + std::to_string(port) +
                                     " (Connection refused)");
}

struct TestCase {
    const char* name;
    Script after_connect;  // what the peer does after reading the CONNECT request
    std::string error;     // empty: success
};

Script greeted(Script rest) {
    // The reads hold each answer back until the request has arrived in full: 3 bytes of greeting,
    // then 10 of CONNECT. Exact counts leave the bytes of the HTTP request for the next read_n of
    // the case.
    Script s = {read_n(3), send("\x05\x00"s), read_n(kConnect.size())};
    s.insert(s.end(), rest.begin(), rest.end());
    return s;
}

TEST(PhoneTest, EveryReplyOfTheConnectAndTheDataPhase) {
    const std::string ok_v4 = "\x05\x00\x00\x01"s + "\x0a\x00\x00\x01\x1f\x90"s;
    const std::string bytes64(64, 'x');
    const std::string not_socks = "Телефон не ответил как SOCKS5-прокси (";
    const std::string silent =
        "Телефон открыл соединение, но данные наружу не идут — проверьте, что на телефоне "
        "включён PELBUX";
    // The bound address has a different length in each form: 4 + 2 bytes for IPv4, 16 + 2 for
    // IPv6, and a length byte, the name and 2 for a domain. Data passes from 64 bytes on, counted
    // across reads: 10 + 54 is enough, 63 is not. Too little data and no data at all give the same
    // message, while a reset keeps the system's text.
    std::vector<TestCase> cases = {
        {"ipv4 bound address, 64 bytes", {send(ok_v4), read_n(kGet.size()), send(bytes64)}, ""},
        {"ipv6 bound address, answer in pieces",
         {send("\x05\x00\x00\x04"s + std::string(18, '\x01')), read_n(kGet.size()),
          send(std::string(10, 'a')), wait_ms(50), send(std::string(54, 'b'))}, ""},
        {"domain bound address",
         {send("\x05\x00\x00\x03\x05"s + "phone" + "\x00\x50"s), read_n(kGet.size()),
          send(std::string(200, 'c'))}, ""},
        {"63 bytes, then the end", {send(ok_v4), read_n(kGet.size()), send(std::string(63, 'x'))},
         silent},
        {"nothing relayed", {send(ok_v4), read_n(kGet.size()), wait_ms(1300)}, silent},
        {"reset while waiting for data", {send(ok_v4), read_n(kGet.size()), reset()},
         "Телефон открыл соединение, но ответа наружу нет (Connection reset by peer)"},
        {"closed before the reply", {}, not_socks + "ответ на соединение: end of stream)"},
        {"closed before the domain length", {send("\x05\x00\x00\x03"s)},
         not_socks + "длина адреса: end of stream)"},
        {"bound address cut short", {send("\x05\x00\x00\x01\x0a\x00"s)},
         not_socks + "адрес соединения: end of stream)"},
        {"unknown address type", {send("\x05\x00\x00\x07"s)},
         "Телефон вернул неизвестный тип адреса (0x07)"},
    };
    // Indexed by reply code minus one. Codes 1 to 8 have their own text; 9 stands for the codes
    // beyond them and gets the last entry.
    const char* codes[] = {"общий отказ прокси", "соединение запрещено правилами",
                           "сеть недоступна", "узел недоступен", "соединение отклонено",
                           "истекло время жизни (TTL)", "команда не поддерживается",
                           "тип адреса не поддерживается", "неизвестный код ответа"};
    for (int code = 1; code <= 9; ++code) {
        // Only the four-byte head is sent and no bound address follows. The refusal must therefore
        // be reported from the code alone; a client that first read the address would end with
        // "end of stream".
        std::string reply = "\x05"s + static_cast<char>(code) + "\x00\x01"s;
        cases.push_back({codes[code - 1], {send(reply)},
                         std::string("Телефон не смог открыть соединение наружу: ") +
                             codes[code - 1]});
    }
    for (const auto& c : cases) {
        ScriptedPeer peer(greeted(c.after_connect));
        auto result = run_phone_test(phone_at(peer.port()), kLimits);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
        // Only the first 13 bytes are compared, since what follows the CONNECT depends on how far
        // the case gets. The next test checks the complete record.
        const std::string sent = peer.received();
        EXPECT_EQ(sent.substr(0, kGreeting.size() + kConnect.size()), kGreeting + kConnect)
            << c.name;
    }
}

TEST(PhoneTest, SendsTheRequestForTheTestTargetAndAnswersTheWholeTime) {
    ScriptedPeer peer(greeted({send("\x05\x00\x00\x01\x0a\x00\x00\x01\x1f\x90"s),
                               read_n(kGet.size()), wait_ms(120), send(std::string(64, 'x'))}));
    auto result = run_phone_test(phone_at(peer.port()), kLimits);
    ASSERT_TRUE(result) << result.error();
    // The peer holds its data back for 120 ms after the request, so a time that covered only the
    // handshake would fall short. There is no upper bound, as a busy machine may take longer.
    EXPECT_GE(*result, 120u);
    EXPECT_EQ(peer.received(), kGreeting + kConnect + kGet);
}

}  // namespace
}  // namespace pelbux::phone
