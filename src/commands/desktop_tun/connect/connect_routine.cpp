#include "commands/desktop_tun/connect/connect_routine.hpp"

#include <unistd.h>

#include <algorithm>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/fingerprint.hpp"
#include "commands/desktop_tun/config/ladder.hpp"
#include "commands/desktop_tun/config/probe_credentials.hpp"
#include "commands/desktop_tun/config/rung_label_table.hpp"
#include "commands/desktop_tun/config/summary.hpp"
#include "commands/desktop_tun/config/xray_config.hpp"
#include "commands/desktop_tun/ladder/supervisor.hpp"
#include "commands/desktop_tun/ladder/system_ports.hpp"
#include "commands/desktop_tun/session/core_socket_files.hpp"
#include "commands/desktop_tun/session/config_file.hpp"
#include "commands/desktop_tun/session/dial_target.hpp"
#include "commands/desktop_tun/session/port_nat.hpp"
#include "commands/desktop_tun/session/xray_counters.hpp"
#include "commands/desktop_tun/session/xray_process.hpp"
#include "common/clock.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "pelbux/settings.hpp"

namespace pelbux::session {
namespace {

using nlohmann::json;

// The error record of a failed step, after its "[desktop] Ошибка: {}" line.
DesktopError logged(EngineLog& log, DesktopError e) {
    log.app_line("[desktop] Ошибка: " + std::string(user_message(e)));
    return e;
}

// The name the fingerprint of the day hashes; the configuration as the routine parsed it.
std::string main_server_name(const json& doc, const std::string& server_domain) {
    return config::fingerprint_name(doc, server_domain);
}

config::TlsFingerprint day_fingerprint(const ConnectEnv& env, const std::string& name) {
    if (env.wall_ms) return config::fingerprint_of_the_day(name, env.wall_ms());
    return config::fingerprint_of_the_day(name);
}

// Phone mode is on when the settings are enabled and valid; an invalid record is dropped without
// a word and the connect is a full tunnel.
std::optional<ValidatedPhoneProxy> phone_target(const ConnectEnv& env) {
    if (!env.load_phone) return std::nullopt;
    const phone::PhoneProxy settings = env.load_phone();
    if (!settings.enabled) return std::nullopt;
    auto valid = phone::validate_phone_proxy(settings);
    if (!valid) return std::nullopt;
    return std::move(valid).value();
}

std::string phone_address(const ValidatedPhoneProxy& p) {
    return text::format_ipv4(p.ipv4) + ":" + std::to_string(p.port);
}

// Before anything is set up, the phone's proxy must answer its SOCKS5 greeting (and login).
Result<void, DesktopError> check_phone(EngineLog& log, const ValidatedPhoneProxy& p,
                                       const ConnectEnv& env) {
    log.app_line("[desktop] Режим «через телефон»: весь трафик уходит в SOCKS5 " +
                 text::format_ipv4(p.ipv4) + ":" + std::to_string(p.port) +
                 " (вход по паролю: " + (p.has_login() ? "да" : "нет") +
                 "), собственное vless-плечо не поднимается");
    auto took = env.phone_handshake(p);
    if (!took) {
        const std::string why = std::move(took).error().text;
        auto e = make_error(ErrorKind::Network,
                            "прокси на телефоне " + phone_address(p) + " не отработал: " + why);
        return unexpected(logged(log, with_user_text(std::move(e), why)));
    }
    log.app_line("[desktop] Прокси на телефоне отвечает (" + std::to_string(*took) + " мс)");
    return {};
}

// The watcher's target: the main server's trimmed host (none without one), its name or the host
// as server name, its own port when usable, else the connect's port.
std::optional<ladder::FreezeWatcherInputs> freeze_target(const json& doc, uint16_t xray_port) {
    if (!doc.is_object()) return std::nullopt;
    auto main = doc.find("mainServer");
    if (main == doc.end() || !main->is_object()) return std::nullopt;
    auto host_text = json_read::get_string(*main, "host");
    if (!host_text) return std::nullopt;
    const std::string host(text::trim(*host_text));
    if (host.empty()) return std::nullopt;
    ladder::FreezeWatcherInputs in;
    in.host = host;
    in.sni = config::read_nonempty_string(*main, "serverName").value_or(host);
    const auto port = config::read_u16(*main, "port");
    in.port = port && *port != 0 ? *port : xray_port;
    return in;
}

Result<XrayProgram, DesktopError> find_program(const ConnectEnv& env) {
    if (env.core_build_dir)
        return find_xray_program_in(env.resource_dir, env.exe_dir, *env.core_build_dir);
    return find_xray_program(env.resource_dir, env.exe_dir);
}

// The supervisor's state from the session and what the routine learnt, and its thread.
std::shared_ptr<SupervisorThread> start_session_supervisor(const TunnelSession& session,
                                                           const json& doc,
                                                           std::vector<config::PreflightNode> nodes,
                                                           const std::optional<Uplink>& uplink,
                                                           const std::shared_ptr<EngineLog>& log,
                                                           const ConnectEnv& env) {
    supervisor::LiveSession live;
    live.parts = {session.session_config, session.xray_child, session.route_state, log,
                  session.counters,       session.keep_running, session.rebuild_lock};
    live.env.runner = env.runner;
    live.env.dns = env.dns;
    live.env.resolver = env.config_resolver;
    live.preflight = env.preflight;

    const ConnectLadder& cl = *session.connect_ladder;
    supervisor::MonitorInputs in;
    in.core = cl.core;
    in.ladder = cl.ladder;
    in.relay_groups = cl.relay_groups;
    in.preflight_nodes = std::move(nodes);
    in.rung_map = cl.rung_map;
    in.uplink_address = uplink ? uplink->address : std::string();
    in.saved_uplink = uplink;
    in.session_start = session.session_start_boot_ms;
    in.connect_config = doc;
    in.log = log;
    in.session_config = session.session_config;
    in.xray_child = session.xray_child;
    in.route_state = session.route_state;
    in.counters = session.counters;
    in.keep_running = session.keep_running;
    in.rebuilding = session.rebuilding;
    in.rebuild_lock = session.rebuild_lock;
    in.start_rung = cl.start_rung;
    in.ports.clock = supervisor::system_supervisor_clock();
    in.ports.system = supervisor::live_system_ports(std::move(live));
    in.ports.core = supervisor::real_core_port();
    in.ports.events = supervisor::emitter_events(env.emit_event);
    in.ports.process = supervisor::real_process_values();
    return env.start_supervisor(supervisor::monitor_state(std::move(in)));
}

// The supervisor could not be started after the routes went up: a session nobody watches and
// nobody tears down must not stay. Undone as a failed device wait is, with the routes and the
// resolver put back from the state their set-up saved.
DesktopError undo_unsupervised(TunnelSession& session, const std::string& why, EngineLog& log,
                               const ConnectEnv& env) {
    DesktopError e =
        make_error(ErrorKind::ConnectFailed, "надзор за сессией не запустился: " + why);
    log.app_line("[desktop] Ошибка: " + std::string(user_message(e)));
    session.keep_running->store(false);
    if (auto state = session.route_state->take())
        restore_network(*env.runner, *state, false, env.dns);
    remove_port_nat(*env.runner);
    kill_and_reap(*session.xray_child);
    remove_xray_config(session.session_config->config_path);
    // The dead core's sockets and their lock files go with it, as at a teardown.
    (void)clear_core_sockets(session.session_config->sockets);
    return e;
}

// The cancel's error when something has cancelled the connect.
std::optional<DesktopError> cancel_check(const ConnectEnv& env) {
    if (!env.cancelled) return std::nullopt;
    auto why = env.cancelled();
    if (!why) return std::nullopt;
    return connect_cancelled_error(*why);
}

// A connect cancelled with its core running and its routes set: all of it taken down again, as
// a teardown would (the routes and the resolver from the state their set-up saved, the core, its
// configuration and its sockets).
void undo_routes_up(RouteState routes, XrayChildCell& child, const config::CoreSockets& sockets,
                    const std::string& config_path, const ConnectEnv& env) {
    restore_network(*env.runner, routes, false, env.dns);
    remove_port_nat(*env.runner);
    kill_and_reap(child);
    remove_xray_config(config_path);
    (void)clear_core_sockets(sockets);
}

}  // namespace

void emit_vpn_stage(const ConnectEnv& env, const std::string& stage) {
    if (!env.emit_stage) return;
    json payload = json::object();
    payload["stage"] = stage;
    env.emit_stage(payload);
}

Result<TunnelSession, DesktopError> bring_up_full_tunnel(const ConnectRequest& req,
                                                         const std::shared_ptr<EngineLog>& log_ptr,
                                                         const ConnectEnv& env) {
    EngineLog& log = *log_ptr;
    CommandRunner& runner = *env.runner;
    log.app_line("[desktop] Подготовка полного туннеля");

    const std::optional<ValidatedPhoneProxy> phone = phone_target(env);
    if (phone) {
        if (auto answered = check_phone(log, *phone, env); !answered)
            return unexpected(std::move(answered).error());
    }

    // Root: the address, routes and resolver changes below need it.
    auto uid = run_command_logged(runner, {"id", {"-u"}});
    if (!uid) return unexpected(logged(log, std::move(uid).error()));
    if (*uid != "0") {
        return unexpected(logged(
            log, make_error(ErrorKind::Permission,
                            "процесс запущен под uid " + *uid + ", а full-tunnel требует root")));
    }

    // An IPv6 default route would carry traffic past the IPv4-only tunnel.
    if (auto v6 = run_command_stdout(runner, {"ip", {"-6", "route", "show", "default"}});
        v6 && !v6->empty()) {
        auto e = make_error(ErrorKind::FullTunnelUnsupported,
                            "в системе есть IPv6 default route: " + *v6);
        e = with_user_text(std::move(e),
                           "Включён системный IPv6 — с ним полный туннель работать не "
                           "будет. Отключите IPv6 и попробуйте снова.");
        return unexpected(logged(log, std::move(e)));
    }

    std::optional<Uplink> uplink;
    if (auto found = main_interface(runner)) uplink = std::move(found).value();

    // The domain and the id go into the core's configuration beside the host; a control
    // character in either refuses the server the way an unresolvable host does.
    for (const auto& [field, value] : {std::pair<const char*, const std::string*>{"serverDomain", &req.server_domain},
                                       {"vlessUuid", &req.vless_uuid}}) {
        if (text::has_control(*value)) {
            return unexpected(logged(log, make_error(ErrorKind::Network,
                                                     "имя узла " + req.server_host + " не разрешается: управляющий символ в " + field)));
        }
    }
    // In phone mode the node is not used: an unresolvable name is only noted.
    auto server = resolve_ipv4(req.server_host, req.xray_port, env.resolve);
    Ipv4 server_ipv4{};
    const std::string port_text = std::to_string(req.xray_port);
    if (!server && phone) {
        log.app_line("[desktop] Узел не понадобится: " + std::string(user_message(server.error())));
    } else if (!server) {
        return unexpected(logged(log, std::move(server).error()));
    } else {
        server_ipv4 = *server;
        if (!phone) {
            log.app_line("[desktop] Сервер " + req.server_host + ":" + port_text + " -> " +
                         text::format_ipv4(server_ipv4));
        }
    }

    const std::string tun = tun_device_name();
    log.app_line("[desktop] Используется интерфейс " + tun);
    if (uplink) {
        log.app_line("[desktop] Основной интерфейс: " + uplink->device + " (" + uplink->address +
                     ")");
    } else {
        log.app_line("[desktop] Не удалось определить основной интерфейс");
    }

    const std::string config_dir = env.run_dir.empty() ? run_dir() : env.run_dir;
    const std::string config_path = xray_config_path(config_dir);
    const json doc = config::connect_config_or_empty(req.connect_config);
    if (!phone) {
        // Transports the core would carry in the clear never become rungs; with none left there
        // is nothing to connect over.
        const config::LadderPlan plan = config::plan_ladder(doc, req.xray_port);
        for (const auto& note : plan.notes) tech_log(note);
        if (plan.ladder.empty()) {
            return unexpected(logged(
                log, make_error(ErrorKind::ConnectFailed,
                                "в конфигурации подключения нет ни одного транспорта узла с "
                                "TLS, REALITY или шифрованием VLESS — открытым текстом не "
                                "подключаюсь")));
        }
    }
    const std::vector<config::PreflightNode> nodes =
        phone ? std::vector<config::PreflightNode>{} : config::preflight_node_list(doc, req.xray_port);
    const int64_t session_start = clock().boot_ms();
    const int64_t scan_start = clock().boot_ms();
    auto keep_running = std::make_shared<std::atomic<bool>>(true);
    auto fail = [&](DesktopError e) {
        keep_running->store(false);
        return unexpected(std::move(e));
    };
    // The watcher tests the direct path outside the tunnel for the whole session; the start-rung
    // choice may wait briefly for its first outcome.
    std::optional<config::FreezeReceiver> freeze;
    if (!phone && env.start_freeze_watcher) {
        if (auto watcher = freeze_target(doc, req.xray_port)) {
            config::FreezeChannel channel = config::make_freeze_channel();
            watcher->sender.emplace(std::move(channel.sender));
            watcher->log = log_ptr;
            watcher->keep_running = keep_running;
            freeze.emplace(std::move(channel.receiver));
            env.start_freeze_watcher(std::move(*watcher));
        }
    }

    emit_vpn_stage(env, "scanning");
    // Phone mode has one rung, never scanned, raced or switched; its map and the core's first
    // feed are made all the same.
    auto ladder_state = std::make_shared<ConnectLadder>();
    if (phone) {
        *ladder_state = prepare_phone_ladder(doc, req.xray_port, session_start, log);
    } else {
        const PreflightFn real_scan = [&env](const std::vector<config::PreflightNode>& list) {
            return env.config_resolver ? ladder::preflight_nodes(list, *env.config_resolver)
                                       : ladder::preflight_nodes(list);
        };
        *ladder_state = prepare_ladder(doc, req.xray_port, nodes, session_start, scan_start,
                                       env.preflight ? env.preflight : real_scan, log,
                                       std::move(freeze));
    }
    // The connect that answers the engine's own call for a new one goes on counting the
    // user's session, as the page does.
    ladder_state->core.carried_ms = ladder::take_session_carry(session_start);
    // The scan may have taken seconds: a connect cancelled meanwhile has made nothing yet.
    if (auto cancel = cancel_check(env)) return fail(std::move(*cancel));
    const config::Ladder& ladder = ladder_state->ladder;
    // The diagnostics report names each rung of this ladder by its relay and node.
    config::replace_rung_labels(config::rung_labels(doc, ladder, req.xray_port));
    const config::Rung start_rung =
        ladder.empty() ? config::Rung{} : ladder[std::min(ladder_state->start_rung, ladder.size() - 1)];

    // The core listens on Unix sockets only, in a root-only directory beside the configuration.
    const config::CoreSockets sockets = config::core_sockets(config_dir);
    const config::TlsFingerprint fingerprint =
        day_fingerprint(env, main_server_name(doc, req.server_domain));

    config::XrayConfigInputs inputs;
    inputs.server_ipv4 = text::ipv4_host_order(server_ipv4);
    inputs.xray_port = req.xray_port;
    inputs.vless_uuid = req.vless_uuid;
    inputs.server_domain = req.server_domain;
    inputs.tun_name = tun;
    inputs.connect_config = req.connect_config;
    if (uplink) inputs.uplink = *uplink;
    inputs.ladder = ladder;
    inputs.sockets = sockets;
    inputs.selection = config::RungSelection{start_rung, 0, false};
    inputs.tls_fingerprint = fingerprint;
    config::BuildEnv build_env;
    build_env.resolver = env.config_resolver;
    build_env.probe_password = env.probe_password;
    auto build_config = [&] {
        return phone ? config::build_phone_xray_config(*phone, tun, uplink, sockets, build_env)
                     : config::build_tunnel_xray_config(inputs, build_env);
    };
    const std::string config_text = build_config();
    if (!phone) {
        for (const auto& r : config::refused_domain_rules(req.connect_config)) {
            tech_log("правило домена " + r.rule + " не передано ядру: ядро не примет выражение (" +
                     r.reason + ")");
        }
    }

    if (auto written = write_xray_config(config_dir, config_text); !written)
        return fail(std::move(written).error());
    log.app_line("[desktop] Конфиг Xray записан: " + config_path);

    std::string current_path = "узел " + text::format_ipv4(server_ipv4) + ":" + port_text;
    std::optional<json> written_doc;
    if (!phone) written_doc = json_read::parse(config_text, json_read::kWrittenConfigMaxDepth);
    if (phone) {
        current_path = "через телефон " + phone_address(*phone);
        for (const auto& line : config::phone_summary_lines(settings::kVersion, *phone))
            log.app_line(line);
    } else if (written_doc) {
        config::SummaryInputs summary{std::string(settings::kVersion), req.server_host,
                                      text::ipv4_host_order(server_ipv4), fingerprint, req.config_source};
        for (const auto& line : config::connection_summary_lines(*written_doc, summary))
            log.app_line(line);
        current_path =
            config::node_description(*written_doc, text::ipv4_host_order(server_ipv4), req.xray_port);
    }

    auto program = find_program(env);
    if (!program) return fail(logged(log, std::move(program).error()));
    log.app_line("[desktop] Xray bin: " + program->path);

    std::vector<Ipv4> bypass;
    size_t node_ips_left_out = 0;
    for (uint32_t a : config::bypass_hosts(phone, doc, text::ipv4_host_order(server_ipv4), &node_ips_left_out))
        bypass.push_back(text::ipv4_bytes(a));
    if (node_ips_left_out > 0) {
        log.app_line("[desktop] ВНИМАНИЕ: в nodeIps больше " + std::to_string(config::kMaxNodeIps) +
                     " адресов — " + std::to_string(node_ips_left_out) +
                     " оставлены без маршрутов вне туннеля");
    }
    if (bypass.size() >= 2) {
        std::string joined;
        for (size_t i = 0; i < bypass.size(); ++i)
            joined += (i ? ", " : "") + text::format_ipv4(bypass[i]);
        log.app_line("[desktop] Вне туннеля: " + joined);
    }

    auto counters = new_xray_counters();
    counters->phone_mode.store(phone.has_value());
    const config::Resolver& resolver =
        env.config_resolver ? *env.config_resolver : config::system_resolver();
    if (!phone)
        aim_dial_target(*counters, doc, start_rung, req.xray_port, text::ipv4_host_order(server_ipv4),
                        resolver);

    emit_vpn_stage(env, "starting");
    // A killed core leaves its sockets behind, and the new one could not listen on them.
    if (auto cleared = clear_core_sockets(sockets); !cleared) {
        log.app_line("[desktop] Ошибка запуска Xray: " + std::string(user_message(cleared.error())));
        return fail(std::move(cleared).error());
    }
    if (auto cancel = cancel_check(env)) {
        remove_xray_config(config_path);
        return fail(std::move(*cancel));
    }
    // The generation of the core that runs: its readers' lines are the ones the device wait reads.
    const uint64_t generation = counters->start_generation.fetch_add(1) + 1;
    auto started = start_xray(program->path, program->dir, config_path, log_ptr, counters, generation);
    if (!started) {
        log.app_line("[desktop] Ошибка запуска Xray: " +
                     std::string(user_message(started.error())));
        return fail(std::move(started).error());
    }

    auto xray_child = std::make_shared<XrayChildCell>();
    xray_child->child = std::move(started).value();
    auto routes = wait_tun_up(
        runner, tun, *xray_child, &log, [&env] { emit_vpn_stage(env, "routes"); }, bypass, env.dns,
        env.tun_wait, CoreOutput{counters.get(), generation});
    if (!routes) {
        DesktopError e = std::move(routes).error();
        log.app_line("[desktop] Ошибка настройки маршрутов: " + std::string(user_message(e)));
        cleanup_routes_for(runner, tun, env.dns);
        kill_and_reap(*xray_child);
        remove_xray_config(config_path);
        (void)clear_core_sockets(sockets);
        if (e.kind == ErrorKind::TunDriver || e.kind == ErrorKind::AdapterDown) {
            log.app_line(
                "[desktop] Адаптер не поднялся — убираю его остатки, чтобы следующая попытка "
                "началась с чистого места");
            cleanup_tun_leftovers(runner, env.dns);
        }
        return fail(std::move(e));
    }
    log.app_line("[desktop] Full-tunnel активирован через " + tun);
    if (auto cancel = cancel_check(env)) {
        undo_routes_up(std::move(routes).value(), *xray_child, sockets, config_path, env);
        return fail(std::move(*cancel));
    }
    // With the device and its routes up; a session goes on without it.
    (void)install_port_nat(runner, tun, &log);
    emit_vpn_stage(env, "probing");

    const config::ProbeCredentials probe =
        env.probe_password ? config::probe_credentials(sockets.probe, *env.probe_password)
                           : config::probe_credentials(sockets.probe);
    RaceEnv race_env;
    race_env.race = &env.race;
    race_env.runner = &runner;
    race_env.xray_program = program->path;
    race_env.xray_dir = program->dir;
    race_env.api_socket = sockets.api;
    race_env.credentials = probe;
    race_env.default_direct = json_read::get_bool(doc, "defaultDirect").value_or(false);
    race_env.emit_stage = env.emit_stage;
    if (!phone) {
        const size_t before = ladder_state->start_rung;
        run_live_race(*ladder_state, race_env, log);
        // The race moved the balancers: the dial ledger and the path text follow the winner.
        if (ladder_state->start_rung != before && ladder_state->start_rung < ladder.size()) {
            const size_t winner = ladder_state->start_rung;
            aim_dial_target(*counters, doc, ladder[winner], req.xray_port,
                            text::ipv4_host_order(server_ipv4), resolver);
            if (written_doc) {
                current_path = config::node_description_of(*written_doc, "rung-" + std::to_string(winner),
                                                            text::ipv4_host_order(server_ipv4), req.xray_port);
            }
        }
    }

    // The race takes seconds: a connect cancelled during it goes no further.
    if (auto cancel = cancel_check(env)) {
        undo_routes_up(std::move(routes).value(), *xray_child, sockets, config_path, env);
        return fail(std::move(*cancel));
    }

    auto config = std::make_shared<SessionConfig>();
    config->probe = probe;
    config->ladder = ladder;
    config->vless_uuid = req.vless_uuid;
    config->server_domain = req.server_domain;
    config->tun_name = tun;
    config->config_path = config_path;
    config->xray_bin = program->path;
    config->xray_assets = program->dir;
    config->bypass_ipv4 = bypass;
    config->connect_config = req.connect_config;
    config->phone = phone;
    config->current_path->set(current_path);
    config->tls_profile->set(fingerprint);
    config->server_ipv4 = server_ipv4;
    config->xray_port = req.xray_port;
    config->sockets = sockets;
    // A rebuild brings its own uplink and selection.
    config->inputs = inputs;
    config->inputs.uplink.reset();
    config->inputs.selection = {};

    TunnelSession session;
    session.xray_child = std::move(xray_child);
    session.route_state = std::make_shared<RouteStateCell>();
    session.route_state->state = std::move(routes).value();
    session.keep_running = std::move(keep_running);
    session.rebuilding = std::make_shared<std::atomic<bool>>(false);
    session.rebuild_lock = std::make_shared<std::mutex>();
    session.session_config = std::move(config);
    session.connect_ladder = std::move(ladder_state);
    session.counters = counters;
    session.session_start_boot_ms = session_start;
    if (env.supervise) {
        try {
            session.supervisor = start_session_supervisor(session, doc, nodes, uplink, log_ptr, env);
        } catch (const std::exception& e) {
            return unexpected(undo_unsupervised(session, e.what(), log, env));
        } catch (...) {
            return unexpected(undo_unsupervised(session, "неизвестная ошибка", log, env));
        }
    }
    return session;
}

}  // namespace pelbux::session
