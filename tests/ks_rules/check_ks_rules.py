"""pelbux-ks-rules over the table in cases.json.

usage: check_ks_rules.py --tool PATH --service DOTTED build|refresh|plan|refused
"""
import argparse
import ipaddress
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
NAMES = [("PELBUX-KS Block Out v4", "out"), ("PELBUX-KS Block In v4", "in"),
         ("PELBUX-KS Block Out v6", "out"), ("PELBUX-KS Block In v6", "in")]
ALWAYS = ["77.88.8.8", "77.88.8.1", "8.8.8.8", "1.1.1.1", "8.8.4.4"]


class Tool:
    def __init__(self, path):
        self.path = path

    def raw(self, args, stdin):
        p = subprocess.run([self.path, *args], input=stdin.encode(), capture_output=True, timeout=30)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def __call__(self, sub, request):
        rc, out, err = self.raw([sub], json.dumps(request))
        assert rc == 0, f"{sub} {request}: rc {rc}, stderr {err}"
        assert out.endswith("\n") and out.count("\n") == 1, repr(out)
        value = json.loads(out)
        # One compact value, keys in the order the tool gives them (checked against a re-dump).
        assert out[:-1] == json.dumps(value, separators=(",", ":"), ensure_ascii=False), out
        return value


def rules(v4):
    remotes = [v4, v4, "2000::/3", "2000::/3"]
    return [{"remote": r, "name": n, "direction": d} for r, (n, d) in zip(remotes, NAMES)]


def blocked(v4_text, address):
    a = int(ipaddress.IPv4Address(address))
    for part in v4_text.split(","):
        lo, _, hi = part.partition("-")
        if int(ipaddress.IPv4Address(lo)) <= a <= int(ipaddress.IPv4Address(hi or lo)):
            return True
    return False


def check_build(tool, cases, _service):
    for c in cases["build"]:
        want = cases["base"]
        for gap, text in c["replace"].items():
            assert gap in want.split(","), (c["why"], gap)
            want = want.replace(gap, text)
        got = tool("build", {"addresses": c["addresses"]})
        assert got == rules(want), f"{c['why']}:\n got  {got[0]['remote']}\n want {want}"
        # Key order of each rule is part of the protocol.
        assert all(list(r) == ["remote", "name", "direction"] for r in got)


def expect_apply(tool, got, allowed, service, what):
    assert isinstance(got, dict) and list(got) == ["apply"], (what, got)
    exempt = allowed + [a for a in ALWAYS + [service] if a not in allowed]
    assert got["apply"] == tool("build", {"addresses": exempt}), what
    v4 = got["apply"][0]["remote"]
    for a in allowed + ALWAYS + [service]:
        assert not blocked(v4, a), (what, a, v4)


def check_refresh(tool, _cases, service):
    for plan in ("keep", "remove"):
        assert tool("refresh", {"plan": plan, "allowed": ["203.0.113.5"]}) == plan
    stale = [{"remote": "x", "name": "y", "direction": "z"}]
    for incoming, allowed in ((stale, []), ([], ["203.0.113.5", "8.8.8.8"]),
                              (rules("1.0.0.0-255.255.255.255"), ["198.51.100.1"])):
        got = tool("refresh", {"plan": {"apply": incoming}, "allowed": allowed})
        expect_apply(tool, got, allowed, service, f"refresh {incoming} {allowed}")


def check_plan(tool, cases, service):
    allowed = ["203.0.113.5"]
    for c in cases["plan"]:
        # tunnel_up only counts for set_mode: the other events must give the same for both.
        ups = [c["tunnel_up"]] if "tunnel_up" in c else [False, True]
        for up in ups:
            what = f"{c['event']} {c['mode']} tunnel_up={up}"
            got = tool("plan", {"event": c["event"], "mode": c["mode"], "tunnel_up": up, "allowed": allowed})
            if c["want"] == "apply":
                expect_apply(tool, got, allowed, service, what)
            else:
                assert got == c["want"], (what, got)


def check_refused(tool, cases, _service):
    for c in cases["refused"]:
        rc, out, err = tool.raw(c["args"], c["stdin"])
        assert rc == 2 and out == "" and err.strip(), (c, rc, out, err)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("group", choices=["build", "refresh", "plan", "refused"])
    a = ap.parse_args()
    with open(os.path.join(HERE, "cases.json"), encoding="utf-8") as f:
        cases = json.load(f)
    globals()["check_" + a.group](Tool(a.tool), cases, a.service)
    print("ok", a.group)


if __name__ == "__main__":
    sys.exit(main())
