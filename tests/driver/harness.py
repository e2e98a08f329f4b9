"""Runs pelbux-driver as a black box: JSON lines in, JSON lines out."""
import json
import os
import subprocess
import tempfile

MARKERS = ("not found", "not allowed", "unknown command", "unimplemented", "no such command",
           "is not defined")


class Run:
    def __init__(self, rc, lines, stderr):
        self.rc = rc
        self.lines = lines
        self.stderr = stderr

    def answer(self, call_id):
        found = [l for l in self.lines if l.get("id") == call_id and "ok" in l]
        assert len(found) == 1, f"expected one answer for id {call_id}, got {found}\n{self.dump()}"
        return found[0]

    def value(self, call_id):
        a = self.answer(call_id)
        assert a["ok"] is True, f"id {call_id} failed: {a}\n{self.dump()}"
        return a["value"]

    def error(self, call_id):
        a = self.answer(call_id)
        assert a["ok"] is False, f"id {call_id} succeeded: {a}\n{self.dump()}"
        return a["error"]

    # The failure's kind, None when its line has none.
    def kind(self, call_id):
        self.error(call_id)
        return self.answer(call_id).get("kind")

    def index(self, line):
        assert line in self.lines, f"missing {line}\n{self.dump()}"
        return self.lines.index(line)

    def having(self, key):
        return [l for l in self.lines if key in l]

    def dump(self):
        return "\n".join(json.dumps(l, ensure_ascii=False) for l in self.lines) + \
            "\n--- stderr ---\n" + self.stderr


class Driver:
    def __init__(self, path):
        self.path = path

    def run(self, inputs, *flags, timeout=60):
        # The real engine cleans up routes at start: these tests never let it touch the host.
        if "--fake-engine" not in flags:
            flags = ("--fake-engine", "ok") + flags
        text = "".join((i if isinstance(i, str) else json.dumps(i, ensure_ascii=False)) + "\n"
                       for i in inputs)
        p = subprocess.run([self.path, *flags], input=text.encode(), capture_output=True,
                           timeout=timeout)
        lines = []
        for raw in p.stdout.decode("utf-8").splitlines():
            obj = json.loads(raw)  # nothing but JSON objects may reach stdout
            assert isinstance(obj, dict), raw
            assert raw == json.dumps(obj, ensure_ascii=False, separators=(",", ":")), \
                f"not compact: {raw}"
            lines.append(obj)
        return Run(p.returncode, lines, p.stderr.decode("utf-8", "replace"))


def call(call_id, cmd, args=None, **extra):
    line = {"id": call_id, "cmd": cmd}
    if args is not None:
        line["args"] = args
    line.update(extra)
    return line


def connect_args(host="203.0.113.7", name="Amsterdam", port=443, **more):
    args = {"serverHost": host, "serverName": name, "serverDomain": "example.test",
            "xrayPort": port, "vlessUuid": "00000000-0000-4000-8000-000000000000"}
    args.update(more)
    return args


def tmpdir():
    return tempfile.mkdtemp(prefix="pelbux-driver-")


class Cases:
    """A named table of test cases; `main()` runs the one named on the command line, or all.

        cases = Cases()
        @cases
        def one(d): ...
        if __name__ == "__main__": cases.main()    # usage: FILE DRIVER CASE|all
    """

    def __init__(self):
        self.table = {}

    def __call__(self, fn):
        self.table[fn.__name__] = fn
        return fn

    def main(self, argv=None):
        import sys
        argv = sys.argv if argv is None else argv
        driver = Driver(argv[1])
        names = list(self.table) if argv[2] == "all" else [argv[2]]
        for name in names:
            self.table[name](driver)
            print(f"ok {name}")
