/*
 * Binds each command name to its declared arguments and to a small body that unpacks them and
 * calls the module doing the work. Both tables are built on first use and searched by name;
 * entries wrapped in engine() belong to the engine, the rest stay with the window. A body may read
 * just the arguments its entry declares, because asking for an undeclared key ends the process,
 * and it may use `state` only where the entry's flag is true. Sync bodies answer directly; async
 * ones hand back an awaitable, either their own coroutine or the module's.
 */
#include "lib/command_table.hpp"

#include <sys/stat.h>

#include "commands/desktop_tun/ladder/diagnostics_report.hpp"
#include "commands/firewall/kill_switch_commands.hpp"
#include "commands/firewall/kill_switch_state.hpp"
#include "commands/phone_proxy/phone_proxy.hpp"
#include "commands/phone_proxy/phone_commands.hpp"
#include "commands/ping/probe_server.hpp"
#include "commands/vpn/autostart_commands.hpp"
#include "commands/vpn/desktop_stubs.hpp"
#include "commands/vpn/log_commands.hpp"
#include "commands/vpn/secret_commands.hpp"
#include "commands/vpn/session_commands.hpp"
#include "commands/traffic/traffic_counters.hpp"
#include "commands/vpn/update_commands.hpp"
#include "common/json_read.hpp"
#include "lib/log_export.hpp"
#include "lib/tray.hpp"
#include "lib/window_log.hpp"

namespace pelbux {
namespace {

using shell::Answer;
using shell::AppHandle;
using ojson = nlohmann::ordered_json;
using enum ArgType;
using enum CommandMode;

// The arguments the bodies read, each key spelled here only; the table declares them with the same
// objects.
namespace arg {
// The table and the bodies share these objects, so changing a type here changes both the check and
// what a body receives. The keys are literals that live for the whole run, which matters because
// CommandArgs keeps only views of them.
constexpr Arg<Text> kServerHost{"serverHost"};
constexpr Arg<Text> kServerName{"serverName"};
constexpr Arg<Text> kServerDomain{"serverDomain"};
constexpr Arg<Port> kXrayPort{"xrayPort"};
constexpr Arg<Text> kVlessUuid{"vlessUuid"};
constexpr Arg<TextOrNull> kConnectConfig{"connectConfig"};
constexpr Arg<TextOrNull> kConfigSource{"configSource"};
constexpr Arg<TextOrNull> kAuthToken{"authToken"};
constexpr Arg<BooleanOrNull> kViaRu{"viaRu"};
constexpr Arg<TextOrNull> kConfigRev{"configRev"};
// "enable" is read by toggle_autostart alone; "enabled", further down, is a separate key used by
// the phone proxy and by setters with a fixed answer.
constexpr Arg<Boolean> kEnable{"enable"};
constexpr Arg<Text> kUrl{"url"};
constexpr Arg<Text> kMode{"mode"};
constexpr Arg<TextList> kHosts{"hosts"};
constexpr Arg<Text> kToken{"token"};
constexpr Arg<Text> kHost{"host"};
constexpr Arg<Port> kPort{"port"};
constexpr Arg<TextOrNull> kSni{"sni"};
constexpr Arg<Boolean> kEnabled{"enabled"};
constexpr Arg<Text> kUsername{"username"};
constexpr Arg<TextOrNull> kPassword{"password"};
constexpr Arg<Text> kText{"text"};
constexpr Arg<U32OrNull> kRung{"rung"};
constexpr Arg<TextOrNull> kLocale{"locale"};
}  // namespace arg

Answer ok(ojson v) {
    return Answer::success(std::move(v));
}
Answer fail(std::string_view text) {
    return Answer::failure(std::string(text));
}

// Bodies whose answer is fixed.
Answer answer_null(AppHandle&, const CommandArgs&) {
    return ok(nullptr);
}
Answer answer_false(AppHandle&, const CommandArgs&) {
    return ok(false);
}
Answer answer_true(AppHandle&, const CommandArgs&) {
    return ok(true);
}
Answer answer_empty_list(AppHandle&, const CommandArgs&) {
    return ok(ojson::array());
}
// A failure, unlike the other fixed bodies above; the three LAN share entries end here whatever
// their arguments say.
Answer answer_lan_share(AppHandle&, const CommandArgs&) {
    return fail(kLanShareMobileOnly);
}
// An async entry needs a body of AsyncBody's shape, so false and the empty list each exist a
// second time as coroutines.
asio::awaitable<Answer> async_false(AppHandle&, CommandArgs) {
    co_return ok(false);
}
asio::awaitable<Answer> async_empty_list(AppHandle&, CommandArgs) {
    co_return ok(ojson::array());
}

// A plain function, not a coroutine: the arguments are read during the call itself, and
// connect_vpn's awaitable is passed back to the caller. Each key read here must stand in the
// connect_vpn entry's list. Null for one of the optional arguments, such as the token or the
// config text, arrives as an empty optional.
asio::awaitable<Answer> connect_body(AppHandle& app, CommandArgs a) {
    ConnectArgs c;
    c.server_host = a[arg::kServerHost];
    c.server_name = a[arg::kServerName];
    c.server_domain = a[arg::kServerDomain];
    c.xray_port = a[arg::kXrayPort];
    c.vless_uuid = a[arg::kVlessUuid];
    c.connect_config = a[arg::kConnectConfig];
    c.config_source = a[arg::kConfigSource];
    c.auth_token = a[arg::kAuthToken];
    c.via_ru = a[arg::kViaRu];
    c.config_rev = a[arg::kConfigRev];
    return connect_vpn(app, a.state, std::move(c));
}

asio::awaitable<Answer> disconnect_body(AppHandle& app, CommandArgs a) {
    return disconnect_vpn(app, a.state);
}

// The kernel's counters of the TUN device, read on the blocking pool; a job that ends abnormally
// answers the run-time's own description.
asio::awaitable<Answer> tunnel_traffic_body(AppHandle& app, CommandArgs) {
    // The job captures nothing, so it depends on neither `app` nor the arguments while it runs on
    // the pool.
    auto pending = app.runtime().blocking([] { return traffic::tunnel_traffic_value(); });
    auto job = co_await std::move(pending);
    if (!job) co_return fail(job.error());
    co_return ok(std::move(job).value());
}

asio::awaitable<Answer> export_body(AppHandle& app, CommandArgs a) {
    // Taken out before the call below: the order in which a call's arguments are evaluated is not
    // fixed, and moving `a` first would leave no locale to read.
    auto locale = a[arg::kLocale];
    return export_logs_body(app, std::move(a), std::move(locale));
}

asio::awaitable<Answer> log_export_text_body(AppHandle& app, CommandArgs a) {
    return get_vpn_log_export(app, a.state);
}

// Whether the engine keeps its own kill-switch and phone-proxy files: the window hands a user's
// older files over only where the engine has none.
bool file_present(const std::optional<std::string>& path) {
    struct stat st {};
    // lstat does not follow links, so a link counts as present even when its target is gone. A
    // missing path and any lstat failure both count as absent.
    return path && ::lstat(path->c_str(), &st) == 0;
}
Answer engine_files_body(AppHandle& app, const CommandArgs&) {
    ojson present = ojson::object();
    present["killSwitch"] = file_present(kill_switch_file(app.paths()));
    present["phoneProxy"] = file_present(phone::phone_proxy_path(app.paths()));
    return ok(std::move(present));
}

asio::awaitable<Answer> toggle_autostart_body(AppHandle& app, CommandArgs a) {
    return toggle_autostart(app, a[arg::kEnable]);
}

asio::awaitable<Answer> autostart_status_body(AppHandle& app, CommandArgs) {
    return get_autostart_status(app);
}

// Always a refusal on this platform (a bad link or no installer), with a kind of its own.
asio::awaitable<Answer> install_update_body(AppHandle&, CommandArgs a) {
    co_return Answer::failure(install_update(a[arg::kUrl]), "UpdateRefused");
}

asio::awaitable<Answer> ks_get_mode_body(AppHandle& app, CommandArgs) {
    return ks_get_mode(app);
}
// The only one of the four kill-switch bodies that needs the managed state, so its entry alone
// among them sets the state flag.
asio::awaitable<Answer> ks_set_mode_body(AppHandle& app, CommandArgs a) {
    return ks_set_mode(app, a.state, a[arg::kMode]);
}
asio::awaitable<Answer> ks_tunnel_up_body(AppHandle& app, CommandArgs a) {
    return ks_tunnel_up(app, a[arg::kHosts]);
}
asio::awaitable<Answer> ks_tunnel_down_body(AppHandle& app, CommandArgs) {
    return ks_tunnel_down(app);
}

asio::awaitable<Answer> secret_get_body(AppHandle& app, CommandArgs) {
    return secret_get_token(app);
}
asio::awaitable<Answer> secret_set_body(AppHandle& app, CommandArgs a) {
    return secret_set_token(app, a[arg::kToken]);
}
asio::awaitable<Answer> secret_clear_body(AppHandle& app, CommandArgs) {
    return secret_clear_token(app);
}

asio::awaitable<Answer> probe_server_body(AppHandle& app, CommandArgs a) {
    return ping::probe_server(app, a[arg::kHost], a[arg::kPort], a[arg::kSni]);
}

// `enabled` is a parameter because test_phone_proxy does not declare that key, and reading it here
// would end the process. The password is left out of the struct: both callers pass it on beside it
// as an optional, so null stays distinct from an empty text.
phone::PhoneProxy phone_args(const CommandArgs& a, bool enabled) {
    phone::PhoneProxy p;
    p.enabled = enabled;
    p.host = a[arg::kHost];
    p.port = a[arg::kPort];
    p.username = a[arg::kUsername];
    return p;
}
// One technical line of the window's (whose own log nobody reads), kept one line long.
Answer window_log_line_body(AppHandle&, const CommandArgs& a) {
    // Reaches the log through a.state, so the entry needs its state flag set.
    session_log_append(a.state->log, "[tech] " + window_line_text(a[arg::kText]));
    return ok(nullptr);
}

Answer get_phone_proxy_body(AppHandle& app, const CommandArgs&) {
    return phone::get_phone_proxy(app);
}
Answer set_phone_proxy_body(AppHandle& app, const CommandArgs& a) {
    return phone::set_phone_proxy(app, phone_args(a, a[arg::kEnabled]), a[arg::kPassword]);
}
asio::awaitable<Answer> test_phone_proxy_body(AppHandle& app, CommandArgs a) {
    return phone::test_phone_proxy(app, phone_args(a, true), a[arg::kPassword]);
}
asio::awaitable<Answer> detect_phone_gateway_body(AppHandle& app, CommandArgs) {
    return phone::detect_phone_gateway(app);
}

// This body and the four after it work on *a.state. read_command_args leaves that pointer null, so
// their entries must keep the state flag true for the state to be supplied before the body runs.
Answer vpn_status_body(AppHandle&, const CommandArgs& a) {
    return ok(get_vpn_status(*a.state));
}
Answer vpn_state_body(AppHandle&, const CommandArgs& a) {
    return ok(get_vpn_state(*a.state));
}
Answer connected_server_body(AppHandle&, const CommandArgs& a) {
    // Having no connected server is an ordinary success with null, not a failure.
    auto s = get_connected_server(*a.state);
    return s ? ok(*s) : ok(nullptr);
}
Answer vpn_logs_body(AppHandle&, const CommandArgs& a) {
    // The log comes as ready JSON text and goes out through success_text, while the other bodies
    // here build a json value for ok().
    return Answer::success_text(get_vpn_logs_json(*a.state));
}
Answer clear_logs_body(AppHandle&, const CommandArgs& a) {
    clear_vpn_logs(*a.state);
    return ok(nullptr);
}
Answer tray_status_body(AppHandle& app, const CommandArgs& a) {
    set_tray_status(app, a[arg::kText]);
    return ok(nullptr);
}
Answer cancel_update_body(AppHandle&, const CommandArgs&) {
    return ok(cancel_update());
}
Answer arch_body(AppHandle&, const CommandArgs&) {
    return ok(kArch);
}
Answer oem_body(AppHandle&, const CommandArgs&) {
    return ok(oem_autostart_settings());
}
// The report of the latest supervisor cycle (null without one) and the pinned rung.
Answer diagnostics_body(AppHandle&, const CommandArgs&) {
    return ok(json_read::to_ordered(ladder::get_diagnostics()));
}
Answer manual_rung_body(AppHandle&, const CommandArgs& a) {
    // Null is passed on as nullopt, and a number such as 2 as the uint64_t 2. The cast cannot turn
    // a negative number into a huge one, because the argument was read as a 32-bit unsigned value
    // before it was widened.
    auto rung = a[arg::kRung];
    ladder::set_manual_rung(rung ? std::optional<uint64_t>(static_cast<uint64_t>(*rung))
                                 : std::nullopt);
    return ok(nullptr);
}
Answer external_browser_body(AppHandle&, const CommandArgs&) {
    return fail(kNotSupportedOnDesktop);
}

// The initialiser is positional and follows CommandSpec's field order, so a field added in the
// middle of the struct shifts the values here and in async(). The body slot of the other mode is
// null, so whoever runs an entry must choose by `mode`. `side` is not listed and keeps its
// default, Window.
CommandSpec sync(std::string_view name, bool state, std::vector<ArgSpec> args, SyncBody body) {
    return CommandSpec{name, Sync, state, std::move(args), body, nullptr, false};
}
CommandSpec async(std::string_view name, bool state, std::vector<ArgSpec> args, AsyncBody body) {
    return CommandSpec{name, Async, state, std::move(args), nullptr, body, false};
}
// Marks an entry as the engine's.
CommandSpec engine(CommandSpec spec) {
    spec.side = CommandSide::Engine;
    return spec;
}

// Built once, on the first call, and never deleted: the spans and pointers handed out below stay
// valid until the process ends, static destruction included. The language makes concurrent first
// calls wait for the one construction, and the vector is const afterwards, so lookups need no
// lock. Names should be unique, since a search stops at the first match.
const std::vector<CommandSpec>& table() {
    // set_excluded_apps and set_lan_share spell their keys inline because their answers are fixed
    // and no body reads the values; declaring them still has the types checked. The "enabled" of
    // set_lan_share may be null, so arg::kEnabled, a plain Boolean, would not fit there.
    static const std::vector<CommandSpec>* const t = new std::vector<CommandSpec>{
        // Session (the managed state first).
        engine(async("connect_vpn", true,
              {arg::kServerHost,
               arg::kServerName,
               arg::kServerDomain,
               arg::kXrayPort,
               arg::kVlessUuid,
               arg::kConnectConfig,
               arg::kConfigSource,
               arg::kAuthToken,
               arg::kViaRu,
               arg::kConfigRev},
              connect_body)),
        engine(async("disconnect_vpn", true, {}, disconnect_body)),
        engine(sync("get_vpn_status", true, {}, vpn_status_body)),
        engine(sync("get_vpn_state", true, {}, vpn_state_body)),
        engine(sync("get_connected_server", true, {}, connected_server_body)),
        sync("get_vpn_connected_since", false, {}, answer_null),
        // Log store.
        engine(sync("get_vpn_logs", true, {}, vpn_logs_body)),
        engine(sync("clear_vpn_logs", true, {}, clear_logs_body)),
        async("export_vpn_logs", true, {arg::kLocale}, export_body),
        // Tray, launch at login, update.
        sync("set_tray_status", false, {arg::kText}, tray_status_body),
        async("toggle_autostart", false, {arg::kEnable}, toggle_autostart_body),
        async("get_autostart_status", false, {}, autostart_status_body),
        async("install_update", false, {arg::kUrl}, install_update_body),
        sync("cancel_update", false, {}, cancel_update_body),
        engine(async("tunnel_traffic", false, {}, tunnel_traffic_body)),
        // Diagnosis, latency probe, kill switch and phone mode.
        engine(sync("get_diagnostics", false, {}, diagnostics_body)),
        engine(sync("set_manual_rung", false, {arg::kRung}, manual_rung_body)),
        // The engine's: the probe must leave through the uplink while the tunnel is up, which
        // takes the bypass mark, and only root may set it.
        engine(async("probe_server", false, {arg::kHost, arg::kPort, arg::kSni},
                     probe_server_body)),
        engine(async("ks_get_mode", false, {}, ks_get_mode_body)),
        engine(async("ks_set_mode", true, {arg::kMode}, ks_set_mode_body)),
        engine(async("ks_tunnel_up", false, {arg::kHosts}, ks_tunnel_up_body)),
        engine(async("ks_tunnel_down", false, {}, ks_tunnel_down_body)),
        engine(sync("get_phone_proxy", false, {}, get_phone_proxy_body)),
        engine(sync("set_phone_proxy", false,
             {arg::kEnabled, arg::kHost, arg::kPort, arg::kUsername, arg::kPassword},
             set_phone_proxy_body)),
        engine(async("test_phone_proxy", false,
              {arg::kHost, arg::kPort, arg::kUsername, arg::kPassword},
              test_phone_proxy_body)),
        engine(async("detect_phone_gateway", false, {}, detect_phone_gateway_body)),
        // Fixed answers for the shared page's mobile features.
        sync("get_arch", false, {}, arch_body),
        sync("is_tv", false, {}, answer_false),
        sync("is_battery_exempt", false, {}, answer_true),
        async("request_battery_exemption", false, {}, async_false),
        sync("are_notifications_enabled", false, {}, answer_true),
        sync("open_notification_settings", false, {}, answer_null),
        sync("open_vpn_settings", false, {}, answer_null),
        sync("open_oem_autostart_settings", false, {}, oem_body),
        sync("get_kill_switch", false, {}, answer_false),
        sync("set_kill_switch", false, {arg::kEnabled}, answer_null),
        sync("get_boot_autostart", false, {}, answer_false),
        sync("set_boot_autostart", false, {arg::kEnabled}, answer_null),
        sync("clear_connect_intent", false, {}, answer_false),
        sync("get_pending_tile_connect", false, {}, answer_false),
        sync("get_pending_deep_link", false, {}, answer_null),
        async("list_installed_apps", false, {}, async_empty_list),
        sync("get_excluded_apps", false, {}, answer_empty_list),
        sync("set_excluded_apps", false, {{"packages", TextList}}, answer_null),
        sync("get_lan_share", false, {}, answer_lan_share),
        sync("set_lan_share", false,
             {{"enabled", BooleanOrNull},
              {"authEnabled", BooleanOrNull},
              {"port", PortOrNull},
              {"applyNow", BooleanOrNull}},
             answer_lan_share),
        sync("regenerate_lan_share_credentials", false, {}, answer_lan_share),
        sync("open_external_browser", false, {arg::kUrl}, external_browser_body),
        // The interface's session token in the desktop's secret store.
        async("secret_get_token", false, {}, secret_get_body),
        async("secret_set_token", false, {arg::kToken}, secret_set_body),
        async("secret_clear_token", false, {}, secret_clear_body),
    };
    return *t;
}

// Kept apart from table() so that command_table() lists the page's commands alone. A name added
// here must not appear in table() as well: find_engine_command looks there first and would never
// reach this entry.
const std::vector<CommandSpec>& engine_only() {
    static const std::vector<CommandSpec>* const t = new std::vector<CommandSpec>{
        // The export's text, joined and cut to the file's limit; the window shows the dialog and
        // writes the file as the user.
        engine(async("get_vpn_log_export", true, {}, log_export_text_body)),
        engine(sync("get_engine_files", false, {}, engine_files_body)),
        // The window's technical lines, into the log the page and the export show.
        engine(sync(kAddWindowLogLine, true, {arg::kText}, window_log_line_body)),
    };
    return *t;
}

// The comparison is exact, case included. The result points into `specs`, so the vector has to
// outlive it; the callers pass the two tables that are never deleted.
const CommandSpec* find_in(const std::vector<CommandSpec>& specs, std::string_view name) {
    for (const auto& spec : specs) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

}  // namespace

std::span<const CommandSpec> command_table() {
    return table();
}

// Finds entries of both sides, so a process that holds one side has to look at `side` before it
// runs the body.
const CommandSpec* find_command(std::string_view name) {
    return find_in(table(), name);
}

std::span<const CommandSpec> engine_only_commands() {
    return engine_only();
}

const CommandSpec* find_engine_command(std::string_view name) {
    const CommandSpec* spec = find_command(name);
    // A name in the page's table is settled here, and a Window entry gives null without a look at
    // the other list. So "get_vpn_status" gives its entry and "get_arch" gives null, while
    // "get_vpn_log_export", absent from the page's table, is found in engine_only(). An unknown
    // name fails both searches and gives null too.
    if (spec) return spec->side == CommandSide::Engine ? spec : nullptr;
    return find_in(engine_only(), name);
}

}  // namespace pelbux
