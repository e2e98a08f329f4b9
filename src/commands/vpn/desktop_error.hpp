// The error record every failing operation hands up: a technical message for the log, an
// optional text for the user, and a kind whose fixed Russian text is shown when no user text was
// chosen where the error was made.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace pelbux {

enum class ErrorKind : uint8_t {
    Permission = 0,
    TunDriver = 1,
    AdapterDown = 2,
    Routes = 3,
    Network = 4,
    PortBusy = 5,
    CoreFailed = 6,
    FilesDamaged = 7,
    AutostartRights = 8,
    UpdateFailed = 9,
    FullTunnelUnsupported = 10,
    ConnectFailed = 11,
};

inline constexpr int kErrorKindCount = 12;

struct DesktopError {
    std::string message;
    std::optional<std::string> user_text;
    ErrorKind kind = ErrorKind::ConnectFailed;
};

// The default user text of a kind.
std::string_view default_user_text(ErrorKind kind);
std::string_view error_kind_name(ErrorKind kind);
// The kind named exactly as its enumerator (the driver's --fake-engine fail:KIND).
std::optional<ErrorKind> error_kind_from_name(std::string_view name);

// Makes an error the way every maker must: the message goes to the technical log at once, and
// no user text is set.
DesktopError make_desktop_error(ErrorKind kind, std::string message);

// user_text when present (even when empty), else the kind's default text.
std::string_view user_message(const DesktopError& e);
DesktopError with_user_text(DesktopError e, std::string_view text);
std::string into_user_message(DesktopError e);

// The text form of an error is what the user sees: a log line that formats an error must never
// carry the technical message (that reached the log when the error was made).
std::string display_desktop_error(const DesktopError& e);
std::ostream& operator<<(std::ostream& os, const DesktopError& e);

}  // namespace pelbux
