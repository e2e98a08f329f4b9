// A command call from the page and its one-shot resolver.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"

namespace pelbux::shell {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// One answer: success with a value (key order kept as the command gave it), or failure with one
// plain text that the page receives unchanged. A failure may carry its kind beside the text: the
// name of its `DesktopError` kind, or of a command's own refusal (the page words it in its own
// language from the kind; the text stays the backend's).
//
// A command whose value is large and kept ready as JSON text (the log list) answers that text
// instead (success_text): value then stays null, and whoever hands the answer on takes
// value_text(), so megabytes are neither built into a value nor written out again per call.
struct Answer {
    bool ok = true;
    ojson value;
    std::string error;
    std::optional<std::string> json_text;  // the value's compact JSON text, when the command made it
    std::optional<std::string> kind;       // a failure's kind, when it has one

    static Answer success(ojson v) { return {true, std::move(v), {}, std::nullopt, std::nullopt}; }
    static Answer success_text(std::string compact_json) {
        return {true, nullptr, {}, std::move(compact_json), std::nullopt};
    }
    static Answer failure(std::string text) {
        return {false, nullptr, std::move(text), std::nullopt, std::nullopt};
    }
    static Answer failure(std::string text, std::string kind) {
        return {false, nullptr, std::move(text), std::nullopt, std::move(kind)};
    }

    // The value as compact JSON text, the way the page receives it.
    std::string value_text() const { return json_text ? *json_text : json_read::dump_compact(value); }
};

// Delivers exactly one answer, from any thread. Later answers are dropped. If every copy is
// destroyed without an answer, the call is failed so the page's promise never hangs.
class Resolver {
public:
    using Sink = std::function<void(Answer)>;
    explicit Resolver(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

    void resolve(ojson value) const { deliver(Answer::success(std::move(value))); }
    void reject(std::string text) const { deliver(Answer::failure(std::move(text))); }
    void deliver(Answer a) const {
        if (state_ && !state_->done.exchange(true)) {
            Sink sink = std::move(state_->sink);
            state_->sink = nullptr;
            if (sink) sink(std::move(a));
        }
    }
    bool answered() const { return !state_ || state_->done.load(); }

private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        ~State() {
            if (!done.exchange(true) && sink) sink(Answer::failure("the command ended without an answer"));
        }
        std::atomic<bool> done{false};
        Sink sink;
    };
    std::shared_ptr<State> state_;
};

struct CommandCall {
    std::string name;
    json args;  // what the page sent; not necessarily an object
    Resolver resolver;
};

}  // namespace pelbux::shell
