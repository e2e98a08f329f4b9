// The window's link to the engine against a small engine of the test's own on a Unix socket:
// what a call answers without an engine, the link finding the engine by itself, requests as
// the page gave them, answers out of order tied by id with their key order and error fields,
// events handed on, and calls in flight when the engine goes away.
#include "lib/engine_link.hpp"
#include "lib/legacy_handover.hpp"
#include "lib/desktop_session.hpp"
#include "lib/window_log.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "pelbux/engine_settings.hpp"

using namespace pelbux;
using namespace std::chrono_literals;

namespace {

// Listens on path; accept() takes one window and reads its request lines.
class FakeEngine {
public:
    explicit FakeEngine(const std::string& path) : path_(path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(listener_, 4) != 0) {
            ADD_FAILURE() << "cannot listen on " << path;
        }
    }
    ~FakeEngine() { close(); }
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    void accept() { client_ = ::accept(listener_, nullptr, nullptr); }
    // The next request line (blocking).
    std::string next_line() {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            char chunk[4096];
            ssize_t n = ::recv(client_, chunk, sizeof chunk, 0);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    void send(const std::string& line) { (void)!::write(client_, (line + "\n").data(), line.size() + 1); }
    // The listener first: the link's next try must not reach this engine again.
    void close() {
        if (listener_ >= 0) ::close(listener_);
        ::unlink(path_.c_str());
        if (client_ >= 0) ::close(client_);
        client_ = listener_ = -1;
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int listener_ = -1;
    int client_ = -1;
    std::string buffer_;
};

struct Call {
    std::shared_ptr<std::promise<shell::Answer>> promise = std::make_shared<std::promise<shell::Answer>>();
    std::future<shell::Answer> future = promise->get_future();
    shell::Resolver resolver() {
        return shell::Resolver([p = promise](shell::Answer a) { p->set_value(std::move(a)); });
    }
    shell::Answer get() {
        if (future.wait_for(5s) != std::future_status::ready) return shell::Answer::failure("no answer in 5 s");
        return future.get();
    }
};

// The answer's error kind; nothing while answers have no such field.
template <class A>
std::optional<std::string> kind_of(const A& answer) {
    if constexpr (requires { answer.kind.value_or(""); }) {
        return answer.kind.value_or("");
    } else if constexpr (requires { answer.kind; }) {
        return std::string(answer.kind);
    } else {
        return std::nullopt;
    }
}

bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

class EngineLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        link_ = EngineLink::create(dir_.sub("engine.sock"));
        EngineLink::Hooks hooks;
        hooks.on_event = [this](const std::string& name, const shell::json& payload) {
            std::lock_guard lk(mu_);
            events_.push_back(name + " " + payload.dump());
        };
        hooks.on_connected = [this] { ++connections_; };
        hooks.on_disconnected = [this] { ++disconnections_; };
        link_->start(std::move(hooks));
    }
    void TearDown() override { link_->stop(); }

    std::vector<std::string> events() {
        std::lock_guard lk(mu_);
        return events_;
    }

    test::TempDir dir_;
    std::shared_ptr<EngineLink> link_;
    std::mutex mu_;
    std::vector<std::string> events_;
    std::atomic<int> connections_{0};
    std::atomic<int> disconnections_{0};
};

TEST_F(EngineLinkTest, WithoutAnEngineEveryCallAnswersThatTheServiceIsNotRunning) {
    Call c;
    link_->call("connect_vpn", shell::json::object(), c.resolver());
    auto a = c.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, kEngineUnavailableText);
    if (auto kind = kind_of(a)) {
        EXPECT_EQ(*kind, kEngineUnavailableKind);
    }
    EXPECT_FALSE(link_->connected());
}

TEST_F(EngineLinkTest, FindsTheEngineWhenItComesAndForwardsCallsAndEvents) {
    FakeEngine engine(dir_.sub("engine.sock"));
    engine.accept();
    ASSERT_TRUE(eventually([&] { return link_->connected() && connections_ == 1; }));

    // The page's arguments go over unchanged, whatever they are.
    Call first, second;
    link_->call("ks_set_mode", shell::json{{"mode", "lockdown"}}, first.resolver());
    link_->call("get_vpn_state", shell::json("not an object"), second.resolver());
    const std::string line1 = engine.next_line(), line2 = engine.next_line();
    EXPECT_EQ(line1, R"({"id":1,"cmd":"ks_set_mode","args":{"mode":"lockdown"}})");
    EXPECT_EQ(line2, R"({"id":2,"cmd":"get_vpn_state","args":"not an object"})");

    // Out of order, each to its own caller; the value keeps the engine's key order, a failure
    // its text and kind; lines that are no answer of ours and an event in between change nothing.
    engine.send(R"({"id":2,"ok":true,"value":{"running":true,"health":"ok","alwaysOn":"unknown"}})");
    engine.send(R"({"id":77,"ok":true,"value":1})");
    engine.send(R"(not json)");
    engine.send(R"({"event":"vpn-stage","payload":{"stage":"tunnel","progress":0.5}})");
    engine.send(R"({"id":1,"ok":false,"error":"нет прав","kind":"Elevation"})");
    auto a2 = second.get();
    ASSERT_TRUE(a2.ok);
    EXPECT_EQ(a2.value_text(), R"({"running":true,"health":"ok","alwaysOn":"unknown"})");
    auto a1 = first.get();
    EXPECT_FALSE(a1.ok);
    EXPECT_EQ(a1.error, "нет прав");
    if (auto kind = kind_of(a1)) {
        EXPECT_EQ(*kind, "Elevation");
    }
    ASSERT_TRUE(eventually([&] { return !events().empty(); }));
    EXPECT_EQ(events(), std::vector<std::string>{R"(vpn-stage {"progress":0.5,"stage":"tunnel"})"});
}

TEST_F(EngineLinkTest, CallsInFlightFailWhenTheEngineGoesAwayAndTheLinkComesBackWithIt) {
    {
        FakeEngine engine(dir_.sub("engine.sock"));
        engine.accept();
        ASSERT_TRUE(eventually([&] { return link_->connected(); }));
        Call pending;
        link_->call("disconnect_vpn", shell::json::object(), pending.resolver());
        EXPECT_NE(engine.next_line(), "");
        engine.close();
        auto a = pending.get();
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, kEngineUnavailableText);
    }
    ASSERT_TRUE(eventually([&] { return !link_->connected(); }));
    // The end of the connection is told once; the retries without an engine tell nothing more.
    ASSERT_TRUE(eventually([&] { return disconnections_ == 1; }));
    auto meanwhile = link_->call_and_wait("get_vpn_status", shell::json::object(), 5s);
    EXPECT_EQ(meanwhile.error, kEngineUnavailableText);

    // A new engine (a session may have run on in it): the link connects again by itself.
    const int before = connections_;
    FakeEngine again(dir_.sub("engine.sock"));
    again.accept();
    ASSERT_TRUE(eventually([&] { return link_->connected() && connections_ > before; }));
    EXPECT_EQ(disconnections_, 1);
    std::thread answer([&] {
        auto line = again.next_line();
        auto id = nlohmann::json::parse(line)["id"];
        again.send(R"({"id":)" + id.dump() + R"(,"ok":true,"value":true})");
    });
    auto status = link_->call_and_wait("get_vpn_status", shell::json::object(), 5s);
    answer.join();
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value, true);
}

// An engine that refuses every connection with the door's one line, and counts them.
class RefusingEngine {
public:
    RefusingEngine(const std::string& path, std::string line) : path_(path), line_(std::move(line) + "\n") {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 16) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(listener_, nullptr, nullptr);
                if (c < 0) return;
                ++accepted;
                (void)!::write(c, line_.data(), line_.size());
                ::close(c);
            }
        });
    }
    ~RefusingEngine() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    RefusingEngine(const RefusingEngine&) = delete;
    RefusingEngine& operator=(const RefusingEngine&) = delete;
    std::atomic<int> accepted{0};

private:
    std::string path_, line_;
    int listener_ = -1;
    std::thread thread_;
};

// Refused after it connected, the window says why and comes back less and less often (500 ms,
// then 1 s, 2 s, ...), not in a loop the engine's log would fill with; its page hears of no
// connection.
TEST_F(EngineLinkTest, ARefusedWindowSaysWhyAndBacksOff) {
    struct Case {
        const char* line;
        std::string_view kind;
        std::string text;
    };
    const Case cases[] = {{R"({"refused":"group"})", kEngineNotMemberKind, engine_not_member_text()},
                          {R"({"refused":"busy"})", kEngineBusyKind, engine_busy_text()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto link = EngineLink::create(dir_.sub("refusing.sock"));
        RefusingEngine engine(dir_.sub("refusing.sock"), c.line);
        std::atomic<int> told{0};
        EngineLink::Hooks hooks;
        hooks.on_connected = [&told] { ++told; };
        hooks.on_disconnected = [&told] { ++told; };
        link->start(std::move(hooks));
        ASSERT_TRUE(eventually([&] { return engine.accepted >= 1 && !link->connected(); }));
        std::this_thread::sleep_for(3s);
        // Tries at about 0, 0.5, 1.5 and 3.5 s; a link without back-off comes back hundreds of times.
        EXPECT_LE(engine.accepted.load(), 5);
        // The window is never told the engine is there, nor that it went.
        EXPECT_EQ(told.load(), 0);
        auto a = link->call_and_wait("get_vpn_state", shell::json::object(), 5s);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, c.text);
        if (auto kind = kind_of(a)) {
            EXPECT_EQ(*kind, c.kind);
        }
        link->stop();
    }
    const std::string group(settings::kEngineGroup);
    EXPECT_NE(engine_not_member_text().find("группе " + group), std::string::npos);
    EXPECT_NE(engine_not_member_text().find("usermod -aG " + group), std::string::npos);
    EXPECT_NE(std::string(kEngineUnavailableText).find("pelbux-engine.service"), std::string::npos);
}

// A socket the user may not open is no absent engine: the user is told they are not in the
// group. Played as nobody in a child process when the test runs as root (root opens anything).
TEST(EngineLinkBarred, ASocketTheUserMayNotOpenSaysNotInTheGroup) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    const std::string path = dir.sub("engine.sock");
    auto check = [&path]() -> int {
        auto link = EngineLink::create(path);
        link->start({});
        if (!eventually([&] { return link->trouble() == EngineTrouble::NotMember; })) return 2;
        auto a = link->call_and_wait("get_vpn_state", shell::json::object(), 5s);
        link->stop();
        return !a.ok && a.error == engine_not_member_text() ? 0 : 3;
    };
    if (::geteuid() != 0) {
        ::chmod(dir.path().c_str(), 0);
        EXPECT_EQ(check(), 0);
        ::chmod(dir.path().c_str(), 0700);
        return;
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const gid_t nogroup = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(4);
        ::_exit(check());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no refusal seen, 3: another answer, 4: could not become nobody";
}

// The old files of the user's configuration directory, handed to an engine that keeps its own
// phone file but no kill-switch file: the kill switch's mode and hosts go over through the
// page's commands (the tunnel marked down again, no session running), the phone file is only
// removed, and each request is the one the engine's own table takes.
TEST_F(EngineLinkTest, OldFilesAreHandedToTheEngineThroughThePageCommandsAndRemoved) {
    const std::string config = dir_.sub("config");
    dir_.file("config/pelbux-ks.json", R"({"mode":"lockdown","hosts":["node.example"],"resolved":[]})");
    dir_.file("config/phone-proxy.json", R"({"enabled":true,"host":"192.168.43.1","port":1080,"username":"","password":""})");
    FakeEngine engine(dir_.sub("engine.sock"));
    engine.accept();
    ASSERT_TRUE(eventually([&] { return link_->connected(); }));

    // What the engine answers to each command it is asked.
    const std::map<std::string, std::string> answers = {
        {"get_engine_files", R"({"killSwitch":false,"phoneProxy":true})"},
        {"ks_set_mode", "null"}, {"ks_tunnel_up", "null"}, {"get_vpn_status", "false"}, {"ks_tunnel_down", "null"}};
    std::vector<std::string> asked;
    std::thread serve([&] {
        for (;;) {
            auto line = engine.next_line();
            if (line.empty()) return;
            auto req = nlohmann::json::parse(line);
            asked.push_back(req["cmd"].get<std::string>() + " " + req["args"].dump());
            auto it = answers.find(req["cmd"].get<std::string>());
            engine.send(R"({"id":)" + req["id"].dump() + R"(,"ok":true,"value":)" +
                        (it == answers.end() ? std::string("null") : it->second) + "}");
            if (req["cmd"] == "ks_tunnel_down") return;
        }
    });
    int lockdowns = 0;
    auto notes = hand_over_legacy_files(*link_, config, [&] { ++lockdowns; });
    serve.join();
    // An old lockdown turns launch at login on, as choosing it on the page does.
    EXPECT_EQ(lockdowns, 1);
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "get_engine_files {}", R"(ks_set_mode {"mode":"lockdown"})",
                         R"(ks_tunnel_up {"hosts":["node.example"]})", "get_vpn_status {}", "ks_tunnel_down {}"}));
    EXPECT_FALSE(std::filesystem::exists(config + "/pelbux-ks.json"));
    EXPECT_FALSE(std::filesystem::exists(config + "/phone-proxy.json"));
    EXPECT_EQ(notes.size(), 2u);
}

// Launch at login follows only a lockdown the engine took over: not another mode, not a lockdown
// the engine refused, not the window's old file where the engine keeps its own.
TEST_F(EngineLinkTest, OnlyAnOldLockdownTheEngineTookOverTurnsLaunchAtLoginOn) {
    struct Case {
        const char* file;
        bool engine_has_own;
        bool refuse;
        int lockdowns;
    };
    const Case cases[] = {
        {R"({"mode":"lockdown","hosts":[],"resolved":[]})", false, false, 1},
        {R"({"mode":"standard","hosts":[],"resolved":[]})", false, false, 0},
        {R"({"mode":"lockdown","hosts":[],"resolved":[]})", false, true, 0},
        {R"({"mode":"lockdown","hosts":[],"resolved":[]})", true, false, 0},
    };
    FakeEngine engine(dir_.sub("engine.sock"));
    engine.accept();
    ASSERT_TRUE(eventually([&] { return link_->connected(); }));
    for (const auto& c : cases) {
        const std::string config = dir_.sub("config");
        dir_.file("config/pelbux-ks.json", c.file);
        std::thread serve([&] {
            for (;;) {
                auto line = engine.next_line();
                if (line.empty()) return;
                auto req = nlohmann::json::parse(line);
                const std::string cmd = req["cmd"].get<std::string>();
                std::string reply = R"({"id":)" + req["id"].dump();
                if (cmd == "get_engine_files") {
                    reply += std::string(R"(,"ok":true,"value":{"killSwitch":)") + (c.engine_has_own ? "true" : "false") +
                             R"(,"phoneProxy":true}})";
                } else if (cmd == "ks_set_mode" && c.refuse) {
                    reply += R"(,"ok":false,"error":"no"})";
                } else {
                    reply += R"(,"ok":true,"value":null})";
                }
                engine.send(reply);
                if (cmd == "ks_set_mode" || (cmd == "get_engine_files" && c.engine_has_own)) return;
            }
        });
        int lockdowns = 0;
        hand_over_legacy_files(*link_, config, [&] { ++lockdowns; });
        serve.join();
        EXPECT_EQ(lockdowns, c.lockdowns) << c.file << " own " << c.engine_has_own << " refuse " << c.refuse;
    }
}

// The old root window's sign-in token: asked of the engine only while the window's store holds
// none, stored there when the engine hands it over, and put in a link that the page decodes back
// to the same token ("+", "/" and "=" percent-encoded).
TEST_F(EngineLinkTest, TheOldSignInTokenIsAskedOnlyWithoutOneOfTheWindowsOwn) {
    struct Store final : shell::SecretStorePort {
        std::optional<std::string> token;
        Result<std::optional<std::string>, std::string> get_token() override { return token; }
        Result<void, std::string> set_token(const std::string& t) override {
            token = t;
            return {};
        }
        Result<void, std::string> clear_token() override {
            token.reset();
            return {};
        }
    };
    FakeEngine engine(dir_.sub("engine.sock"));
    engine.accept();
    ASSERT_TRUE(eventually([&] { return link_->connected(); }));
    std::vector<std::string> asked;
    std::thread serve([&] {
        auto line = engine.next_line();
        auto req = nlohmann::json::parse(line);
        asked.push_back(req["cmd"].get<std::string>());
        engine.send(R"({"id":)" + req["id"].dump() + R"(,"ok":true,"value":"tok+en/1=="})");
    });
    Store store;
    std::vector<std::string> notes;
    auto taken = take_over_legacy_token(*link_, store, notes);
    serve.join();
    EXPECT_EQ(asked, (std::vector<std::string>{"take_legacy_token"}));
    EXPECT_EQ(taken, std::optional<std::string>("tok+en/1=="));
    EXPECT_EQ(store.token, std::optional<std::string>("tok+en/1=="));
    EXPECT_EQ(sign_in_link_for(*taken), "pelbux://auth?token=tok%2Ben%2F1%3D%3D");

    // Signed in already: nothing is asked (the fake engine would not answer).
    notes.clear();
    EXPECT_EQ(take_over_legacy_token(*link_, store, notes), std::nullopt);
    EXPECT_TRUE(notes.empty());
}

// Who a root start becomes: the user SUDO_UID (else PKEXEC_UID) names, never root, nothing for
// a text that is not a plain decimal uid.
TEST(DesktopUserOfRootStart, OnlyAPlainUidOfAUserWithAPasswdEntry) {
    struct Case {
        const char* sudo;
        const char* pkexec;
        std::optional<uid_t> uid;
    };
    const uid_t nobody = 65534;  // in every Debian passwd file
    const std::vector<Case> cases = {
        {"65534", nullptr, nobody}, {nullptr, "65534", nobody}, {"65534", "0", nobody},
        {"0", nullptr, std::nullopt}, {"", "65534", nobody}, {" 65534", nullptr, std::nullopt},
        {"65534x", nullptr, std::nullopt}, {"-1", nullptr, std::nullopt}, {"4294967295", nullptr, std::nullopt},
        {"64999123", nullptr, std::nullopt},  // no passwd entry
        {nullptr, nullptr, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sudo ? c.sudo : "-") + " / " + (c.pkexec ? c.pkexec : "-"));
        auto user = desktop_user_of_root_start([&](const char* name) -> std::optional<std::string> {
            const char* v = std::string_view(name) == "SUDO_UID" ? c.sudo
                            : std::string_view(name) == "PKEXEC_UID" ? c.pkexec : nullptr;
            if (!v) return std::nullopt;
            return std::string(v);
        });
        EXPECT_EQ(user ? std::optional<uid_t>(user->uid) : std::nullopt, c.uid);
    }
}

}  // namespace

// A line of the window's stays one line in the engine's log and never splits a character.
TEST(WindowLogLine, ControlCharactersBecomeSpacesAndTheCutKeepsWholeCharacters) {
    EXPECT_EQ(window_line_text("a\nb\rc\td\x7f" "e"), "a b c d e");
    const std::string cyr = "ж";  // two bytes
    std::string long_line(kWindowLineMax - 1, 'x');
    long_line += cyr + "tail";
    const std::string cut = window_line_text(long_line);
    EXPECT_EQ(cut, std::string(kWindowLineMax - 1, 'x'));
    EXPECT_EQ(window_line_text(std::string(kWindowLineMax, 'y') + "z").size(), kWindowLineMax);
}
