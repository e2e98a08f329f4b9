/*
 * Builds the text of desktop entries in two layers whose order matters: an argument is first
 * quoted for Exec= and the result is then escaped as a string value. exec_value() checks the
 * program's path and applies both, and application_entry_head() places its result among the lines
 * common to our entries. running_executable() supplies a path when a caller has none of its own.
 * Failures come back as texts for the user.
 */
#include "shell/xdg/desktop_entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/text.hpp"
#include "pelbux/settings.hpp"

namespace pelbux::shell::xdg {
namespace {

// The characters that force an argument into quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::string quote_exec_argument(std::string_view arg) {
    // An empty argument is quoted too, as "", because without quotes it would vanish from the
    // command line.
    bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
    std::string out;
    if (needs_quotes) out += '"';
    for (char c : arg) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        // These four are all in kReserved, so an argument holding one is always quoted and the
        // escape is never missed. For example /a$b becomes "/a\$b" here and "/a\\$b" after
        // escape_string_value().
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (needs_quotes) out += '"';
    return out;
}

std::string escape_string_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

Result<std::string, std::string> exec_value(const std::string& exe, std::string_view field_code) {
    if (exe.empty() || exe.front() != '/') {
        // The path has not been checked yet, so it is sanitised before it goes into a message.
        return unexpected("путь программы не абсолютный: " + text::sanitize_utf8(exe));
    }
    // A zero byte is valid UTF-8, so it needs its own test.
    if (!text::is_valid_utf8(exe) || exe.find('\0') != std::string::npos) {
        return unexpected("путь программы не в UTF-8: " + text::sanitize_utf8(exe));
    }
    std::string v = escape_string_value(quote_exec_argument(exe));
    // Added after the quoting, which would double its percent sign: /opt/app with %u gives
    // /opt/app %u.
    if (!field_code.empty()) {
        v += ' ';
        v += field_code;
    }
    return v;
}

Result<std::string, std::string> running_executable() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return unexpected("/proc/self/exe: " + text::os_error_text(errno));
        // readlink cuts a long path without an error and adds no terminating zero, so a result
        // that fills the buffer may be incomplete. Exactly 4096 bytes therefore leads to another
        // try with 8192.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

Result<std::string, std::string> application_entry_head(const std::string& exe,
                                                        std::string_view field_code) {
    auto exec = exec_value(exe, field_code);
    if (!exec) return unexpected(std::move(exec).error());
    std::string t = "[Desktop Entry]\n";
    t += "Type=Application\n";
    t += "Version=1.0\n";
    t += "Name=" + escape_string_value(std::string(settings::kProductName)) + "\n";
    t += "Exec=" + *exec + "\n";
    return t;
}

}  // namespace pelbux::shell::xdg
