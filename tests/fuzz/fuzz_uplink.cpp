// What `ip` prints about the default route and the uplink's address, as the engine parses it:
// the input is the route listing, a NUL, then the address listing. A second pass has both
// commands fail with the input as their output, which goes through the failure classifier.
#include <cstdint>
#include <string>

#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/desktop_tun/session/uplink.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace pelbux;
using namespace pelbux::session;

class ScriptedRunner final : public CommandRunner {
  public:
    ScriptedRunner(std::string route, std::string addr, bool fail)
        : route_(std::move(route)), addr_(std::move(addr)), fail_(fail) {}

    Result<std::string, CommandFailure> run(const Command& cmd) override {
        const bool route = !cmd.args.empty() && cmd.args[0] == "route";
        const std::string& out = route ? route_ : addr_;
        if (!fail_) return out;
        CommandFailure f;
        f.program = cmd.program;
        for (size_t i = 0; i < cmd.args.size(); ++i) f.args += (i ? " " : "") + cmd.args[i];
        f.stdout_text = out;
        f.stderr_text = route ? addr_ : route_;
        f.status = "exit status 2";
        return unexpected(std::move(f));
    }

  private:
    std::string route_;
    std::string addr_;
    bool fail_;
};

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool one_word(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (blank(c)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const size_t nul = text.find('\0');
    const std::string route(text.substr(0, nul));
    const std::string addr(nul == std::string_view::npos ? "" : text.substr(nul + 1));

    for (const auto& w : split_words(std::string(text))) PELBUX_FUZZ_CHECK(one_word(w));

    ScriptedRunner ok(route, addr, false);
    if (auto r = default_route(ok)) {
        PELBUX_FUZZ_CHECK(one_word(r->gateway) && one_word(r->device));
    }
    if (auto u = main_interface(ok)) {
        PELBUX_FUZZ_CHECK(one_word(u->device));
        PELBUX_FUZZ_CHECK(u->address.find('/') == std::string::npos);
        PELBUX_FUZZ_CHECK(!u->device.starts_with("pelbux") && !u->device.starts_with("tun"));
    }

    ScriptedRunner failing(route, addr, true);
    PELBUX_FUZZ_CHECK(!default_route(failing).has_value());
    PELBUX_FUZZ_CHECK(!main_interface(failing).has_value());
    (void)classify_error_text(text);
    return 0;
}
