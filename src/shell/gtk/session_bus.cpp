/*
 * Looks for a session bus without contacting it: a non-empty DBUS_SESSION_BUS_ADDRESS is enough,
 * else a socket named bus must exist in XDG_RUNTIME_DIR. True therefore does not promise a working
 * connection.
 */
#include "shell/gtk/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace pelbux::shell::gtk {

bool session_bus_address_known() {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
    if (addr && *addr) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
    if (!runtime || !*runtime) return false;
    struct stat st {};
    std::string bus = std::string(runtime) + "/bus";
    return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace pelbux::shell::gtk
