#!/usr/bin/env python3
"""Runs pelbux-core-lines over the cases of cases.json.

counts: each case's document must give exactly the listed samples; a sample lists only the
counts that are not 0, every other count must be 0.
refused: each document must exit 2 with a message on stderr and nothing on stdout.
"""
import argparse
import datetime
import json
import os
import subprocess
import re
import sys

KEYS = ["t", "attempts", "timeouts", "resets", "transport_errors", "bind_failures", "resolve_failures",
        "x509_mismatches", "x509_node_mismatches", "video_requests", "real_certificates", "request_failures", "dials",
        "stalls", "refusals"]


STAMP = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d+) ")


def stamped_lines(texts):
    out, first, t = [], None, 1000
    for text in texts:
        m = STAMP.match(text)
        if m:
            at = datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S.%f")
            first = first or at
            t = max(t, 1000 + int((at - first).total_seconds() * 1000))
        out.append({"t": t, "text": text})
    return out


def run(tool, doc):
    text = doc if isinstance(doc, str) else json.dumps(doc)
    return subprocess.run([tool], input=text.encode(), capture_output=True, timeout=30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("group", choices=["counts", "refused"])
    a = ap.parse_args()
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "cases.json"), encoding="utf-8") as f:
        cases = json.load(f)[a.group]
    failed = 0
    for case in cases:
        name = case["name"]
        doc = case["doc"]
        if "lines_file" in case:
            # Lines the real core printed, kept with its version: one a millisecond from t=1000.
            # With "timing": "stamps" a line comes at its own time stamp instead (ms after the first
            # stamp, from t=1000; a line without a stamp, or a stamp behind the one before, comes
            # with the line before): the core's own pace of retries and outcomes.
            with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), case["lines_file"]),
                      encoding="utf-8") as f:
                texts = f.read().splitlines()
            if case.get("timing") == "stamps":
                doc = dict(doc, lines=stamped_lines(texts))
            else:
                doc = dict(doc, lines=[{"t": 1000 + i, "text": l} for i, l in enumerate(texts)])
        r = run(a.tool, doc)
        if a.group == "refused":
            ok = r.returncode == 2 and r.stdout == b"" and r.stderr.strip() != b""
            why = "exit %d, stdout %r, stderr %r" % (r.returncode, r.stdout, r.stderr)
        else:
            lines = r.stdout.decode().splitlines()
            got = [json.loads(l) for l in lines]
            want = [dict({k: 0 for k in KEYS}, **w) for w in case["samples"]]
            ok = (r.returncode == 0 and got == want and all(list(g.keys()) == KEYS for g in got)
                  and all(l == json.dumps(g, separators=(",", ":")) for l, g in zip(lines, got)))
            why = "exit %d\n got  %s\n want %s\n stderr %s" % (r.returncode, got, want, r.stderr.decode())
        print("%s: %s" % ("ok" if ok else "FAIL", name))
        if not ok:
            print("   " + why)
            failed += 1
    print("%d passed, %d failed" % (len(cases) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
