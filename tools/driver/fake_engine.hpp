// A tunnel engine that touches nothing: "ok" stores a session whose teardown is one output
// line, "fail" fails with a chosen error kind and no user text. A connect to a host that begins
// with "slow." takes two seconds first, so that a disconnect or an exit can come during it.
#pragma once
#include <memory>
#include <mutex>
#include <optional>

#include "commands/vpn/engine.hpp"
#include "shell/headless/output.hpp"

namespace pelbux::driver {

class FakeEngine final : public TunnelEngine {
  public:
    // failure: the kind every connect fails with; nothing for success.
    FakeEngine(std::shared_ptr<headless::OutputWriter> out, std::optional<ErrorKind> failure)
        : out_(std::move(out)), failure_(failure) {}

    Result<std::shared_ptr<EngineSession>, DesktopError> connect(
        const ConnectRequest& request, shell::AppHandle& app, std::shared_ptr<SessionLog> log,
        ConnectTicket& ticket) override;
    void teardown(std::shared_ptr<EngineSession> session) override;

  private:
    void teardown_locked(EngineSession& session);
    std::shared_ptr<headless::OutputWriter> out_;
    std::optional<ErrorKind> failure_;
    std::mutex order_;  // one connect or teardown at a time, as the real engine keeps them
};

}  // namespace pelbux::driver
