"""A small W3C WebDriver client for WebKit's WebKitWebDriver driving the product's window.

The product of a test build, started by the driver with `--automation`, hands its one web view
to the session; the session's commands then act on the real page: find by CSS, click (real
input events through the view), run a script, take a screenshot of the view.
"""
import base64
import time

from world import http, wait_until


class WebDriverError(AssertionError):
    pass


class Session:
    def __init__(self, port, binary, args, timeout=60):
        self.base = "http://127.0.0.1:%d" % port
        wait_until(lambda: http("GET", self.base + "/status", timeout=2)[0] == 200,
                   "WebKitWebDriver answers", timeout)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        status, body = http("POST", self.base + "/session", caps, timeout=timeout)
        if status != 200:
            raise WebDriverError("no session: %s %r" % (status, body))
        self.id = body["value"]["sessionId"]

    def _call(self, method, path, body=None, timeout=30):
        status, answer = http(method, "%s/session/%s%s" % (self.base, self.id, path), body, timeout)
        if status != 200:
            raise WebDriverError("%s %s: %s %r" % (method, path, status, answer))
        return answer["value"]

    def script(self, source, *args):
        return self._call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def text(self, testid):
        """The hook's text with white space collapsed, or None while it is not on the page."""
        return self.script(
            "const e = document.querySelector('[data-testid=\"' + arguments[0] + '\"]');"
            "return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;", testid)

    def count(self, testid):
        return self.script("return document.querySelectorAll('[data-testid=\"' + arguments[0] + '\"]').length;",
                           testid)

    def click(self, testid):
        el = self._call("POST", "/element", {"using": "css selector", "value": '[data-testid="%s"]' % testid})
        ref = next(iter(el.values()))
        self._call("POST", "/element/%s/click" % ref, {})

    def screenshot(self, path):
        data = self._call("GET", "/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def window_rect(self):
        return self._call("GET", "/window/rect")

    def wait_text(self, testid, want, timeout):
        return wait_until(lambda: self.text(testid) == want, "%s reads %r" % (testid, want), timeout)

    def close(self):
        try:
            http("DELETE", "%s/session/%s" % (self.base, self.id), timeout=15)
        except OSError:
            pass
        time.sleep(0.2)
