#include "fake_engine.hpp"

#include <atomic>
#include <string>

namespace pelbux::driver {
namespace {

class FakeSession final : public EngineSession {
  public:
    explicit FakeSession(std::string host) : host(std::move(host)) {}
    bool rebuild_running() const override { return false; }
    bool core_running() override { return alive.load(); }

    const std::string host;
    std::atomic<bool> alive{true};
};

}  // namespace

Result<std::shared_ptr<EngineSession>, DesktopError> FakeEngine::connect(
    const ConnectRequest& request, shell::AppHandle&, std::shared_ptr<SessionLog>) {
    if (failure_) {
        return unexpected(
            make_desktop_error(*failure_, "тестовый движок: подключение отклонено (" +
                                              std::string(error_kind_name(*failure_)) + ")"));
    }
    return std::shared_ptr<EngineSession>(std::make_shared<FakeSession>(request.server_host));
}

void FakeEngine::teardown(std::shared_ptr<EngineSession> session) {
    auto* fake = dynamic_cast<FakeSession*>(session.get());
    if (!fake) return;
    fake->alive = false;
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["teardown"] = fake->host;
    out_->line(line);
}

}  // namespace pelbux::driver
