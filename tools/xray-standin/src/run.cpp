#include "run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "config_json.hpp"
#include "core.hpp"
#include "inbounds.hpp"
#include "log.hpp"
#include "tun.hpp"

extern char** environ;

namespace pelbux::standin {
using nlohmann::json;
namespace {

[[noreturn]] void fail_start(const std::string& cause, int code = kStartFailure) {
    write_line("Failed to start: " + cause);
    _exit(code);
}

json own_argv() {
    json argv = json::array();
    if (auto cmdline = files::read_file("/proc/self/cmdline")) {
        size_t at = 0;
        while (at < cmdline->size()) {
            size_t end = cmdline->find('\0', at);
            if (end == std::string::npos) end = cmdline->size();
            argv.push_back(cmdline->substr(at, end - at));
            at = end + 1;
        }
    }
    return argv;
}

std::string own_cwd() {
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

// What the client started us with, for tests that check the command line, the working
// directory and the environment: {"argv": [...], "cwd": TEXT, "env": {NAME: VALUE}, "pid": N}.
void record_start(const std::string& path) {
    json out = json::object();
    out["argv"] = own_argv();
    out["cwd"] = own_cwd();
    json env = json::object();
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        size_t eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    out["env"] = env;
    out["pid"] = static_cast<int64_t>(::getpid());
    if (!files::write_atomic_owner_only(path, out.dump() + "\n"))
        fail_start("main: the start record was not written to " + path);
}

// The core opens its TUN while the configuration becomes a server (the TUN handler's config
// creator calls Init, proxy/tun/handler.go), before any inbound listens; a failure comes back
// unwrapped through core.New to main/run.go's startXray:
//   errors.New("failed to create server").Base(err)  ->  fmt.Println("Failed to start:", err)
// and the exit code of a refused start, 23.
int open_tun_or_fail(Core& core, const Inbound& ib) {
    if (text::starts_with(core.script.tun, "fail:"))
        fail_start("main: failed to create server > " + core.script.tun.substr(5), kStartFailure);
    auto fd = create_tun(ib.tun_name, ib.mtu, core.script.tun == "persist");
    if (!fd) fail_start("main: failed to create server > " + fd.error(), kStartFailure);
    return *fd;
}

void start_tun(Core& core, const Inbound& ib, int fd) {
    auto started = start_tun_inbound(core, ib, fd);
    if (!started) fail_start(started.error(), kServerStartFailure);
    // proxy/tun/handler.go: errors.LogInfo(t.ctx, tunName, " up")
    if (core.script.up_line) log_info("proxy/tun: " + ib.tun_name + " up");
}

void timed_lines(std::vector<TimedLine> lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const TimedLine& a, const TimedLine& b) { return a.at_ms < b.at_ms; });
    auto start = std::chrono::steady_clock::now();
    for (const auto& l : lines) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(l.at_ms));
        write_line(l.text, l.stream);
    }
}

// Lines written into the FIFO appear on the output; "stderr:" in front sends one to stderr.
void inject_loop(std::string path) {
    while (true) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::string pending;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n < 0) continue;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (text::starts_with(line, "stderr:")) write_line(line.substr(7), Stream::Err);
                else write_line(line);
            }
        }
        ::close(fd);
    }
}

bool uses_geoip(const json& doc) {
    const json* routing = cj::member(doc, "routing");
    const json* rules = routing ? cj::member(*routing, "rules") : nullptr;
    if (!rules || !rules->is_array()) return false;
    for (const auto& r : *rules) {
        const json* ip = cj::member(r, "ip");
        if (!ip || !ip->is_array()) continue;
        for (const auto& e : *ip)
            if (e.is_string() && text::starts_with(e.get_ref<const std::string&>(), "geoip:")) return true;
    }
    return false;
}

}  // namespace

int run_core(const std::string& config_path, bool test_only) {
    write_line(kVersionLine);
    auto script = load_script(!test_only);
    if (!script) fail_start(script.error());
    if (!test_only && !script->record.empty()) record_start(script->record);
    if (!test_only && script->refuse) fail_start(*script->refuse);
    const char* assets = std::getenv("XRAY_LOCATION_ASSET");
    if (!assets || !*assets) fail_start("main: XRAY_LOCATION_ASSET is not set");
    struct stat st{};
    if (::stat(assets, &st) != 0 || !S_ISDIR(st.st_mode))
        fail_start(std::string("main: XRAY_LOCATION_ASSET is not a directory: ") + assets);

    auto text_r = files::read_file(config_path);
    if (!text_r) fail_start("main: failed to load config files: [" + config_path + "] > open " + config_path + ": no such file or readable");
    auto doc = json_read::parse(*text_r);
    if (!doc) fail_start("main: failed to load config files: [" + config_path + "] > infra/conf/serial: failed to parse json config: invalid JSON");
    auto cfg = check_config(*doc);
    if (!cfg) fail_start("main: failed to load config files: [" + config_path + "] > " + cfg.error());
    // The core reads its country lists from geoip.dat in the asset directory while it loads
    // the rules, even for "geoip:private", which this stand-in has built in.
    if (uses_geoip(*doc)) {
        const std::string dat = std::string(assets) + "/geoip.dat";
        if (::stat(dat.c_str(), &st) != 0)
            fail_start("main: failed to load config files: [" + config_path +
                       "] > infra/conf: failed to build routing configuration > infra/conf: failed to "
                       "load geoip: private > common/platform/filesystem: failed to open file: " + dat +
                       " > open " + dat + ": no such file or directory");
    }
    if (test_only) {
        write_line("Configuration OK.");
        return 0;
    }

    auto* core = new Core(std::move(*cfg), std::move(*script));  // lives as long as the process
    log_info("infra/conf/serial: Reading config: " + config_path);
    const Inbound* tun = nullptr;
    for (const auto& ib : core->cfg.inbounds)
        if (ib.protocol == "tun") tun = &ib;
    // A delayed device stands for a core that takes long to get there (a loaded machine): its
    // failure then comes after the client's early-exit watch.
    const bool delayed = tun && core->script.tun_delay_ms > 0;
    const int tun_fd = tun && !delayed ? open_tun_or_fail(*core, *tun) : -1;
    auto listening = start_listening_inbounds(*core);
    if (!listening) fail_start(listening.error(), kServerStartFailure);
    if (delayed) {
        std::thread([core, tun] {
            std::this_thread::sleep_for(std::chrono::milliseconds(core->script.tun_delay_ms));
            start_tun(*core, *tun, open_tun_or_fail(*core, *tun));
        }).detach();
    } else if (tun) {
        start_tun(*core, *tun, tun_fd);
    }
    log_warning("core: Xray 0.0.0-standin started");

    if (!core->script.lines.empty()) std::thread(timed_lines, core->script.lines).detach();
    if (!core->script.inject.empty()) {
        if (::mkfifo(core->script.inject.c_str(), 0600) != 0 && errno != EEXIST)
            log_error("stand-in: cannot make the inject FIFO " + core->script.inject);
        std::thread(inject_loop, core->script.inject).detach();
    }
    if (core->script.exit_after_ms) {
        std::thread([core] {
            std::this_thread::sleep_for(std::chrono::milliseconds(*core->script.exit_after_ms));
            log_warning("core: stand-in script ends the core");
            _exit(core->script.exit_code);
        }).detach();
    }
    while (true) ::pause();
}

void record_api_call() {
    auto script = load_script(false);
    if (!script || script->api_record.empty()) return;
    json line = json::object();
    line["api"] = own_argv();
    line["cwd"] = own_cwd();
    const std::string text = line.dump() + "\n";
    // One write on an O_APPEND descriptor: the lines of calls that overlap never interleave.
    int fd = ::open(script->api_record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
}

}  // namespace pelbux::standin
