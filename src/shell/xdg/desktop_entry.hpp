// Writing desktop entries: the quoting of Exec= arguments and the escaping of string values, as
// desktop-entry readers (the session's autostart, xdg-open, file managers) undo them.
#pragma once
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace pelbux::shell::xdg {

// One Exec= argument: left as it is when it holds no reserved character, otherwise enclosed in
// double quotes with '"', '`', '$' and '\' escaped by a backslash; '%' is doubled either way so
// that it is never taken for a field code. The result is not yet escaped as a string value.
std::string quote_exec_argument(std::string_view arg);

// A string value of a key: '\' becomes "\\", newline "\n", tab "\t", carriage return "\r".
// Applied after quote_exec_argument, so a backslash inside a quoted argument ends up as four.
std::string escape_string_value(std::string_view value);

// The Exec= value for the program at exe, followed by field_code (for example "%u") when that
// is not empty. Fails when exe is not an absolute path or not valid UTF-8 (a desktop entry is
// UTF-8 and cannot name such a program).
Result<std::string, std::string> exec_value(const std::string& exe, std::string_view field_code);

// Path of the running executable, from /proc/self/exe.
Result<std::string, std::string> running_executable();

// The common head of our entries: group, type, version, the product's name and the Exec= line
// for exe (with field_code), each line ended.
Result<std::string, std::string> application_entry_head(const std::string& exe,
                                                        std::string_view field_code);

}  // namespace pelbux::shell::xdg
