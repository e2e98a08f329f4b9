// Test program over LibsecretStore: one operation per run, so that every read comes from what
// the store really kept. Prints {"backend","ok","value"|"error"}; notes go to stderr.
//   secret_probe APP_ID APP_CONFIG_DIR get|set TOKEN|clear
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/gtk/secret_store_libsecret.hpp"

using pelbux::shell::gtk::LibsecretStore;

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    LibsecretStore store(argv[1], argv[2], [](const std::string& note) {
        std::fprintf(stderr, "note: %s\n", note.c_str());
    });
    std::string op = argv[3];
    nlohmann::json out;
    if (op == "get") {
        auto r = store.get_token();
        out["ok"] = r.has_value();
        if (r) {
            out["value"] = r->has_value() ? nlohmann::json(**r) : nlohmann::json(nullptr);
        } else {
            out["error"] = r.error();
        }
    } else if (op == "set" && argc == 5) {
        auto r = store.set_token(argv[4]);
        out["ok"] = r.has_value();
        if (!r) out["error"] = r.error();
    } else if (op == "clear") {
        auto r = store.clear_token();
        out["ok"] = r.has_value();
        if (!r) out["error"] = r.error();
    } else {
        return 2;
    }
    out["backend"] = store.backend();
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
