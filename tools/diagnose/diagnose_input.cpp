/*
 * Turns parsed JSON into typed core events, probe verdicts and server labels, or into one error
 * text. The readers look a key up through `field`, then check the JSON kind and the range before
 * converting, so a wrong type comes back as an error value rather than a library exception.
 * `read_event` picks the event by its `type` text and fills it mostly through a `Fields` object,
 * which keeps the first error and turns later reads into no-ops. `done` then hands over either the
 * finished event or that error. Event keys that nothing asks for are ignored.
 */
#include "diagnose_input.hpp"

#include <limits>

#include "commands/desktop_tun/config/core_vocabulary.hpp"

namespace pelbux::diagnose {
namespace {

constexpr uint64_t kU8 = std::numeric_limits<uint8_t>::max();
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

std::string missing(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

// The JSON parser stores a non-negative integer as unsigned, which is why an integer that is not
// unsigned can be reported as negative. 5.0 fails the first test because it is a float, and so
// does an integer too large for 64 bits. The limit is inclusive: with max 255, 255 passes and 256
// is out of range.
Read<uint64_t> as_uint(const json& v, std::string_view what, uint64_t max) {
    if (!v.is_number_integer()) return unexpected("`" + std::string(what) + "` is not an integer");
    if (!v.is_number_unsigned()) return unexpected("`" + std::string(what) + "` is negative");
    const auto n = v.get<uint64_t>();
    if (n > max) return unexpected("`" + std::string(what) + "` is out of range");
    return n;
}

// Reads the listed fields into the event, in declaration order.
struct Fields {
    // Borrowed, so the event object must outlive this reader.
    const json& obj;
    // Holds the first failure. Once it is set, later reads leave their targets alone, so the text
    // reported belongs to the earliest bad field.
    std::optional<std::string> error;

    template <class T>
    void num(std::string_view key, T& out, uint64_t max) {
        if (error) return;
        auto v = read_uint(obj, key, max);
        if (!v) {
            error = v.error();
            return;
        }
        // `max` must fit T, since the range check in read_uint is all that keeps this cast from
        // dropping high bits.
        out = static_cast<T>(*v);
    }
    // A field that may be left out (it keeps its default then).
    template <class T>
    void opt_num(std::string_view key, T& out, uint64_t max) {
        // Only absence is forgiven. A key that is present, even with null, goes through the strict
        // read and can fail.
        if (!error && field(obj, key)) num(key, out, max);
    }
    void opt_text(std::string_view key, std::string& out) {
        if (error) return;
        const json* v = field(obj, key);
        if (!v) return;
        if (!v->is_string()) {
            error = "`" + std::string(key) + "` is not a text";
            return;
        }
        out = v->get<std::string>();
    }
    void opt_flag(std::string_view key, bool& out) {
        if (!error && field(obj, key)) flag(key, out);
    }
    void flag(std::string_view key, bool& out) {
        if (error) return;
        auto v = read_bool(obj, key);
        if (!v) {
            error = v.error();
            return;
        }
        out = *v;
    }
};

// Ends a field-by-field read. A failed field can leave the event partly filled, and this check
// keeps such an event from reaching the caller.
template <class E>
Read<ladder::CoreEvent> done(Fields& f, E e) {
    if (f.error) return unexpected(*f.error);
    return ladder::CoreEvent(std::move(e));
}

}  // namespace

// The result points into `obj` and is valid only while that object lives unchanged. Null means
// that the key is absent or that `obj` is not an object, so callers may pass any JSON value. A key
// that holds JSON null still gives a non-null pointer.
const json* field(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

Read<uint64_t> read_uint(const json& obj, std::string_view key, uint64_t max) {
    const json* v = field(obj, key);
    if (!v) return unexpected(missing(key));
    return as_uint(*v, key, max);
}

Read<bool> read_bool(const json& obj, std::string_view key) {
    const json* v = field(obj, key);
    if (!v) return unexpected(missing(key));
    if (!v->is_boolean()) return unexpected("`" + std::string(key) + "` is not a boolean");
    return v->get<bool>();
}

Read<ladder::ProbeVerdict> read_verdict(const json& v) {
    if (v.is_string()) {
        auto code = ladder::verdict_code_named(v.get<std::string>());
        // Success must carry its time, so the bare text "Ok" is refused here and {"Ok":{"ms":40}}
        // is the accepted form, giving ok(40).
        if (!code || *code == ladder::VerdictCode::Ok) return unexpected("unknown verdict");
        return ladder::ProbeVerdict::of(*code);
    }
    const json* ok = field(v, "Ok");
    // The size test refuses an object that has further keys beside `Ok`.
    if (!ok || v.size() != 1) return unexpected("unknown verdict");
    auto ms = read_uint(*ok, "ms", kU64);
    if (!ms) return unexpected(ms.error());
    return ladder::ProbeVerdict::ok(*ms);
}

Read<config::ServerLabel> read_label(const json& v) {
    const json* en = field(v, "en");
    const json* ru = field(v, "ru");
    if (!en || !ru || !en->is_string() || !ru->is_string())
        return unexpected("a label needs the texts `en` and `ru`");
    // The Russian text goes first. Both members are strings, so swapping the two would still
    // compile.
    return config::ServerLabel{ru->get<std::string>(), en->get<std::string>()};
}

Read<ladder::CoreEvent> read_event(const json& e) {
    if (!e.is_object()) return unexpected("`event` is not an object");
    const json* type = field(e, "type");
    if (!type) return unexpected(missing("type"));
    if (!type->is_string()) return unexpected("`type` is not a string");
    const std::string t = type->get<std::string>();
    Fields f{e, std::nullopt};
    if (t == "ProbeOutcome") {
        ladder::ProbeOutcome x;
        f.num("code", x.code, kU32);
        f.num("value", x.value, kU32);
        f.num("ms", x.ms, kU32);
        f.num("kind", x.kind, kU8);
        return done(f, x);
    }
    if (t == "RungProbe") {
        ladder::RungProbe x;
        f.num("verdict", x.verdict, kU32);
        f.num("ms", x.ms, kU32);
        f.flag("listed", x.listed);
        f.num("relay_group", x.relay_group, kU8);
        f.num("rung", x.rung, kU8);
        f.opt_text("endpoint", x.endpoint);
        return done(f, x);
    }
    if (t == "PulseCounters") {
        ladder::PulseCounters x;
        f.num("attempts", x.attempts, kU32);
        f.num("timeouts", x.timeouts, kU32);
        f.num("resets", x.resets, kU32);
        f.num("transport_errors", x.transport_errors, kU32);
        f.num("resolve_failures", x.resolve_failures, kU32);
        f.num("dials", x.dials, kU32);
        f.num("stalls", x.stalls, kU32);
        f.opt_num("refusals", x.refusals, kU32);
        f.opt_num("failures", x.failures, kU32);
        // `x.rx` is assigned only when the key is present, which keeps a missing counter apart
        // from a counted zero. If the value is bad, the local stays 0, but `done` then returns the
        // error instead of the event.
        if (field(e, "rx")) {
            uint64_t rx = 0;
            f.num("rx", rx, kU64);
            x.rx = rx;
        }
        return done(f, x);
    }
    if (t == "RealCertSeen") {
        ladder::RealCertSeen x;
        f.num("rung", x.rung, kU8);
        return done(f, x);
    }
    if (t == "VolumeProbe") {
        ladder::VolumeProbe x;
        f.num("received", x.received, kU32);
        f.num("ms", x.ms, kU32);
        f.flag("ok", x.ok);
        f.opt_flag("answered", x.answered);
        f.opt_flag("stalled", x.stalled);
        f.opt_num("openings", x.openings, kU32);
        f.opt_num("slow_openings", x.slow_openings, kU32);
        return done(f, x);
    }
    if (t == "TrafficDelta") {
        ladder::TrafficDelta x;
        f.num("rx", x.rx, kU64);
        f.num("tx", x.tx, kU64);
        f.num("interval_ms", x.interval_ms, kU32);
        return done(f, x);
    }
    if (t == "NetworkHint") {
        ladder::NetworkHint x;
        // These two fields are not plain numbers, so this branch checks them itself and returns at
        // the first error without using `f`.
        const json* order = field(e, "rung_order");
        if (!order) return unexpected(missing("rung_order"));
        if (!order->is_array()) return unexpected("`rung_order` is not an array");
        // Order and duplicates are kept: [3,1,3] gives 3, 1, 3. An empty array is accepted and
        // gives an empty order.
        for (const json& r : *order) {
            auto n = as_uint(r, "rung_order", kU8);
            if (!n) return unexpected(n.error());
            x.rung_order.push_back(static_cast<uint8_t>(*n));
        }
        const json* expected = field(e, "expected");
        if (!expected) return unexpected(missing("expected"));
        // The key is required but may be null, which leaves `expected` at its default. A name that
        // the parser does not know is an error, not a missing expectation.
        if (!expected->is_null()) {
            if (!expected->is_string()) return unexpected("`expected` is not a diagnosis name");
            x.expected = ladder::parse_core_diagnosis(expected->get<std::string>());
            if (!x.expected) return unexpected("`expected` is not a diagnosis name");
        }
        return ladder::CoreEvent(std::move(x));
    }
    if (t == "SwitchDone") {
        ladder::SwitchDone x;
        f.num("rung", x.rung, kU8);
        return done(f, x);
    }
    if (t == "UplinkChanged") {
        ladder::UplinkChanged x;
        f.num("code", x.code, kU8);
        return done(f, x);
    }
    if (t == "Resumed") {
        ladder::Resumed x;
        f.num("gap_ms", x.gap_ms, kU64);
        return done(f, x);
    }
    return unexpected("unknown event type `" + t + "`");
}

}  // namespace pelbux::diagnose
