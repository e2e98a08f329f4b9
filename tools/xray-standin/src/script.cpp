/*
 * Turns the JSON script named by XRAY_STANDIN_SCRIPT into a Script, or into an error text that
 * names the script's path. load_script parses the file, takes a start number when asked to, lays
 * that start's override over the base document and only then hands the merged result to from_json,
 * so keys from both undergo the same checks. Unknown top-level keys are refused rather than
 * skipped. What outlasts the process is the counter file beside the script, which is read and
 * rewritten under a file lock.
 */
#include "script.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace pelbux::standin {
namespace {

using nlohmann::json;

// Counts the runs of one script file; the counter lives beside it so that a test that writes a
// fresh script starts again from 1.
int next_start_number(const std::string& script_path) {
    std::string path = script_path + ".starts";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Without a counter file the run is treated as the first one instead of failing.
    if (fd < 0) return 1;
    ::flock(fd, LOCK_EX);
    // The lock is held across the read and the write, so two runs starting together do not take
    // the same number. The last byte of the zeroed buffer is never read into, which keeps the text
    // terminated for atoi.
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    // A new, empty file counts as 0 and yields 1; a file holding "2" yields 3.
    int count = n > 0 ? std::atoi(buf) : 0;
    ++count;
    std::string out = std::to_string(count) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        ssize_t w = ::pwrite(fd, out.data(), out.size(), 0);
        (void)w;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return count;
}

Result<OutboundBehaviour, std::string> parse_behaviour(const std::string& s) {
    OutboundBehaviour b;
    if (s == "ok") b.kind = OutboundBehaviour::Kind::Ok;
    else if (s == "silent") b.kind = OutboundBehaviour::Kind::Silent;
    else if (s == "reset") b.kind = OutboundBehaviour::Kind::Reset;
    else if (s == "refuse") b.kind = OutboundBehaviour::Kind::Refuse;
    else if (text::starts_with(s, "delay:")) {
        // For "delay:250", dropping six characters leaves "250". At most seven digits pass, so the
        // largest value is 9999999 and stoi below can neither throw nor overflow; signs and spaces
        // are refused as well.
        std::string ms = s.substr(6);
        if (ms.empty() || ms.size() > 7 || ms.find_first_not_of("0123456789") != std::string::npos)
            return unexpected("bad outbound behaviour: " + s);
        b.kind = OutboundBehaviour::Kind::Delay;
        b.delay_ms = std::stoi(ms);
    } else if (text::starts_with(s, "cert:") && s.size() > 5) {
        // The kind stays Ok, so a non-empty cert_names is what marks this case. A bare "cert:"
        // falls through to the error.
        b.cert_names = s.substr(5);
    } else {
        return unexpected("bad outbound behaviour: " + s);
    }
    return b;
}

Result<Script, std::string> from_json(const json& doc) {
    Script s;
    auto bad = [](const std::string& key) { return unexpected("bad value of \"" + key + "\""); };
    for (const auto& [key, v] : doc.items()) {
        // load_script has already merged the entry that applies to this start, so the list itself
        // is passed over.
        if (key == "starts") continue;
        if (key == "tun") {
            if (!v.is_string()) return bad(key);
            s.tun = v.get<std::string>();
            const bool fails = text::starts_with(s.tun, "fail:") && s.tun.size() > 5;
            if (s.tun != "create" && s.tun != "persist" && !fails) return bad(key);
        } else if (key == "tun_delay_ms" || key == "exit_after_ms" || key == "exit_code" || key == "dial_timeout_ms") {
            // The range is checked in 64 bits before the value is narrowed to int. exit_code
            // shares the limit of 3600000 with the millisecond keys.
            if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 3600000) return bad(key);
            int n = static_cast<int>(v.get<int64_t>());
            if (key == "tun_delay_ms") s.tun_delay_ms = n;
            else if (key == "exit_after_ms") s.exit_after_ms = n;
            else if (key == "exit_code") s.exit_code = n;
            else s.dial_timeout_ms = n;
        } else if (key == "up_line" || key == "api_silent") {
            if (!v.is_boolean()) return bad(key);
            (key == "up_line" ? s.up_line : s.api_silent) = v.get<bool>();
        } else if (key == "refuse" || key == "inject" || key == "record" || key == "api_record") {
            if (!v.is_string()) return bad(key);
            // emplace engages the optional even for an empty text, so "refuse": "" stays distinct
            // from an absent key.
            if (key == "refuse") s.refuse.emplace() = v.get<std::string>();
            else if (key == "api_record") s.api_record = v.get<std::string>();
            else (key == "inject" ? s.inject : s.record) = v.get<std::string>();
        } else if (key == "outbounds") {
            if (!v.is_object()) return bad(key);
            for (const auto& [tag, b] : v.items()) {
                if (!b.is_string()) return bad(key);
                auto beh = parse_behaviour(b.get<std::string>());
                if (!beh) return unexpected(beh.error());
                s.outbounds[tag] = *beh;
            }
        } else if (key == "api_fail") {
            if (!v.is_array()) return bad(key);
            for (const auto& t : v) {
                if (!t.is_string()) return bad(key);
                s.api_fail.insert(t.get<std::string>());
            }
        } else if (key == "lines") {
            if (!v.is_array()) return bad(key);
            for (const auto& l : v) {
                // operator[] on a const json object requires the key to exist, hence contains
                // comes first, here and for the optional fields.
                if (!l.is_object() || !l.contains("text") || !l["text"].is_string()) return bad(key);
                TimedLine t;
                t.text = l["text"].get<std::string>();
                if (l.contains("at_ms")) {
                    if (!l["at_ms"].is_number_integer() || l["at_ms"].get<int64_t>() < 0) return bad(key);
                    t.at_ms = static_cast<int>(l["at_ms"].get<int64_t>());
                }
                if (l.contains("stream")) {
                    if (l["stream"] == "stderr") t.stream = Stream::Err;
                    else if (l["stream"] != "stdout") return bad(key);
                }
                s.lines.push_back(std::move(t));
            }
        } else {
            return unexpected("unknown key \"" + key + "\"");
        }
    }
    return s;
}

}  // namespace

OutboundBehaviour Script::behaviour(const std::string& tag) const {
    auto it = outbounds.find(tag);
    // An unlisted tag behaves as Kind::Ok without delay. Using find keeps the lookup const and
    // adds no entry to the map.
    return it == outbounds.end() ? OutboundBehaviour{} : it->second;
}

Result<Script, std::string> load_script(bool count_start) {
    const char* path = std::getenv("XRAY_STANDIN_SCRIPT");
    if (!path || !*path) return Script{};
    auto text_r = files::read_file(path);
    if (!text_r) return unexpected(std::string("stand-in script ") + path + ": cannot be read");
    auto doc = json_read::parse(*text_r);
    if (!doc || !doc->is_object()) return unexpected(std::string("stand-in script ") + path + ": not a JSON object");
    // The number is taken only once the base has parsed as an object, so an unreadable or
    // malformed script uses up none. An error found later, in an override or by from_json, has
    // already used one. Zero means not counted, and it selects no override.
    int number = count_start ? next_start_number(path) : 0;
    json merged = *doc;
    // With two entries in "starts", run 1 uses index 0, run 2 uses index 1, and run 3 onwards gets
    // the base alone.
    if (const json* starts = json_read::get_array(*doc, "starts"); starts && number >= 1 &&
                                                                  static_cast<size_t>(number) <= starts->size()) {
        const json& over = (*starts)[static_cast<size_t>(number - 1)];
        if (!over.is_object()) return unexpected(std::string("stand-in script ") + path + ": a start override is not an object");
        // The merge is shallow: an override's "outbounds" replaces the whole base object, so tags
        // it leaves out fall back to the default behaviour.
        for (const auto& [k, v] : over.items()) merged[k] = v;
    }
    auto s = from_json(merged);
    if (!s) return unexpected(std::string("stand-in script ") + path + ": " + s.error());
    s->start_number = number;
    return s;
}

}  // namespace pelbux::standin
