/*
 * Drives the kill-switch commands on a plain KillSwitchState and checks the state, the RulePlan
 * they return and the saved JSON, without touching real firewall rules. A tunnel-up merges new
 * hosts into the stored list, resolves them through a scripted resolver and adds the addresses to
 * the allowed list. The saving tests give the state a path in a private directory. The lock tests
 * go through KillSwitchCell, which loads the saved state before it hands out its first guard.
 */
#include "commands/firewall/kill_switch_commands.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "kill_switch_fixture.hpp"
#include "tech_log_capture.hpp"

using namespace pelbux;

namespace {

// Dereferences without a check, so pass valid IPv4 literals only.
uint32_t ip(const char* s) {
    return *text::parse_ipv4_u32(s);
}

// The leading true marks an IPv4 answer; the tests write {false, {}} for an IPv6 one.
session::ResolvedAddress v4(const char* s) {
    return {true, *text::parse_ipv4(s)};
}

// A scripted resolver: names map to answers (an absent name fails), and every call is counted.
struct FakeResolver {
    std::map<std::string, std::vector<session::ResolvedAddress>> answers;
    // Held through a pointer so that the const fn() can still record its calls.
    std::shared_ptr<std::vector<std::pair<std::string, uint16_t>>> calls =
        std::make_shared<std::vector<std::pair<std::string, uint16_t>>>();

    // The function captures this, so the FakeResolver must outlive it. Answers are looked up at
    // call time, so a test may add them between two tunnel-ups.
    session::HostResolver fn() const {
        return [this](const std::string& host, uint16_t port)
                   -> Result<std::vector<session::ResolvedAddress>, std::string> {
            calls->emplace_back(host, port);
            auto it = answers.find(host);
            if (it == answers.end()) return unexpected(std::string("Name or service not known"));
            return it->second;
        };
    }
};

// The upper bound is excluded: numbered("h", 8, 40) gives h8 to h39, which is 32 names.
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

}  // namespace

TEST(KillSwitchTunnelUp, MergesTrimmedHostsOnceAndResolvesThemInOrder) {
    FakeResolver r;
    r.answers["a.example"] = {v4("203.0.113.1"), {false, {}}, v4("203.0.113.2")};
    r.answers["b.example"] = {v4("203.0.113.2"), v4("203.0.113.3")};
    KillSwitchState s;
    s.mode = KillSwitchMode::Standard;
    // Six entries give three hosts: the padded and the plain a.example are one name, and the empty
    // and blank entries are dropped.
    const auto plan =
        kill_switch_tunnel_up(s, {"  a.example\t", "a.example", "", "   ", "b.example", "198.51.100.9"}, r.fn());
    EXPECT_EQ(s.hosts, (std::vector<std::string>{"a.example", "b.example", "198.51.100.9"}));
    // IPv6 answers ignored, duplicates across hosts collapsed; a literal needs no lookup.
    EXPECT_EQ(s.allowed, (std::vector<uint32_t>{ip("203.0.113.1"), ip("203.0.113.2"), ip("203.0.113.3"),
                                                ip("198.51.100.9")}));
    EXPECT_EQ(*r.calls, (std::vector<std::pair<std::string, uint16_t>>{{"a.example", 443}, {"b.example", 443}}));
    EXPECT_TRUE(s.tunnel_up);
    EXPECT_EQ(plan.kind, RulePlan::Kind::Apply);

    // With the mode off, a tunnel coming up asks for no change of the rules.
    s.mode = KillSwitchMode::Off;
    EXPECT_EQ(kill_switch_tunnel_up(s, {}, r.fn()).kind, RulePlan::Kind::Keep);
}

TEST(KillSwitchTunnelUp, AnUnresolvedHostStaysAndIsTriedAgain) {
    FakeResolver r;
    KillSwitchState s;
    kill_switch_tunnel_up(s, {"later.example"}, r.fn());
    EXPECT_EQ(s.hosts, std::vector<std::string>{"later.example"});
    EXPECT_TRUE(s.allowed.empty());
    r.answers["later.example"] = {v4("203.0.113.7")};
    // No new hosts are passed, so this second lookup can only come from the name kept in s.hosts.
    kill_switch_tunnel_up(s, {}, r.fn());
    EXPECT_EQ(s.allowed, std::vector<uint32_t>{ip("203.0.113.7")});
    EXPECT_EQ(r.calls->size(), 2u);
}

TEST(KillSwitchTunnelUp, HostsRestoredFromTheFileAreTrimmedForTheLookupAndKeptAsStored) {
    FakeResolver r;
    r.answers["saved.example"] = {v4("203.0.113.8")};
    KillSwitchState s;
    // The explicit length keeps the NUL inside the string (3 + 1 + 8 = 12 characters); without it
    // the name would end at "nul".
    s.hosts = {" saved.example ", "  ", " 198.51.100.3", std::string("nul\0.example", 12)};
    kill_switch_tunnel_up(s, {}, r.fn());
    EXPECT_EQ(s.hosts.front(), " saved.example ");
    // Of the four stored entries one is looked up and one is a literal once trimmed; the blank one
    // and the one with the NUL add nothing.
    EXPECT_EQ(s.allowed, (std::vector<uint32_t>{ip("203.0.113.8"), ip("198.51.100.3")}));
    // A name with a NUL never reaches the resolver (it would be cut short there).
    EXPECT_EQ(r.calls->size(), 1u);
}

TEST(KillSwitchTunnelUp, KeepsTheNewest32HostsAnd64Addresses) {
    FakeResolver r;
    KillSwitchState s;
    kill_switch_tunnel_up(s, numbered("h", 0, 25), r.fn());
    kill_switch_tunnel_up(s, numbered("h", 20, 40), r.fn());  // five repeat, fifteen are new
    // 25 hosts plus 15 new ones make 40, so the oldest eight, h0 to h7, fall out.
    EXPECT_EQ(s.hosts, numbered("h", 8, 40));

    // Address literals: 3 x 30 distinct addresses, of which only the newest 64 stay.
    FakeResolver none;
    KillSwitchState a;
    std::vector<std::string> all;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> batch;
        for (int i = 0; i < 30; ++i) batch.push_back("198.51." + std::to_string(round) + "." + std::to_string(i));
        kill_switch_tunnel_up(a, batch, none.fn());
        all.insert(all.end(), batch.begin(), batch.end());
    }
    ASSERT_EQ(a.allowed.size(), 64u);
    std::vector<uint32_t> want;
    for (size_t i = all.size() - 64; i < all.size(); ++i) want.push_back(ip(all[i].c_str()));
    EXPECT_EQ(a.allowed, want);
    // Hosts and addresses are capped separately, so 64 addresses remain although only 32 hosts do:
    // an address outlives the host entry it came from.
    EXPECT_EQ(a.hosts.size(), 32u);
    EXPECT_TRUE(none.calls->empty());  // literals never reach the resolver
}

using KillSwitchSaving = KillSwitchDir;

TEST_F(KillSwitchSaving, SetModeAndTunnelUpSaveTunnelDownDoesNot) {
    FakeResolver r;
    r.answers["a.example"] = {v4("203.0.113.1")};
    KillSwitchState s;
    s.path = path("pelbux-ks.json");

    // The tunnel is still down, and standard mode does not block then, so the plan is to remove
    // the rules.
    EXPECT_EQ(kill_switch_set_mode(s, KillSwitchMode::Standard)->kind, RulePlan::Kind::Remove);
    EXPECT_EQ(read(*s.path), "{\n  \"mode\": \"standard\",\n  \"hosts\": [],\n  \"resolved\": []\n}");

    kill_switch_tunnel_up(s, {"a.example"}, r.fn());
    const std::string up = read(*s.path);
    EXPECT_EQ(up, "{\n  \"mode\": \"standard\",\n  \"hosts\": [\n    \"a.example\"\n  ],\n"
                  "  \"resolved\": [\n    \"203.0.113.1\"\n  ]\n}");
    // Standard with the tunnel up blocks; in lockdown the rules stay after the tunnel goes.
    EXPECT_EQ(kill_switch_set_mode(s, KillSwitchMode::Standard)->kind, RulePlan::Kind::Apply);

    s.mode = KillSwitchMode::Lockdown;  // unsaved on purpose: the tunnel-down must not save it
    EXPECT_EQ(kill_switch_tunnel_down(s).kind, RulePlan::Kind::Keep);
    EXPECT_FALSE(s.tunnel_up);
    // The file still says "standard" although memory says lockdown, which shows that the
    // tunnel-down wrote nothing.
    EXPECT_EQ(read(*s.path), up);
}

// A mode the file did not take is not taken at all: the next start would read the old one.
TEST_F(KillSwitchSaving, AModeWhoseFileIsNotWrittenIsRefusedAndMemoryKeepsTheOld) {
    KillSwitchState s;
    s.path = path("pelbux-ks.json");
    ASSERT_TRUE(kill_switch_set_mode(s, KillSwitchMode::Standard));
    const std::string before = read(*s.path);
    // A directory in the file's place: the atomic replace cannot land.
    std::filesystem::remove(*s.path);
    std::filesystem::create_directory(*s.path);
    auto set = kill_switch_set_mode(s, KillSwitchMode::Lockdown);
    ASSERT_FALSE(set);
    // rfind with position 0 is a starts-with test; the system's reason after the prefix is left
    // open.
    EXPECT_EQ(set.error().rfind(*s.path + " не записан: ", 0), 0u) << set.error();
    EXPECT_EQ(s.mode, KillSwitchMode::Standard);
    std::filesystem::remove(*s.path);
    // With the old file back in place the same change goes through, so the refusal left the state
    // usable.
    write(*s.path, before);
    ASSERT_TRUE(kill_switch_set_mode(s, KillSwitchMode::Lockdown));
    EXPECT_EQ(s.mode, KillSwitchMode::Lockdown);
}

using KillSwitchLock = KillSwitchDir;

TEST_F(KillSwitchLock, TheFirstHolderRestoresSoAnEarlyCommandKeepsTheSavedState) {
    const std::string saved =
        R"({"mode":"lockdown","hosts":["saved.example"],"resolved":["198.51.100.1"]})";
    FakeResolver r;
    r.answers["new.example"] = {v4("203.0.113.9")};
    // The page's automatic connect may reach the lock before the start-up job does, or after.
    for (int round = 0; round < 40; ++round) {
        const std::string p = path("pelbux-ks-" + std::to_string(round) + ".json");
        write(p, saved);
        KillSwitchCell cell([p] { return std::optional<std::string>(p); });
        std::atomic<bool> go{false};
        std::thread early([&] {
            while (!go) std::this_thread::yield();
            auto g = cell.lock();
            // The resolver has no lock of its own. Only this thread calls it, and it is joined
            // before the next round.
            kill_switch_tunnel_up(*g, {"new.example"}, r.fn());
        });
        std::thread startup([&] {
            while (!go) std::this_thread::yield();
            (void)cell.lock();
        });
        go = true;
        early.join();
        startup.join();
        const auto g = cell.lock();
        EXPECT_EQ(g->mode, KillSwitchMode::Lockdown) << round;
        // The saved host comes first in either order, because the restore precedes the merge. A
        // restore that ran after the early command would lose new.example and the tunnel_up flag.
        EXPECT_EQ(g->hosts, (std::vector<std::string>{"saved.example", "new.example"})) << round;
        EXPECT_TRUE(g->tunnel_up) << round;
        EXPECT_EQ(read(p), "{\n  \"mode\": \"lockdown\",\n  \"hosts\": [\n    \"saved.example\",\n"
                           "    \"new.example\"\n  ],\n  \"resolved\": [\n    \"198.51.100.1\",\n"
                           "    \"203.0.113.9\"\n  ]\n}")
            << round;
    }
}

TEST_F(KillSwitchLock, AChangeBeforeTheStartUpJobIsNotUndoneByIt) {
    const std::string p = path("pelbux-ks.json");
    write(p, R"({"mode":"lockdown"})");
    KillSwitchCell cell([p] { return std::optional<std::string>(p); });
    {
        // The inner scope releases this guard before the same thread locks the cell again below.
        auto g = cell.lock();
        EXPECT_EQ(g->mode, KillSwitchMode::Lockdown);  // read before the first guard is handed out
        ASSERT_TRUE(kill_switch_set_mode(*g, KillSwitchMode::Off));
    }
    (void)cell.lock();  // the start-up job, late
    EXPECT_EQ(cell.lock()->mode, KillSwitchMode::Off);
    // The file held a mode only; the missing lists load as empty and are written out in full on
    // the save.
    EXPECT_EQ(read(p), "{\n  \"mode\": \"off\",\n  \"hosts\": [],\n  \"resolved\": []\n}");
}

TEST_F(KillSwitchLock, TryLockGivesUpWhileTheLockIsHeld) {
    // No path is given, so this cell has no file to restore from.
    KillSwitchCell cell([] { return std::optional<std::string>(); });
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        auto g = cell.lock();
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    // The holder has confirmed the lock and keeps it until release is set, so this attempt can
    // only run out of time.
    EXPECT_FALSE(cell.try_lock_for(std::chrono::milliseconds(20)));
    release = true;
    holder.join();
    auto g = cell.try_lock_for(std::chrono::milliseconds(20));
    // The attempt returns an optional guard, hence the double dereference below.
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)->path, std::nullopt);
}

TEST(KillSwitchUserError, AnswersTheFixedTextAndLogsTheDetail) {
    TechLogCapture log;
    // The detail goes to the log alone; the returned text does not contain it.
    EXPECT_EQ(kill_switch_user_error("статус KS: boom"),
              "Не удалось изменить правила Kill Switch. Проверьте права администратора и повторите.");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"статус KS: boom"});
}
