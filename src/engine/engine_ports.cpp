/*
 * Builds the set of ports through which commands reach the outside when they run in the engine.
 * Two adapters do real work: an event becomes one protocol line handed to the door's broadcast,
 * and an exit request becomes a quit of the main loop. The rest hold no state and answer at once,
 * with the same refusal text wherever their return type can carry one.
 */
#include "engine/engine_ports.hpp"

#include <string>

namespace pelbux::engine {
namespace {

using shell::json;

// Worker threads may still read this string while the process ends; end_process leaves through
// _Exit, so it is not destroyed under them.
const std::string kNotHere = "the engine has no desktop session: this belongs to the window";

// Fits only calls that return no value; those with a value type build the same error themselves.
Result<void, std::string> refuse() {
    return unexpected(kNotHere);
}

class DoorEvents final : public shell::EventPort {
  public:
    explicit DoorEvents(std::shared_ptr<Door> door) : door_(std::move(door)) {}
    void emit(const std::string& event, const json& payload) override {
        door_->broadcast(event_line(event, payload));
    }
    // The page has one window; every window of every connected client gets it.
    void emit_to(const std::string&, const std::string& event, const json& payload) override {
        emit(event, payload);
    }

  private:
    std::shared_ptr<Door> door_;
};

class NoWindows final : public shell::WindowPort {
  public:
    // A plain bool has no room for an error, so the answer is false, while acting on a window
    // fails with the text.
    bool exists(const std::string&) override { return false; }
    Result<void, std::string> show(const std::string&) override { return refuse(); }
    Result<void, std::string> focus(const std::string&) override { return refuse(); }
    Result<void, std::string> hide(const std::string&) override { return refuse(); }
    Result<void, std::string> minimize(const std::string&) override { return refuse(); }
};

class NoTray final : public shell::TrayPort {
  public:
    Result<void, std::string> create(shell::TrayIconSpec) override { return refuse(); }
    bool exists(const std::string&) override { return false; }
    Result<void, std::string> set_tooltip(const std::string&, const std::string&) override {
        return refuse();
    }
};

class LoopExit final : public shell::ExitPort {
  public:
    explicit LoopExit(std::shared_ptr<headless::LoopMainThread> main) : main_(std::move(main)) {}
    // Only the loop is told to quit here; closing the door and taking the session down belong to
    // the signal handler in serve, which does both before its own quit(0).
    void exit(int code) override { main_->quit(code); }

  private:
    std::shared_ptr<headless::LoopMainThread> main_;
};

class NoOpener final : public shell::OpenerPort {
  public:
    Result<void, std::string> open_url(const std::string&) override { return refuse(); }
};

class NoDeepLinks final : public shell::DeepLinkPort {
  public:
    Result<void, std::string> register_scheme(const std::string&) override { return refuse(); }
};

// Lockdown's launch at login is switched on by the window after the engine has set the mode.
class NoAutostart final : public shell::AutostartPort {
  public:
    Result<void, std::string> enable() override { return refuse(); }
    Result<void, std::string> disable() override { return refuse(); }
    // An error, not false: false would claim that autostart is known to be off.
    Result<bool, std::string> is_enabled() override { return unexpected(kNotHere); }
};

class NoSaveDialog final : public shell::SaveDialogPort {
  public:
    shell::SaveDialogOutcome save_file(const shell::SaveDialogRequest&) override {
        shell::SaveDialogOutcome out;
        out.kind = shell::SaveDialogOutcome::Kind::Unavailable;
        out.reason = kNotHere;
        return out;
    }
};

class NoSecrets final : public shell::SecretStorePort {
  public:
    Result<std::optional<std::string>, std::string> get_token() override {
        // An empty optional would be a success meaning no token; the error keeps that apart from
        // having no store.
        return unexpected(kNotHere);
    }
    Result<void, std::string> set_token(const std::string&) override { return refuse(); }
    Result<void, std::string> clear_token() override { return refuse(); }
};

}  // namespace

shell::AppPorts engine_ports(std::shared_ptr<Door> door,
                             std::shared_ptr<headless::LoopMainThread> main_thread) {
    shell::AppPorts p;
    p.events = std::make_shared<DoorEvents>(std::move(door));
    p.windows = std::make_shared<NoWindows>();
    p.tray = std::make_shared<NoTray>();
    // Copied here and moved on the next line: in the opposite order LoopExit would get a null
    // pointer. Both ports must share one loop, so that an exit ends the loop that runs the
    // commands.
    p.exit = std::make_shared<LoopExit>(main_thread);
    p.main_thread = std::move(main_thread);
    p.opener = std::make_shared<NoOpener>();
    p.deep_links = std::make_shared<NoDeepLinks>();
    p.autostart = std::make_shared<NoAutostart>();
    p.save_dialog = std::make_shared<NoSaveDialog>();
    p.secrets = std::make_shared<NoSecrets>();
    return p;
}

}  // namespace pelbux::engine
