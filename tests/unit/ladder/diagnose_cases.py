"""Table cases of the diagnosis core and the diagnostics report, run through pelbux-diagnose.

A case file holds {"cases": [{"name", "steps"}]}. A step is one of:
  [T, EVENT]                         feed EVENT at T (omitted event fields take defaults)
  [T, "assess", LINE, {EXTRA}]       assess at T; LINE is the supervisor's four values joined
                                     by " | "; EXTRA (optional) checks further answer fields
  [T, "refresh", {EXPECTED}]         refresh at T, the answer must equal EXPECTED
  ["core", {FIELDS}]                 the core's fields named in FIELDS must have these values
  ["diag", {FIELDS}]                 get_diagnostics answers a report with these top fields
  ["err", INPUT]                     INPUT (a line of text or an object) answers {"error": TEXT}
  ["raw", INPUT, OUTPUT]             a raw tool line and its exact compact answer (a text
                                     OUTPUT is compared byte for byte)
"""
import json
import subprocess
import sys

DEFAULTS = {
    "ProbeOutcome": {"code": 0, "value": 0, "ms": 0, "kind": 0},
    "RungProbe": {"verdict": 0, "ms": 100, "listed": True, "relay_group": 0, "rung": 0},
    "PulseCounters": {"attempts": 0, "timeouts": 0, "resets": 0, "transport_errors": 0,
                      "resolve_failures": 0, "dials": 0, "stalls": 0},
    "RealCertSeen": {"rung": 0},
    "VolumeProbe": {"received": 0, "ms": 1000, "ok": True},
    "TrafficDelta": {"rx": 0, "tx": 0, "interval_ms": 30000},
    "NetworkHint": {"rung_order": [], "expected": None},
    "SwitchDone": {"rung": 0},
    "UplinkChanged": {"code": 0},
    "Resumed": {"gap_ms": 0},
}


def dumps(v):
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def expand(step):
    """The tool line of a step and the check of its answer."""
    if step[0] == "raw":
        return step[1], ("raw", step[2])
    if step[0] == "core":
        return {"op": "core"}, ("fields", step[1])
    if step[0] == "err":
        return step[1], ("err",)
    if step[0] == "diag":
        return {"op": "command", "cmd": "get_diagnostics", "args": {}}, ("diag", step[1])
    t, what = step[0], step[1]
    if isinstance(what, dict):
        event = dict(DEFAULTS[what["type"]])
        event.update(what)
        return {"op": "feed", "now_ms": t, "event": event}, ("raw", {"ok": True})
    if what == "assess":
        return {"op": "assess", "now_ms": t}, ("assess", step[2], step[3] if len(step) > 3 else {})
    if what == "refresh":
        return {"op": "refresh", "now_ms": t}, ("raw", step[2])
    if what == "snapshot":
        return {"op": "snapshot", "now_ms": t}, ("raw", {"ok": True})
    raise ValueError(f"unknown step {step}")


def check(step, check, got, raw):
    kind = check[0]
    if kind == "raw":
        want = check[1]
        if isinstance(want, str):
            return raw == want, want
        return got == want, dumps(want)
    if kind == "err":
        return list(got) == ["error"] and isinstance(got["error"], str), '{"error":TEXT}'
    if kind == "diag":
        value = got.get("value") if got.get("ok") is True else None
        if not isinstance(value, dict):
            return False, dumps(check[1])
        return all(value.get(k) == v for k, v in check[1].items()), dumps(check[1])
    if kind == "fields":
        diff = {k: got.get(k, "<absent>") for k, v in check[1].items() if got.get(k) != v}
        return not diff, dumps(check[1])
    line, extra = check[1], check[2]
    ok = got.get("line") == line and all(got.get(k) == v for k, v in extra.items())
    return ok, dumps({"line": line, **extra})


def run_case(tool, case):
    pairs = [expand(s) for s in case["steps"]]
    text = "".join((p[0] if isinstance(p[0], str) else dumps(p[0])) + "\n" for p in pairs)
    proc = subprocess.run([tool], input=text.encode(), capture_output=True, timeout=60)
    out = proc.stdout.decode("utf-8").splitlines()
    failures = []
    if proc.returncode != 0 or len(out) != len(pairs):
        failures.append(f"exit {proc.returncode}, {len(out)} lines for {len(pairs)} steps\n"
                        f"{proc.stderr.decode()}")
        return failures
    for step, (line, chk), raw in zip(case["steps"], pairs, out):
        got = json.loads(raw)
        assert raw == dumps(got), f"not compact: {raw}"
        ok, want = check(step, chk, got, raw)
        if not ok:
            failures.append(f"step {dumps(step)}\n   want {want}\n   got  {raw}")
    return failures


def main():
    tool, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    bad = 0
    for case in cases:
        failures = run_case(tool, case)
        if failures:
            bad += 1
            print(f"FAIL {case['name']}")
            for f in failures:
                print("  " + f)
        else:
            print(f"ok   {case['name']}")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
