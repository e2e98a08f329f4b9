// The core must outlive the short-lived thread that asked for it, and die with the client.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/desktop_tun/session/xray_process.hpp"

namespace pelbux::session {
namespace {

// Alive and not a zombie.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!running(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(CoreLifetime, SurvivesTheThreadThatStartedIt) {
    std::unique_ptr<process::Child> child;
    std::thread([&] {
        auto c = spawn_with_death_signal({.argv = {"sleep", "30"}, .capture_output = false});
        ASSERT_TRUE(c);
        child = std::move(c).value();
    }).join();
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(running(child->pid()));
    child->kill(SIGKILL);
    child->wait();
}

TEST(CoreLifetime, DiesWithTheClient) {
    // A client whose core was started from a thread that has ended is killed outright.
    auto client = process::Child::spawn({.argv = {PELBUX_CORE_LIFETIME_CLIENT}});
    ASSERT_TRUE(client);
    int out = (*client)->take_stdout_fd();
    std::string text;
    char buf[64];
    for (ssize_t n;
         text.find('\n') == std::string::npos && (n = ::read(out, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out);
    pid_t core = static_cast<pid_t>(std::atoi(text.c_str()));
    ASSERT_GT(core, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(running(core));
    (*client)->kill(SIGKILL);
    (*client)->wait();
    EXPECT_TRUE(ends_within(core, std::chrono::seconds(3)));
    if (running(core)) ::kill(core, SIGKILL);  // only after a failure: our own orphan
}

}  // namespace
}  // namespace pelbux::session
