// A scripted command runner: answers by the longest matching prefix of the command line
// ("program arg1 arg2 ..."), records every call, and succeeds with empty output otherwise.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/vpn/tech_log.hpp"

namespace pelbux::session::testing {

class FakeRunner final : public CommandRunner {
  public:
    static std::string line_of(const Command& c) {
        std::string line = c.program;
        for (const auto& a : c.args) line += " " + a;
        return line;
    }

    void ok(const std::string& prefix, std::string out = "") {
        std::lock_guard lk(mu_);
        rules_[prefix] = Rule{true, std::move(out), "", 0, false, -1};
    }
    void fail(const std::string& prefix, std::string err = "", int code = 1, std::string out = "") {
        std::lock_guard lk(mu_);
        rules_[prefix] = Rule{false, std::move(out), std::move(err), code, false, -1};
    }
    void missing(const std::string& prefix) {
        std::lock_guard lk(mu_);
        rules_[prefix] = Rule{false, "", "", 0, true, -1};
    }
    // The rule answers only this many times; after that the command succeeds with no output.
    void limit(const std::string& prefix, int times) {
        std::lock_guard lk(mu_);
        rules_[prefix].remaining = times;
    }

    Result<std::string, CommandFailure> run(const Command& c) override {
        std::string line = line_of(c);
        std::lock_guard lk(mu_);
        calls.push_back(line);
        inputs.push_back(c.input.value_or(""));
        if (c.input && line == "ip -force -batch -") return batch(c);
        return answer(c, line);
    }

    std::vector<std::string> calls;
    // What each call had on its standard input (empty without one), beside `calls`.
    std::vector<std::string> inputs;
    // The lines of each `ip -batch` run, each as the command it stands for ("ip route add ...").
    std::vector<std::vector<std::string>> batches;

    // Whether the command ran, on its own or as a line of a batch.
    bool ran(const std::string& line) const { return ran_if([&](const std::string& c) { return c == line; }); }
    bool ran_prefix(const std::string& prefix) const {
        return ran_if([&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }
    template <class Pred>
    bool ran_if(Pred pred) const {
        for (const auto& c : calls)
            if (pred(c)) return true;
        for (const auto& b : batches)
            for (const auto& c : b)
                if (pred(c)) return true;
        return false;
    }

  private:
    struct Rule {
        bool success = true;
        std::string out;
        std::string err;
        int code = 0;
        bool spawn_fails = false;
        int remaining = -1;  // -1: unlimited
    };

    // As ip -force -batch answers: each line by the rules for the command it stands for; a
    // failing line's error text, then "Command failed -:N"; status 1 when any line failed.
    Result<std::string, CommandFailure> batch(const Command& c) {
        if (const Rule* r = best_rule("ip -force -batch -"); r && r->spawn_fails) {
            CommandFailure f;
            f.program = c.program;
            f.args = "-force -batch -";
            f.spawn_error = "No such file or directory";
            return unexpected(std::move(f));
        }
        std::vector<std::string> lines;
        std::string err;
        size_t pos = 0, n = 0;
        const std::string& in = *c.input;
        while (pos < in.size()) {
            size_t end = in.find('\n', pos);
            if (end == std::string::npos) end = in.size();
            const std::string cmd = "ip " + in.substr(pos, end - pos);
            pos = end + 1;
            ++n;
            lines.push_back(cmd);
            Rule* r = best_rule(cmd);
            if (!r) continue;
            if (r->remaining > 0) --r->remaining;
            if (r->success) continue;
            err += r->err + "\nCommand failed -:" + std::to_string(n) + "\n";
        }
        batches.push_back(lines);
        if (err.empty()) return std::string();
        CommandFailure f;
        f.program = c.program;
        f.args = "-force -batch -";
        f.stderr_text = err.substr(0, err.size() - 1);
        f.status = "exit status 1";
        return unexpected(std::move(f));
    }

    Rule* best_rule(const std::string& line) {
        Rule* best = nullptr;
        size_t best_len = 0;
        for (auto& [prefix, rule] : rules_) {
            if (line.compare(0, prefix.size(), prefix) == 0 && rule.remaining != 0 &&
                (!best || prefix.size() > best_len)) {
                best = &rule;
                best_len = prefix.size();
            }
        }
        return best;
    }

    Result<std::string, CommandFailure> answer(const Command& c, const std::string& line) {
        const std::string* best = nullptr;
        for (auto& [prefix, rule] : rules_) {
            if (line.compare(0, prefix.size(), prefix) == 0 && rule.remaining != 0 &&
                (!best || prefix.size() > best->size())) {
                best = &prefix;
            }
        }
        if (!best) return std::string();
        Rule& r = rules_[*best];
        if (r.remaining > 0) --r.remaining;
        if (r.success) return r.out;
        CommandFailure f;
        f.program = c.program;
        for (size_t i = 0; i < c.args.size(); ++i) f.args += (i ? " " : "") + c.args[i];
        if (r.spawn_fails) {
            f.spawn_error = "No such file or directory";
        } else {
            f.stdout_text = r.out;
            f.stderr_text = r.err;
            f.status = "exit status " + std::to_string(r.code);
        }
        return unexpected(std::move(f));
    }

    std::mutex mu_;
    std::map<std::string, Rule> rules_;
};

// Collects the technical log for the duration of a test.
class TechLogCapture {
  public:
    TechLogCapture() {
        lines().clear();
        ::pelbux::set_tech_log_hook(std::make_shared<const TechLogCallback>([](std::string t) {
            static std::mutex mu;
            std::lock_guard lk(mu);
            lines().push_back(std::move(t));
        }));
    }
    ~TechLogCapture() { ::pelbux::set_tech_log_hook(nullptr); }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
};

}  // namespace pelbux::session::testing
