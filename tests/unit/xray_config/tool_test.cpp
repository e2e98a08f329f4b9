// pelbux-xray-config end to end: the request format, exit codes, and that its text is exactly
// what the library writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/desktop_tun/config/summary.hpp"
#include "commands/desktop_tun/config/xray_config.hpp"
#include "common/json_read.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace pelbux::config {
namespace {

using nlohmann::json;

// Runs the pelbux-xray-config program as a separate process and compares its exit status and
// output with what the library gives for the same inputs. The helpers build a valid JSON request,
// tests change a few of its keys, and run_tool feeds it to the program and returns this struct.
// Status 0 goes with a result on standard output, status 2 with a message on standard error and no
// output. The tunnel and phone tests compare bytes, the summary tests split the output into lines,
// and the last tests cover bad and very deep input.
struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the tool with the request on stdin (through a temporary file, so no shell quoting).
Run run_tool(const std::string& mode, const std::string& request) {
    // mkstemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/pelbux-xray-config-test-XXXXXX";
    int fd = mkstemp(path);
    // EXPECT is used because the fatal ASSERT macros return without a value and so cannot stand in
    // a function that returns Run.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    close(fd);
    // popen carries just standard output. Errors go to a file of their own so that they cannot mix
    // with text that is compared byte for byte.
    const std::string err_path = std::string(path) + ".err";
    // The mode is put into the shell command unquoted, so callers must pass a plain word. The
    // request itself never enters the command line.
    const std::string cmd = std::string("'") + PELBUX_XRAY_CONFIG_TOOL + "' " + mode + " < " + path + " 2> " + err_path;
    Run r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    // fread with an item size of 1 returns a byte count, so a short last block is added with its
    // true length. Reading goes on to the end of the output before pclose, otherwise the program
    // could still be writing to the pipe.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int rc = pclose(p);
    // The wait status is not the exit code itself. A child ended by a signal gives -1, which
    // matches neither 0 nor 2 and so fails the checks.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream e(err_path);
    r.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    // The shell opens both files by name, so they are removed after pclose has waited for it.
    unlink(path);
    unlink(err_path.c_str());
    return r;
}

// The order of the two transports matters: index 0 is vision on 443 and index 1 is xhttp on 8443,
// and the request below selects index 1. The relay and local exit are given by name so that the
// resolve table has something to answer.
const json kConnectConfig = json::parse(R"({
  "mainServer":{"host":"node.pelbux.example","security":"reality","publicKey":"PK","serverName":"sni.example",
    "transports":[{"kind":"vision","port":443},{"kind":"xhttp","port":8443,"path":"/p"}]},
  "relayServers":[{"host":"relay.pelbux.example","serverName":"r.example"}],
  "nolocServer":{"host":"noloc.pelbux.example","port":443,"publicKey":"NPK","serverName":"n.example","probeHosts":["p.example"]},
  "proxyNolocDomains":["*.ru"],"nodeIps":["198.51.100.50"]})");

json tunnel_request() {
    json r = json::parse(R"({"server_ipv4":"198.51.100.7","xray_port":443,"vless_uuid":"uuid-1",
      "server_domain":"node.pelbux.example","tun_name":"pelbux0","uplink":{"device":"eth0","address":"192.168.1.5"},
      "ladder":[[0,0],[0,1],[1,0]],"api_port":15490,
      "selection":{"rung":[0,1],"local_exit_transport":0,"local_exit_off":false},
      "tls_fingerprint":{"fingerprint":"hellochrome_120","canary":"helloios_13","off":false},
      "probe_password":"0123456789abcdef","connect_config":null,
      "resolve":{"relay.pelbux.example":"198.51.100.20","noloc.pelbux.example":null}})");
    // The connect configuration travels as a string holding JSON text, not as a nested object; a
    // nested object is one of the malformed cases below.
    r["connect_config"] = kConnectConfig.dump();
    return r;
}

// Replaces or adds one key of a valid request, so a failure can be put down to that key alone.
json tunnel_request_with(const char* key, json value) {
    json r = tunnel_request();
    r[key] = std::move(value);
    return r;
}

TEST(XrayConfigTool, TunnelTextIsTheLibrarysText) {
    const json req = tunnel_request();
    auto r = run_tool("tunnel", req.dump());
    ASSERT_EQ(r.status, 0) << r.err;

    // These inputs repeat tunnel_request field by field. A value changed in one place must be
    // changed in the other, or the byte comparison fails.
    XrayConfigInputs in;
    in.server_ipv4 = *text::parse_ipv4_u32("198.51.100.7");
    in.xray_port = 443;
    in.vless_uuid = "uuid-1";
    in.server_domain = "node.pelbux.example";
    in.tun_name = "pelbux0";
    in.connect_config = kConnectConfig.dump();
    in.uplink = Uplink{"eth0", "192.168.1.5"};
    in.ladder = {{0, 0}, {0, 1}, {1, 0}};
    // The request's "api_port" is still accepted; the sockets are the run directory's.
    in.sockets = core_sockets("/run/pelbux");
    in.selection.rung = {0, 1};
    in.tls_fingerprint = {"hellochrome_120", "helloios_13", false};
    // A name mapped to nullopt is a failed lookup, the same as null in the request's resolve
    // object.
    TableResolver resolver({{"relay.pelbux.example", *text::parse_ipv4_u32("198.51.100.20")},
                            {"noloc.pelbux.example", std::nullopt}});
    BuildEnv env;
    env.resolver = &resolver;
    env.probe_password = "0123456789abcdef";
    // The same probe password has to be set on both sides, since the texts must be equal to the
    // byte.
    EXPECT_EQ(r.out, build_tunnel_xray_config(in, env));

    auto c = json_read::parse(r.out);
    ASSERT_TRUE(c);
    // The selected rung [0,1] is the second entry of the ladder, so it is tagged rung-1 and stands
    // first. Its second number picks the xhttp transport, hence port 8443.
    EXPECT_EQ((*c)["outbounds"][0]["tag"], "rung-1");
    EXPECT_EQ((*c)["outbounds"][0]["settings"]["vnext"][0]["port"], 8443);
    // The resolve table answered both names: the relay by address, the local exit by name.
    EXPECT_NE(r.out.find(R"("address":"198.51.100.20")"), std::string::npos);
    EXPECT_NE(r.out.find(R"("full:noloc.pelbux.example")"), std::string::npos);
}

TEST(XrayConfigTool, UnlistedNameFailsWithoutLookup) {
    json req = tunnel_request();
    req["resolve"] = json::object();
    // This connect configuration has a relay and no main server, which is still a valid request;
    // the tool must exit with 0.
    req["connect_config"] = json{{"relayServers", json::array({json{{"host", "localhost"}}})}}.dump();
    auto r = run_tool("tunnel", req.dump());
    ASSERT_EQ(r.status, 0) << r.err;
    // localhost would resolve through the system; the empty table keeps it a name.
    EXPECT_NE(r.out.find(R"("full:localhost")"), std::string::npos);
    // An address entry here would mean that the system resolver had been asked.
    EXPECT_EQ(r.out.find("127.0.0.1/32"), std::string::npos);
}

TEST(XrayConfigTool, Phone) {
    ValidatedPhoneProxy p{"", "", {192, 168, 43, 1}, 1080};
    BuildEnv env;
    env.probe_password = "pw";
    // A request of the old form, with the API port that means nothing now, and one naming its sockets.
    auto r = run_tool("phone", R"({"phone":{"username":"","password":"","ipv4":"192.168.43.1","port":1080},
      "tun_name":"pelbux0","uplink":null,"api_port":15491,"probe_password":"pw"})");
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected text is built without any port, which shows that "api_port":15491 has no effect
    // on the output.
    EXPECT_EQ(r.out, build_phone_xray_config(p, "pelbux0", std::nullopt, core_sockets("/run/pelbux"), env));
    r = run_tool("phone", R"({"phone":{"username":"","password":"","ipv4":"192.168.43.1","port":1080},
      "tun_name":"pelbux0","uplink":null,"probe_socket":"/tmp/x/probe.sock","probe_password":"pw"})");
    ASSERT_EQ(r.status, 0) << r.err;
    // A request may name one socket and leave out the other: the probe socket is the given path,
    // while the API socket keeps its place in the run directory.
    EXPECT_EQ(r.out, build_phone_xray_config(p, "pelbux0", std::nullopt,
                                             {"/run/pelbux/core/api.sock", "/tmp/x/probe.sock"}, env));
}

// The lines of a text, each ended by a line feed.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    size_t pos = 0;
    // Text after the last line feed is dropped, so "a\nb" gives one line. An output whose last
    // line is not ended therefore comes out one line short in the count checks.
    for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        lines.push_back(out.substr(pos, nl - pos));
    }
    return lines;
}

// A summary request for the server host and connect configuration, from the cache.
json summary_request(const std::string& server_host, const json& connect_config = kConnectConfig) {
    // Starts from the tunnel request and adds the keys that the summary mode needs; the bare
    // tunnel request is refused in that mode, as the malformed cases show.
    json req = tunnel_request();
    req["server_host"] = server_host;
    req["connect_config"] = connect_config.dump();
    req["config_source"] = "cache";
    req["version"] = "1.17.0";
    return req;
}

TEST(XrayConfigTool, SummaryLinesPathAndBypassList) {
    auto r = run_tool("summary", summary_request("node.pelbux.example").dump());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    // Ten summary lines, one path line, then three addresses: the server, the node from nodeIps
    // and the service. The relay and the local exit are names here and add no address.
    ASSERT_EQ(lines.size(), 10u + 1u + 3u) << r.out;
    EXPECT_EQ(lines[0], "[desktop] ═══ СВОДКА ПОДКЛЮЧЕНИЯ ═══");
    EXPECT_EQ(lines[3], "[desktop] Транспорт: VLESS+REALITY / XHTTP :8443 (/p)");
    EXPECT_EQ(lines[4], "[desktop] Отпечаток TLS: hellochrome_120 (канареечная смена — подтверждается первой пробой)");
    EXPECT_EQ(lines[5], "[desktop] Конфиг: из кэша (сервер был недоступен) | mux: вкл");
    // The port is that of the selected transport, 8443, although the request's xray_port is 443.
    EXPECT_EQ(lines[10], "через MSK→198.51.100.7:8443");
    EXPECT_EQ(lines[11], "198.51.100.7");
    EXPECT_EQ(lines[12], "198.51.100.50");
}

TEST(XrayConfigTool, SummaryTextsWithControlCharactersStayOnTheirLine) {
    json with_path = kConnectConfig;
    // A carriage return and a line feed inside a value would split the line, and a reader that
    // finds the path and the addresses by line number would then read the wrong ones.
    with_path["mainServer"]["transports"][1]["path"] = "/p\r\n[fake] path";
    struct Case {
        std::string server_host;
        json connect_config;
        size_t line;
        std::string expected;
    };
    // A line feed is written as \n, while other control characters take the hexadecimal form:
    // escape becomes \x1b, delete \x7f and carriage return \x0d.
    const std::vector<Case> cases = {
        {"h\n[fake] injected", kConnectConfig, 2, "[desktop] Сервер: h\\n[fake] injected → 198.51.100.7"},
        {"h\x1b[31m\x7f", kConnectConfig, 2, "[desktop] Сервер: h\\x1b[31m\\x7f → 198.51.100.7"},
        {"node.pelbux.example", with_path, 3,
         "[desktop] Транспорт: VLESS+REALITY / XHTTP :8443 (/p\\x0d\\n[fake] path)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto r = run_tool("summary", summary_request(c.server_host, c.connect_config).dump());
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = lines_of(r.out);
        // The total stays at 14, so no value has added a line of its own.
        ASSERT_EQ(lines.size(), 10u + 1u + 3u) << r.out;
        EXPECT_EQ(lines[c.line], c.expected);
        EXPECT_EQ(r.out.find("\n[fake]"), std::string::npos) << r.out;
    }
}

TEST(XrayConfigTool, MalformedRequestsExitTwo) {
    // Most entries spoil one field of a valid request: a leading zero in an address, an empty
    // ladder, a negative index, a number given as text, a relative socket path. The old api_port
    // has no effect on the output, yet its type is still checked.
    const std::pair<const char*, std::string> cases[] = {
        {"tunnel", "not json"},
        {"tunnel", "[1]"},
        {"tunnel", tunnel_request_with("server_ipv4", "198.51.100.07").dump()},
        {"tunnel", tunnel_request_with("ladder", json::array()).dump()},
        {"tunnel", tunnel_request_with("ladder", json::parse("[[0,-1]]")).dump()},
        {"tunnel", tunnel_request_with("xray_port", "443").dump()},
        {"tunnel", tunnel_request_with("connect_config", json::object()).dump()},
        {"tunnel", tunnel_request_with("resolve", json{{"a", "not-an-ip"}}).dump()},
        {"tunnel", tunnel_request_with("selection", json::object()).dump()},
        {"tunnel", tunnel_request_with("api_port", "15490").dump()},
        {"tunnel", tunnel_request_with("api_socket", "core/api.sock").dump()},
        {"tunnel", tunnel_request_with("probe_socket", 5).dump()},
        {"summary", tunnel_request().dump()},
        {"phone", R"({"phone":{"ipv4":"192.168.43.1"},"tun_name":"t","api_port":1})"},
        {"bogus", "{}"},
    };
    for (const auto& [mode, req] : cases) {
        SCOPED_TRACE(req);
        auto r = run_tool(mode, req);
        EXPECT_EQ(r.status, 2);
        // A caller that saves standard output must not get part of a configuration from a refused
        // request.
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(XrayConfigTool, SummaryOfADeeplyNestedConnectConfigurationStillReadsTheWrittenText) {
    // The connect configuration may nest up to the parse limit; the builder copies its mux
    // object a few levels further down, and the summary must still read what was written.
    json cc = kConnectConfig;
    json deep = json::object();
    // The 126 wraps around an empty object make 127 nested objects, and the connect configuration
    // around them makes 128. In the built document the same object lies under the root, the
    // outbounds array and an outbound, which gives 130.
    for (int i = 0; i < 126; ++i) deep = json{{"x", deep}};
    // Set on the outermost object after the loop, so the mux object itself carries the switch.
    deep["enabled"] = true;
    cc["mux"] = deep;
    json req = tunnel_request();
    req["connect_config"] = cc.dump();
    req["server_host"] = "node.pelbux.example";
    req["config_source"] = "cache";
    req["version"] = "1.17.0";
    auto r = run_tool("summary", req.dump());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("СВОДКА ПОДКЛЮЧЕНИЯ"), std::string::npos);
    // A configuration without stream settings is described as TLS, so seeing REALITY here shows
    // that the outbound was really read.
    EXPECT_NE(r.out.find("Транспорт: VLESS+REALITY"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pelbux::config
