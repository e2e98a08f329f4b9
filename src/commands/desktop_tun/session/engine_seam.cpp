#include "commands/desktop_tun/session/engine_seam.hpp"

namespace pelbux {
namespace {

// Stands in until the session engine is built: every connect fails plainly, so a user is never
// told that a tunnel is up when it is not.
class UnbuiltEngine final : public TunnelEngine {
  public:
    Result<std::shared_ptr<EngineSession>, DesktopError> connect(
        const ConnectRequest&, shell::AppHandle&, std::shared_ptr<SessionLog>) override {
        return unexpected(
            make_desktop_error(ErrorKind::ConnectFailed, "движок туннеля ещё не собран"));
    }
    void teardown(std::shared_ptr<EngineSession>) override {}
};

}  // namespace

std::shared_ptr<TunnelEngine> make_real_tunnel_engine() {
    return std::make_shared<UnbuiltEngine>();
}

void cleanup_tun_leftovers() {}

}  // namespace pelbux
