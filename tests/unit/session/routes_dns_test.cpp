/*
 * Checks how the tunnel's address, routes and resolver settings are put in place and taken out
 * again, using a scripted command runner and resolver files in a temporary directory. A successful
 * set-up returns a RouteState, which restore_network undoes; where no state was handed back, the
 * clean-up works from the device name, the saved resolver copy and the recorded host routes. The
 * runner keeps command lines in calls and the lines fed to ip's batch mode in batches, and the
 * tests compare both in exact order, clearing them between phases. The last test covers the wait
 * for the device that comes before the set-up.
 */
#include "commands/desktop_tun/session/routes_dns.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "commands/desktop_tun/session/tun_wait.hpp"
#include "common/text.hpp"
#include "fake_runner.hpp"
#include "recording_log.hpp"
#include "support/temp_dir.hpp"

namespace pelbux::session {
namespace {

using testing::FakeRunner;
using testing::RecordingLog;
using testing::TechLogCapture;
using pelbux::test::TempDir;
using Lines = std::vector<std::string>;

// The comment and search lines make this differ from kOurs in more than its servers, so comparing
// against it proves that the whole text came back.
const std::string kOriginal = "# from dhcp\nnameserver 192.168.1.1\nsearch lan\n";
// Names the same four servers, in the same order, as the resolvectl dns command. It is also how
// the clean-up tests tell a resolver file still holding the session's lines from one rewritten
// since.
const std::string kOurs =
    "nameserver 77.88.8.8\nnameserver 77.88.8.1\nnameserver 8.8.8.8\nnameserver 1.1.1.1\n";

// Each case builds its own, so no recorded call, file or scripted answer carries over. Commands
// without a scripted answer succeed, which the full set-up in the first test relies on.
struct Fixture {
    TempDir dir;
    FakeRunner runner;
    RecordingLog log;
    DnsFiles files;
    Fixture() {
        files.resolv_conf = dir.file("etc/resolv.conf", kOriginal);
        files.backup = dir.path() + "/state/resolv.conf.saved";
        ::mkdir((dir.path() + "/state").c_str(), 0700);  // root-only, as the client makes it
        runner.ok("ip route show default", "default via 192.168.1.1 dev eth0 proto dhcp");
    }
    // Dereferences the parse result unchecked, so pass only valid dotted IPv4 text.
    std::vector<Ipv4> bypass(std::initializer_list<const char*> a) {
        std::vector<Ipv4> out;
        for (const char* s : a) out.push_back(*text::parse_ipv4(s));
        return out;
    }
};

// The order matters. The default route is read first because the host routes and table 100 need
// its gateway, and both are in place before the device takes the traffic. The two /1 routes
// together cover all IPv4 and beat a default route by being more specific, without replacing it.
// The blackhole routes cover the same halves at metric 65535, so they lose to the device's routes
// while those exist and drop the traffic once they vanish. Packets marked 255 look in table 100
// and leave by the real gateway.
const Lines kRouteSteps = {
    "ip route show default",
    "ip addr add 198.18.0.1/30 dev pelbux0",
    "ip link set dev pelbux0 up",
    "ip -force -batch -",  // the host routes
    "ip route add default via 192.168.1.1 dev eth0 table 100",
    "ip rule add fwmark 255 lookup 100 prio 100",
    "ip route add 0.0.0.0/1 dev pelbux0",
    "ip route add 128.0.0.0/1 dev pelbux0",
    "ip route replace blackhole 0.0.0.0/1 metric 65535",
    "ip route replace blackhole 128.0.0.0/1 metric 65535",
    "resolvectl --version",
};
// Kept apart from the other removals because FailClosed::Keep leaves these two out.
const Lines kFailClosedRemoved = {
    "ip route del blackhole 0.0.0.0/1 metric 65535",
    "ip route del blackhole 128.0.0.0/1 metric 65535",
};

TEST(SetupRoutes, ResolvectlPathInstallsEverythingInOrder) {
    Fixture f;
    auto r = setup_tun_routes_dns(f.runner, "pelbux0", f.bypass({"203.0.113.5", "198.51.100.7"}),
                                  &f.log, f.files);
    ASSERT_TRUE(r) << r.error().message;
    Lines want = kRouteSteps;
    // With resolvectl present, DNS is set on the link itself. The "~." domain makes that link the
    // preferred one for all names, so queries do not go to the servers of another link.
    want.insert(want.end(),
                {"resolvectl dns pelbux0 77.88.8.8 77.88.8.1 8.8.8.8 1.1.1.1",
                 "resolvectl domain pelbux0 ~.", "resolvectl default-route pelbux0 yes"});
    EXPECT_EQ(f.runner.calls, want);
    // The whole batch shows up in calls as one entry; its lines are checked here, one /32 per
    // address in the order the caller gave.
    EXPECT_EQ(f.runner.batches, (std::vector<Lines>{{"ip route add 203.0.113.5/32 via 192.168.1.1 dev eth0",
                                                     "ip route add 198.51.100.7/32 via 192.168.1.1 dev eth0"}}));
    EXPECT_EQ(r->tun, "pelbux0");
    EXPECT_EQ(r->gateway, "192.168.1.1");
    EXPECT_EQ(r->device, "eth0");
    EXPECT_EQ(r->bypass.size(), 2u);
    // No saved text in the state tells the later restore that DNS was set through resolvectl and
    // the file was left alone.
    EXPECT_FALSE(r->saved_resolv_conf);
    EXPECT_EQ(f.dir.read("etc/resolv.conf"), kOriginal);
    EXPECT_TRUE(f.log.app().empty());
}

TEST(SetupRoutes, WithoutResolvectlTheFileIsRewrittenAndRestoredInPlace) {
    Fixture f;
    // The failing version query is what sends the set-up down the resolver file path.
    f.runner.missing("resolvectl");
    // A symlink at the resolver's place must survive: the file is rewritten, never renamed over.
    std::string target = f.files.resolv_conf;
    std::string link = f.dir.path() + "/etc/resolv-link.conf";
    std::filesystem::create_symlink(target, link);
    // From here the set-up sees only the link, while the test reads the target, so a write that
    // replaced the link would leave the target unchanged and fail below.
    f.files.resolv_conf = link;

    auto r = setup_tun_routes_dns(f.runner, "pelbux0", {}, &f.log, f.files);
    ASSERT_TRUE(r) << r.error().message;
    // The old text is kept twice: in the state for a normal end, and in the backup file for a
    // start after a crash, when the state is lost.
    EXPECT_EQ(r->saved_resolv_conf, kOriginal);
    EXPECT_EQ(f.dir.read("etc/resolv.conf"), kOurs);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    struct stat st {};
    ASSERT_EQ(::stat(f.files.backup.c_str(), &st), 0);
    // The mask strips the file type bits from st_mode, leaving the permission bits: read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(f.dir.read("state/resolv.conf.saved"), kOriginal);

    // Cleared so that front() below is the first command of the restore and not the set-up's query
    // for the default route.
    f.runner.calls.clear();
    restore_network(f.runner, *r, false, f.files);
    EXPECT_EQ(f.dir.read("etc/resolv.conf"), kOriginal);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(std::filesystem::exists(f.files.backup));
    // With a saved file there is no resolvectl revert.
    EXPECT_EQ(f.runner.calls.front(), "ip rule del fwmark 255 lookup 100");
}

TEST(SetupRoutes, ResolverFileFailuresAreRoutesErrors) {
    Fixture f;
    TechLogCapture tech;
    f.runner.missing("resolvectl");
    // With resolvectl missing as well, the set-up has to read this file to save it, and that read
    // fails. The message carries the path and the system's own error text.
    f.files.resolv_conf = f.dir.path() + "/etc/absent.conf";
    auto r = setup_tun_routes_dns(f.runner, "pelbux0", {}, &f.log, f.files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Routes);
    EXPECT_EQ(r.error().message, f.files.resolv_conf + " не прочитан: No such file or directory");
    EXPECT_EQ(tech.lines().back(), r.error().message);
}

// The position of the failing address decides the outcome: a failure on the first one ends the
// set-up, one on a later address costs only that route.
TEST(SetupRoutes, BypassFailures) {
    {  // the first address: the set-up fails there, with the text the single command gives
        Fixture f;
        TechLogCapture tech;
        // The last argument is the exit status, which comes back in the error text as "exit status
        // 2".
        f.runner.fail("ip route add 203.0.113.5/32", "Error: Nexthop has invalid gateway.", 2);
        auto r = setup_tun_routes_dns(f.runner, "pelbux0",
                                      f.bypass({"203.0.113.5", "198.51.100.7"}), &f.log, f.files);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Routes);
        EXPECT_EQ(r.error().message,
                  "команда завершилась с ошибкой (exit status 2): ip route add 203.0.113.5/32 via "
                  "192.168.1.1 dev eth0 | stdout:  | stderr: Error: Nexthop has invalid gateway.");
        EXPECT_EQ(tech.lines(), Lines{r.error().message});
        // ip went on past the failed line: the route it added after it goes again, and nothing
        // is left recorded.
        EXPECT_EQ(f.runner.batches, (std::vector<Lines>{{"ip route add 203.0.113.5/32 via 192.168.1.1 dev eth0",
                                                         "ip route add 198.51.100.7/32 via 192.168.1.1 dev eth0"},
                                                        {"ip route del 198.51.100.7/32 via 192.168.1.1 dev eth0"}}));
        // The five are the default route query, the address, the link, the batch that adds and the
        // batch that removes. Table 100 and the rule were not reached.
        EXPECT_EQ(f.runner.calls.size(), 5u);  // and no step after the batches
        EXPECT_FALSE(std::filesystem::exists(host_routes_file(f.files)));
    }
    {  // ip itself does not start: the first address's failure names it
        Fixture f;
        // What fails to start is the batch command, yet the message names the single command for
        // the first address, so the reader sees which route was being added.
        f.runner.missing("ip -force -batch -");
        auto r = setup_tun_routes_dns(f.runner, "pelbux0", f.bypass({"203.0.113.5"}), &f.log, f.files);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::ConnectFailed);
        EXPECT_EQ(r.error().message, "команда не запустилась: ip route add 203.0.113.5/32 via "
                                     "192.168.1.1 dev eth0 — No such file or directory");
    }
    {  // a later address: noted, warned about, and the set-up goes on
        Fixture f;
        f.runner.fail("ip route add 198.51.100.7/32", "RTNETLINK answers: Network is unreachable",
                      2);
        // A second failure shows that the addresses are gathered into one warning, joined by a
        // comma, and not logged one by one.
        f.runner.fail("ip route add 192.0.2.1/32", "x", 2);
        auto r = setup_tun_routes_dns(f.runner, "pelbux0",
                                      f.bypass({"203.0.113.5", "198.51.100.7", "192.0.2.1"}),
                                      &f.log, f.files);
        ASSERT_TRUE(r);
        EXPECT_EQ(f.log.app(),
                  Lines{"[desktop] ВНИМАНИЕ: маршруты вне туннеля не проложены для 198.51.100.7, "
                        "192.0.2.1 — трафик к ним пойдёт через туннель"});
        // Only what was added is the session's to remove.
        EXPECT_EQ(r->bypass, f.bypass({"203.0.113.5"}));
    }
}

// A route the machine already has to a bypass address is its own: kept, not replaced, and never
// removed by the session; the rest of many addresses go in and out in one batch each.
TEST(SetupRoutes, ManyAddressesInOneBatchAndTheMachinesOwnRoutesKept) {
    Fixture f;
    std::vector<Ipv4> many;
    for (int i = 1; i <= 200; ++i) many.push_back({10, 20, static_cast<uint8_t>(i / 100), static_cast<uint8_t>(i % 100 + 1)});
    many.push_back({192, 0, 2, 77});
    f.runner.fail("ip route add 192.0.2.77/32", "RTNETLINK answers: File exists", 2);
    // This is the first address of the list, so the case also shows that "File exists" is not
    // taken for the fatal failure that another error on the first address would be.
    f.runner.fail("ip route add 10.20.0.2/32", "RTNETLINK answers: File exists", 2);
    auto r = setup_tun_routes_dns(f.runner, "pelbux0", many, &f.log, f.files);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(std::count(f.runner.calls.begin(), f.runner.calls.end(), "ip -force -batch -"), 1);
    ASSERT_EQ(f.runner.batches.size(), 1u);
    EXPECT_EQ(f.runner.batches[0].size(), many.size());
    EXPECT_EQ(f.log.app(), Lines{"[desktop] Маршруты к 10.20.0.2, 192.0.2.77 уже заданы в системе — "
                                 "оставлены как есть"});
    // 201 addresses less the two whose routes were there already leaves 199. Only these are in the
    // state, and the state is what the restore removes from.
    ASSERT_EQ(r->bypass.size(), many.size() - 2);
    for (const auto& a : r->bypass) {
        EXPECT_NE(text::format_ipv4(a), "192.0.2.77");
        EXPECT_NE(text::format_ipv4(a), "10.20.0.2");
    }

    f.runner.calls.clear();
    f.runner.batches.clear();
    restore_network(f.runner, *r, false, f.files);
    EXPECT_EQ(std::count(f.runner.calls.begin(), f.runner.calls.end(), "ip -force -batch -"), 1);
    ASSERT_EQ(f.runner.batches.size(), 1u);
    EXPECT_EQ(f.runner.batches[0].size(), many.size() - 2);
    for (const auto& line : f.runner.batches[0]) {
        EXPECT_EQ(line.rfind("ip route del 10.20.", 0), 0u) << line;
        EXPECT_NE(line, "ip route del 10.20.0.2/32 via 192.168.1.1 dev eth0");
    }
}

// Each prefix is made to fail in turn, and the failing command must be the last one run. The
// bypass list is empty, so there are no host routes to take back, which would add a call after it.
TEST(SetupRoutes, StopsAtTheFirstFailingStep) {
    const std::pair<const char*, ErrorKind> steps[] = {
        {"ip addr add", ErrorKind::Routes},
        {"ip link set", ErrorKind::Routes},
        {"ip route add default", ErrorKind::Routes},
        {"ip rule add", ErrorKind::Permission},
        {"ip route add 128.0.0.0/1", ErrorKind::Routes},
        {"resolvectl domain", ErrorKind::Routes},
    };
    for (const auto& [prefix, kind] : steps) {
        Fixture f;
        // The kind follows from the error text: "Operation not permitted" becomes Permission,
        // while other text at these steps stays a Routes error.
        f.runner.fail(prefix, kind == ErrorKind::Permission ? "Operation not permitted" : "boom",
                      2);
        auto r = setup_tun_routes_dns(f.runner, "pelbux0", {}, &f.log, f.files);
        ASSERT_FALSE(r) << prefix;
        EXPECT_EQ(r.error().kind, kind) << prefix;
        EXPECT_EQ(f.runner.calls.back().rfind(prefix, 0), 0u) << prefix;
    }
    Fixture f;
    // An empty answer means no default route, hence no gateway. The set-up ends after this one
    // query, before it has changed anything.
    f.runner.ok("ip route show default", "");
    auto r = setup_tun_routes_dns(f.runner, "pelbux0", {}, &f.log, f.files);
    EXPECT_EQ(r.error().kind, ErrorKind::Network);
    EXPECT_EQ(f.runner.calls.size(), 1u);
}

TEST(RestoreNetwork, UndoesTheStateAndSparesAGoneAdapter) {
    // Built by hand, without a set-up. The empty last field, the saved resolver text, is what
    // makes the restore use resolvectl revert.
    RouteState s{"pelbux0", {{203, 0, 113, 5}}, "192.168.1.1", "eth0", std::nullopt};
    const Lines full = {
        "resolvectl revert pelbux0",
        "ip rule del fwmark 255 lookup 100",
        "ip route del default table 100",
        "ip route del 0.0.0.0/1 dev pelbux0",
        "ip route del 128.0.0.0/1 dev pelbux0",
        "ip -force -batch -",
        "ip addr del 198.18.0.1/30 dev pelbux0",
    };
    // The kernel drops a device's routes and addresses together with the device, so only what does
    // not hang on it is left to undo: the rule, table 100 and the host routes through eth0.
    const Lines gone = {
        "ip rule del fwmark 255 lookup 100",
        "ip route del default table 100",
        "ip -force -batch -",
    };
    // Takes its list by value, so full and gone stay unchanged for the later comparisons. The
    // blackhole removals come at the end: until then, traffic that has lost its tunnel route is
    // still dropped.
    auto with_fail_closed = [](Lines l) {
        l.insert(l.end(), kFailClosedRemoved.begin(), kFailClosedRemoved.end());
        return l;
    };
    Fixture f;
    // Every command fails: each is still tried.
    f.runner.fail("ip", "Cannot find device", 1);
    f.runner.fail("resolvectl", "x", 1);
    TechLogCapture tech;
    restore_network(f.runner, s, false, f.files);
    EXPECT_EQ(f.runner.calls, with_fail_closed(full));
    EXPECT_EQ(f.runner.batches.back(), Lines{"ip route del 203.0.113.5/32 via 192.168.1.1 dev eth0"});
    f.runner.calls.clear();
    // The third argument says the adapter is gone, which selects the shorter list.
    restore_network(f.runner, s, true, f.files);
    EXPECT_EQ(f.runner.calls, with_fail_closed(gone));
    // A rebuild keeps the fail-closed routes through its gap.
    f.runner.calls.clear();
    restore_network(f.runner, s, true, f.files, FailClosed::Keep);
    EXPECT_EQ(f.runner.calls, gone);
    EXPECT_TRUE(tech.lines().empty());  // ignored results leave no technical lines
}

// What the session added is recorded root-only, so that after a crash the next start removes
// exactly those routes and none of the machine's own; a line that is not such a route is never
// handed to ip.
TEST(HostRouteRecord, TheNextStartRemovesWhatACrashedSessionAdded) {
    Fixture f;
    // The record lies in the same directory as the resolver backup, so its path follows from
    // DnsFiles alone and a new process can find it.
    ASSERT_EQ(host_routes_file(f.files), f.dir.path() + "/state/bypass-routes");
    f.runner.fail("ip route add 192.0.2.77/32", "RTNETLINK answers: File exists", 2);
    auto r = setup_tun_routes_dns(f.runner, "pelbux0", f.bypass({"203.0.113.5", "192.0.2.77", "198.51.100.7"}),
                                  &f.log, f.files);
    ASSERT_TRUE(r) << r.error().message;
    // A line holds just the route, without "ip route add", so the clean-up can put its own "ip
    // route del" before it. The address whose route existed already is not listed.
    EXPECT_EQ(f.dir.read("state/bypass-routes"),
              "203.0.113.5/32 via 192.168.1.1 dev eth0\n198.51.100.7/32 via 192.168.1.1 dev eth0\n");
    struct stat st {};
    ASSERT_EQ(::stat(host_routes_file(f.files).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The engine dies here; a line planted beside ours must not become a command.
    f.dir.file("state/bypass-routes", f.dir.read("state/bypass-routes") +
                                          "10.0.0.1/32 via 10.0.0.254 dev eth0\nflush table main\n"
                                          "10.0.0.2/32 via 10.0.0.254 dev eth0 table 100\n", 0600);
    f.runner.batches.clear();
    cleanup_tun_leftovers(f.runner, f.files);
    EXPECT_EQ(f.runner.batches, (std::vector<Lines>{{"ip route del 203.0.113.5/32 via 192.168.1.1 dev eth0",
                                                     "ip route del 198.51.100.7/32 via 192.168.1.1 dev eth0",
                                                     "ip route del 10.0.0.1/32 via 10.0.0.254 dev eth0"}}));
    EXPECT_FALSE(std::filesystem::exists(host_routes_file(f.files)));

    // A session that ends normally leaves no record.
    auto again = setup_tun_routes_dns(f.runner, "pelbux0", f.bypass({"203.0.113.5"}), &f.log, f.files);
    // The add works although these routes were in the earlier session, and a new record is written
    // in place of the one the clean-up deleted.
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::filesystem::exists(host_routes_file(f.files)));
    restore_network(f.runner, *again, false, f.files);
    EXPECT_FALSE(std::filesystem::exists(host_routes_file(f.files)));
}

TEST(RestoreNetwork, AResolverFileTheSystemRewroteMidSessionIsKept) {
    Fixture f;
    f.runner.missing("resolvectl");
    auto r = setup_tun_routes_dns(f.runner, "pelbux0", {}, &f.log, f.files);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(f.dir.read("etc/resolv.conf"), kOurs);
    // Differs from kOurs, so the restore takes the file as someone else's by now and leaves it,
    // even though the state still holds the old text.
    const std::string dhcp = "# written by the network manager\nnameserver 10.1.1.1\n";
    f.dir.file("etc/resolv.conf", dhcp);
    restore_network(f.runner, *r, false, f.files);
    EXPECT_EQ(f.dir.read("etc/resolv.conf"), dhcp);
    EXPECT_FALSE(std::filesystem::exists(f.files.backup));  // the older copy goes
}

// A set-up that fails after its host routes went in hands its caller no RouteState: it removes
// what it added itself, and the caller's clean-up by name then finds no record and leaves every
// host route alone, the machine's own to a bypass address (kept by the set-up) included.
TEST(SetupRoutes, AFailureAfterTheHostRoutesRemovesOnlyThoseItAdded) {
    // Each of these comes after the batch of host routes, from the first step behind it to the
    // last resolvectl command. The final entry is not a command: it selects the path without
    // resolvectl, with a file that cannot be read.
    const char* failing[] = {"ip route add default", "ip rule add", "ip route add 0.0.0.0/1",
                             "ip route replace blackhole 128.0.0.0/1", "resolvectl default-route",
                             "the resolver file"};
    // Held as std::string so that the comparison below is by text and not by pointer.
    for (const std::string step : failing) {
        Fixture f;
        TechLogCapture tech;
        f.runner.fail("ip route add 192.0.2.77/32", "RTNETLINK answers: File exists", 2);
        if (step == "the resolver file") {
            f.runner.missing("resolvectl");
            f.files.resolv_conf = f.dir.path() + "/etc/absent.conf";
        } else {
            f.runner.fail(step, "RTNETLINK answers: Operation not permitted", 2);
        }
        auto r = setup_tun_routes_dns(f.runner, "pelbux0", f.bypass({"203.0.113.5", "192.0.2.77"}),
                                      &f.log, f.files);
        ASSERT_FALSE(r) << step;
        EXPECT_EQ(tech.lines().back(), r.error().message) << step;
        ASSERT_EQ(f.runner.batches.size(), 2u) << step;
        EXPECT_EQ(f.runner.batches[1], Lines{"ip route del 203.0.113.5/32 via 192.168.1.1 dev eth0"}) << step;
        EXPECT_EQ(f.runner.calls.back(), "ip -force -batch -") << step;  // the removal comes last
        EXPECT_FALSE(std::filesystem::exists(host_routes_file(f.files))) << step;

        f.runner.batches.clear();
        cleanup_routes_for(f.runner, "pelbux0", f.files);
        EXPECT_TRUE(f.runner.batches.empty()) << step;
    }
}

// Without a RouteState the clean-up removes the device's routes by name and, of the host routes,
// exactly those the record lists, with the gateway they were added through (the default route may
// have moved since); the record then goes, and a second clean-up removes no host route.
TEST(CleanupRoutesFor, RemovesByNameAndOnlyTheRecordedHostRoutes) {
    Fixture f;
    f.runner.fail("ip route add 192.0.2.77/32", "RTNETLINK answers: File exists", 2);
    ASSERT_TRUE(setup_tun_routes_dns(f.runner, "pelbux0", f.bypass({"203.0.113.5", "192.0.2.77"}), &f.log,
                                     f.files));
    f.runner.ok("ip route show default", "default via 10.0.0.254 dev wlan0");
    f.runner.calls.clear();
    f.runner.batches.clear();
    cleanup_routes_for(f.runner, "pelbux0", f.files);
    // With no state to say how DNS was set, the clean-up first asks whether resolvectl is there
    // and reverts the link only if it is.
    EXPECT_EQ(f.runner.calls, (Lines{
                                  "resolvectl --version",
                                  "resolvectl revert pelbux0",
                                  "ip rule del fwmark 255 lookup 100",
                                  "ip route del default table 100",
                                  "ip route del 0.0.0.0/1 dev pelbux0",
                                  "ip route del 128.0.0.0/1 dev pelbux0",
                                  "ip -force -batch -",
                                  "ip addr del 198.18.0.1/30 dev pelbux0",
                                  "ip route del blackhole 0.0.0.0/1 metric 65535",
                                  "ip route del blackhole 128.0.0.0/1 metric 65535",
                              }));
    EXPECT_EQ(f.runner.batches, (std::vector<Lines>{{"ip route del 203.0.113.5/32 via 192.168.1.1 dev eth0"}}));
    EXPECT_FALSE(std::filesystem::exists(host_routes_file(f.files)));

    // A rebuild's clean-up keeps the fail-closed routes; nothing recorded, no host route goes.
    f.runner.calls.clear();
    f.runner.batches.clear();
    f.runner.missing("resolvectl");
    cleanup_routes_for(f.runner, "pelbux0", f.files, FailClosed::Keep);
    // Against the list above, the revert is missing because resolvectl is, the batch because the
    // record is gone, and the blackhole removals because of Keep.
    EXPECT_EQ(f.runner.calls, (Lines{
                                  "resolvectl --version",
                                  "ip rule del fwmark 255 lookup 100",
                                  "ip route del default table 100",
                                  "ip route del 0.0.0.0/1 dev pelbux0",
                                  "ip route del 128.0.0.0/1 dev pelbux0",
                                  "ip addr del 198.18.0.1/30 dev pelbux0",
                              }));
    EXPECT_TRUE(f.runner.batches.empty());
    EXPECT_EQ(f.dir.read("etc/resolv.conf"), kOriginal);
}

TEST(CleanupTunLeftovers, RestoresTheResolverFileOnlyWhileItHoldsOurLines) {
    // There is no batch entry because these cases write no host route record.
    const Lines commands = {
        "resolvectl --version",
        "ip rule del fwmark 255 lookup 100",
        "ip route del default table 100",
        "ip route del 0.0.0.0/1 dev pelbux0",
        "ip route del 128.0.0.0/1 dev pelbux0",
        "ip addr del 198.18.0.1/30 dev pelbux0",
        "ip route del blackhole 0.0.0.0/1 metric 65535",
        "ip route del blackhole 128.0.0.0/1 metric 65535",
    };
    {
        // The crash case: the resolver file still holds the session's servers and the saved copy
        // lies in a root-only directory, so the copy is written back and then removed.
        Fixture f;
        f.runner.missing("resolvectl");
        f.dir.file("etc/resolv.conf", kOurs);
        f.dir.file("state/resolv.conf.saved", kOriginal, 0600);
        cleanup_tun_leftovers(f.runner, f.files);
        EXPECT_EQ(f.runner.calls, commands);
        EXPECT_EQ(f.dir.read("etc/resolv.conf"), kOriginal);
        EXPECT_FALSE(std::filesystem::exists(f.files.backup));
        // A second run is harmless.
        cleanup_tun_leftovers(f.runner, f.files);
        EXPECT_EQ(f.dir.read("etc/resolv.conf"), kOriginal);
    }
    {
        // The file was rewritten after the crash. Putting the saved copy back would undo that
        // newer text, so only the copy is deleted.
        Fixture f;
        f.runner.missing("resolvectl");
        const std::string changed = "nameserver 10.9.9.9\n";
        f.dir.file("etc/resolv.conf", changed);
        f.dir.file("state/resolv.conf.saved", kOriginal, 0600);
        cleanup_tun_leftovers(f.runner, f.files);
        EXPECT_EQ(f.dir.read("etc/resolv.conf"), changed);
        EXPECT_FALSE(std::filesystem::exists(f.files.backup));  // stale copy dropped
    }
    {
        // A copy in a directory others can write might be anyone's text: root never writes it
        // into the resolver file.
        Fixture f;
        f.runner.missing("resolvectl");
        f.dir.file("etc/resolv.conf", kOurs);
        f.dir.file("state/resolv.conf.saved", "nameserver 192.0.2.66\n", 0600);
        ::chmod((f.dir.path() + "/state").c_str(), 0777);
        cleanup_tun_leftovers(f.runner, f.files);
        EXPECT_EQ(f.dir.read("etc/resolv.conf"), kOurs);
        // The refused copy is also left in place, unlike the stale one in the case before.
        EXPECT_TRUE(std::filesystem::exists(f.files.backup));
    }
    {
        Fixture f;
        f.dir.file("etc/resolv.conf", kOurs);  // ours, but no copy: nothing to restore
        cleanup_tun_leftovers(f.runner, f.files);
        EXPECT_EQ(f.dir.read("etc/resolv.conf"), kOurs);
        // The runner has resolvectl here, so the version query at index 0 is followed by the
        // revert, even with no copy to restore.
        EXPECT_EQ(f.runner.calls[1], "resolvectl revert pelbux0");
    }
}

// Three outcomes of the wait: the device appears and the set-up runs, the looks run out, or the
// core has ended.
TEST(WaitTunUp, DeviceCoreExitAndTimeout) {
    // Four looks 5 ms apart, so the case that times out ends in a fraction of a second.
    TunWaitTiming fast{4, std::chrono::milliseconds(5)};
    // Stands in for a running core. It sleeps far longer than the wait lasts, so it cannot be
    // taken for an exited core; each case ends it with kill_and_reap.
    auto sleeper = [] {
        auto c = process::Child::spawn({.argv = {"sleep", "30"}, .capture_output = false});
        return std::move(c).value();
    };
    {
        Fixture f;
        XrayChildCell cell;
        cell.child = sleeper();
        f.runner.fail("ip link show pelbux0", "Device \"pelbux0\" does not exist.", 1);
        // The failure answers two looks only, so the third finds the device. That is why index 2
        // in calls is the last look and index 3 the first command of the route set-up.
        f.runner.limit("ip link show pelbux0", 2);
        int stages = 0;
        auto r = wait_tun_up(
            f.runner, "pelbux0", cell, &f.log, [&] { ++stages; }, {}, f.files, fast);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(stages, 1);
        EXPECT_EQ(f.log.app(), Lines{"[desktop] Интерфейс pelbux0 поднят"});
        EXPECT_EQ(f.runner.calls[2], "ip link show pelbux0");
        EXPECT_EQ(f.runner.calls[3], "ip route show default");
        kill_and_reap(cell);
    }
    {
        Fixture f;
        TechLogCapture tech;
        XrayChildCell cell;
        cell.child = sleeper();
        f.runner.fail("ip link show pelbux0", "does not exist", 1);
        int stages = 0;
        auto r = wait_tun_up(
            f.runner, "pelbux0", cell, &f.log, [&] { ++stages; }, {}, f.files, fast);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::AdapterDown);
        // The text names 10 s whatever timing was passed in: this wait had four looks of 5 ms.
        EXPECT_EQ(r.error().message, "адаптер pelbux0 не появился за 10 с после запуска ядра");
        // Four looks and nothing else: without a device the route set-up is not begun and the
        // stage callback is not called.
        EXPECT_EQ(f.runner.calls.size(), 4u);
        EXPECT_EQ(stages, 0);
        EXPECT_EQ(tech.lines(), Lines{r.error().message});
        kill_and_reap(cell);
    }
    {
        Fixture f;
        XrayChildCell cell;
        cell.child = sleeper();
        // The core is gone before the wait begins. It is checked ahead of the first look at the
        // device, so no command runs, and the null callback is not reached.
        kill_and_reap(cell);
        auto r = wait_tun_up(f.runner, "pelbux0", cell, &f.log, nullptr, {}, f.files, fast);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::CoreFailed);
        EXPECT_EQ(r.error().message, "ядро Xray завершилось, не подняв адаптер pelbux0");
        EXPECT_TRUE(f.runner.calls.empty());
    }
}

}  // namespace
}  // namespace pelbux::session
