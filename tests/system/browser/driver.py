#!/usr/bin/python3
"""Drives headless Chromium against the daemon's proxy ports, inside the
private network namespace that browser_test.sh made.

  driver.py            through dornd: https://localhost/ (HTTP/2) and
                       http://localhost:3000/ (HTTP/1.1)
  driver.py --direct   straight to the back-end (ports 33333 and 33332),
                       which checks the harness itself

The page runs its checks in the browser (app/app.js); this script reads the
results over the DevTools protocol, adds what the browser's network log
says about each response, keeps a screenshot per page and prints one line
per check. Exit status 0 when every check passed, 1 otherwise.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"

failures = []


def report(name, ok, detail=""):
    print("%-5s %s%s" % ("ok" if ok else "FAIL", name, ": " + detail if detail else ""), flush=True)
    if not ok:
        failures.append(name)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw).stdout


def make_keystore(run_dir):
    keystore = os.path.join(run_dir, "keystore")
    os.makedirs(keystore)
    crt, key = os.path.join(keystore, "server.crt"), os.path.join(keystore, "server.key")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
         "-keyout", key, "-out", crt])
    pub = run(["openssl", "x509", "-in", crt, "-noout", "-pubkey"])
    spki = run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub)
    return crt, key, base64.b64encode(hashlib.sha256(spki).digest()).decode()


def wait_port(port, seconds, proc=None, tls=False):
    # A TLS port is probed with a whole handshake, so that the probe leaves
    # no handshake error in the daemon's log.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
                if tls:
                    context.wrap_socket(sock).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop(proc):
    if proc is not None and proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


class DevTools:
    """Just enough of a WebSocket client (RFC 6455) for the DevTools protocol."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (path, port, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("DevTools closed during the handshake")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("DevTools refused the WebSocket: %r" % head[:200])
        self.next_id = 0
        self.events = []

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("DevTools connection closed")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def _recv_message(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            message += self._read(n)
            if b0 & 0x80 and (b0 & 0x0F) != 9:
                return json.loads(message)

    def call(self, method, **params):
        self.next_id += 1
        payload = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        n = len(payload)
        head = struct.pack("!BB", 0x81, 0x80 | n) if n < 126 else struct.pack("!BBH", 0x81, 0x80 | 126, n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i & 3] for i, b in enumerate(payload)))
        while True:
            msg = self._recv_message()
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)


def chromium_command(user_data_dir, spki):
    cmd = [shutil.which("chromium") or "chromium",
           "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-quic",
           "--user-data-dir=" + user_data_dir,
           "--ignore-certificate-errors-spki-list=" + spki,
           "--no-proxy-server", "--no-default-browser-check", "--disable-extensions",
           "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
           "--password-store=basic", "--window-size=1100,900",
           "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")
    return cmd + ["about:blank"]


def load(devtools, url):
    """Navigates the tab to url and waits for the page's results; returns
    them with the network log of this load, or raises with the reason."""
    devtools.events = []
    nav = devtools.call("Page.navigate", url=url)
    if nav.get("errorText"):
        raise RuntimeError("navigation failed: " + nav["errorText"])
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        value = devtools.call("Runtime.evaluate", returnByValue=True,
                              expression="window.__results ? JSON.stringify(window.__results) : ''")
        text = value.get("result", {}).get("value") or ""
        if text:
            return json.loads(text), devtools.events
        time.sleep(0.25)
    raise RuntimeError("the page reported no results within 60 s (is app.js served?)")


def browse(url, spki, work, shot_path, log, loads):
    """Loads url `loads` times in one fresh headless Chromium, the later
    loads over the connections the first one left open. Yields
    (results, events) per load; a screenshot follows the first."""
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    browser = subprocess.Popen(chromium_command(profile, spki), stdout=log, stderr=log,
                               start_new_session=True)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) or len(open(port_file).read().split()) < 2:
            if browser.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("chromium did not open its DevTools port (see browser-chromium.log)")
            time.sleep(0.1)
        port = int(open(port_file).read().split()[0])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/json/list")
        pages = [t for t in json.loads(conn.getresponse().read()) if t["type"] == "page"]
        ws_path = "/" + pages[0]["webSocketDebuggerUrl"].split("/", 3)[3]
        devtools = DevTools(port, ws_path)
        devtools.call("Network.enable")
        devtools.call("Page.enable")
        for n in range(loads):
            try:
                outcome = load(devtools, url)
            finally:
                if n == 0:
                    shot = devtools.call("Page.captureScreenshot", format="png")
                    with open(shot_path, "wb") as f:
                        f.write(base64.b64decode(shot["data"]))
            yield outcome
    finally:
        stop(browser)


def judge(label, url, proto, results, events):
    for c in results.get("checks", []):
        report("%s: %s" % (label, c["name"]), c["ok"], c["detail"])
    if results.get("fatal"):
        report("%s: page script" % label, False, results["fatal"])
    # The network log names the protocol of every response, the WebSocket's
    # handshake aside (Chromium does not carry WebSockets over this HTTP/2).
    responses = [e["params"]["response"] for e in events if e["method"] == "Network.responseReceived"]
    off = ["%s %s %s" % (r["url"], r.get("protocol"), r["status"]) for r in responses
           if r.get("protocol") != proto or r["status"] not in (200, 204)]
    report("%s: network log, every response %s and 200" % (label, proto), responses and not off,
           "; ".join(off) if off else "%d responses" % len(responses))
    failed = [e["params"].get("errorText", "") + " " + e["params"].get("type", "")
              for e in events if e["method"] == "Network.loadingFailed"
              and not e["params"].get("canceled")]
    report("%s: no failed loads" % label, not failed, "; ".join(failed))
    handshakes = [e for e in events if e["method"] == "Network.webSocketHandshakeResponseReceived"]
    report("%s: websocket handshake 101" % label,
           any(h["params"]["response"]["status"] == 101 for h in handshakes),
           ", ".join(str(h["params"]["response"]["status"]) for h in handshakes) or "no handshake seen")
    info = results.get("raw", {}).get("info")
    if info is not None:
        want_host = url.split("/")[2]
        report("%s: back-end saw the browser's Host" % label, info.get("host") == want_host,
               "%r, expected %r" % (info.get("host"), want_host))
    if info is not None and label.startswith("dornd"):
        xff = info.get("xForwardedFor") or []
        report("%s: back-end saw X-Forwarded-For of the browser" % label,
               len(xff) == 1 and xff[0] in ("127.0.0.1", "::1"), json.dumps(xff))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--direct", action="store_true")
    args = parser.parse_args()

    dornd = os.environ.get("DORND", "")
    build_dir = os.environ.get("DORN_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")
    artifacts = os.path.join(build_dir, "artifacts")
    os.makedirs(artifacts, exist_ok=True)
    if not args.direct and not os.access(dornd, os.X_OK):
        print("browser: DORND does not name a built dornd (%r)" % dornd)
        return 1

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="dorn-browser-")
    procs = []
    try:
        crt, key, spki = make_keystore(work)
        backend_log = open(os.path.join(artifacts, "browser-backend.log"), "w")
        backend = subprocess.Popen([PYTHON, os.path.join(HERE, "backend.py"), "--cert", crt, "--key", key],
                                   stdout=backend_log, stderr=backend_log, start_new_session=True)
        procs.append(backend)
        if not (wait_port(33333, 20, backend) and wait_port(33332, 5, backend)):
            report("back-end started", False, "see artifacts/browser-backend.log")
            return 1

        daemon = None
        if args.direct:
            targets = [("back-end tls", "https://localhost:33333/?proto=http/1.1", "http/1.1", "browser-direct.png"),
                       ("back-end plain", "http://localhost:33332/?proto=http/1.1", "http/1.1", "browser-direct-plain.png")]
        else:
            dornd_log = open(os.path.join(artifacts, "browser-dornd.log"), "w")

            def start_daemon():
                proc = subprocess.Popen([dornd], cwd=work, stdout=dornd_log, stderr=dornd_log,
                                        start_new_session=True)
                procs.append(proc)
                return proc

            daemon = start_daemon()
            up = {p: wait_port(p, 15, daemon, tls=p == 443) for p in (443, 3000)}
            for p, ok in up.items():
                report("dornd listens on %d" % p, ok,
                       "" if ok else "no listener (exit status %s); see artifacts/browser-dornd.log" % daemon.poll())
            targets = []
            if up[443]:
                targets.append(("dornd 443", "https://localhost/?proto=h2", "h2", "browser.png"))
            if up[3000]:
                targets.append(("dornd 3000", "http://localhost:3000/?proto=http/1.1", "http/1.1", "browser-3000.png"))

        chromium_log = open(os.path.join(artifacts, "browser-chromium.log"), "w")
        for label, url, proto, shot in targets:
            print("browser: %s -> %s" % (label, url), flush=True)
            shot_path = os.path.join(artifacts, shot)
            pages = browse(url, spki, work, shot_path, chromium_log, loads=2)
            for n, name in enumerate((label, label + " again")):
                try:
                    results, events = next(pages)
                except Exception as e:  # one page's failure must not hide the next page's results
                    report("%s: page loaded" % name, False, str(e))
                    break
                with open(shot_path[:-4] + ("-again" if n else "") + ".json", "w") as f:
                    json.dump({"results": results, "events": events}, f, indent=1)
                judge(name, url, proto, results, events)
                if n:
                    # The second load comes back over the connection the first left open.
                    doc = [e["params"]["response"] for e in events if e["method"] == "Network.responseReceived"
                           and e["params"].get("type") == "Document"]
                    report("%s: page came over a kept connection" % name,
                           bool(doc) and doc[0].get("connectionReused") is True,
                           "connection reused: %s" % (doc[0].get("connectionReused") if doc else "no document"))
            pages.close()
            if daemon is not None:
                code = daemon.poll()
                report("%s: dornd still running" % label, code is None,
                       "" if code is None else "exited with status %d%s" % (
                           code, " (signal %s)" % signal.Signals(-code).name if code < 0 else ""))
                if code is not None:
                    # A fresh daemon for the next page, so that one crash
                    # does not hide what the other port does.
                    daemon = start_daemon()
                    wait_port(443, 15, daemon, tls=True)
                    wait_port(3000, 5, daemon)
            print("browser: screenshot %s" % shot_path, flush=True)
        if daemon is not None:
            # Everything the browser did is ordinary traffic: the daemon has
            # nothing to log beyond its start-up lines.
            dornd_log.flush()
            with open(dornd_log.name, errors="replace") as f:
                lines = [l.rstrip("\n") for l in f]
            # Each start logs the two build stamps, then these two lines.
            startup = set()
            for i, l in enumerate(lines):
                if l.endswith(" start proxy server"):
                    startup.update((i - 2, i - 1, i))
                elif l.endswith(" start grpc server"):
                    startup.add(i)
            extra = [l for i, l in enumerate(lines) if i not in startup]
            report("dornd logged nothing while serving the browser", not extra, " | ".join(extra[:5]))
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)

    if failures:
        print("browser: %d check(s) failed: %s" % (len(failures), "; ".join(failures)))
        return 1
    print("browser: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
