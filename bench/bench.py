#!/usr/bin/env python3
"""Side-by-side benchmarks of dornd against nginx, HAProxy and a stock gRPC
C++ callback server, all started here with their own configuration.

Runs inside a private network namespace (run.sh enters it with unshare -n),
so the fixed ports of the daemon collide with nothing on the host and every
byte stays on this namespace's loopback. Each party is pinned to its own CPUs;
the same load goes to every target of a row, interleaved A B A B, and the
medians and ratios are written as a Markdown table.
"""

import argparse
import datetime
import os
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLK_TCK = os.sysconf("SC_CLK_TCK")
GRPC_PATH = "/com.mavo.zq.dorn.Device/GetNICList"
# GetNetworkInterface{command: "bench"} behind the 5-byte gRPC message prefix.
GRPC_BODY = b"\x00\x00\x00\x00\x07\x0a\x05bench"

# Ports of the peers; the daemon's own are fixed.
PORTS = {
    "dornd": {"h1": 3000, "h2": 443, "tunnel": 3333, "grpc": 33330},
    "nginx": {"h1": 4000, "h2": 4443, "tunnel": 4333},
    "haproxy": {"h1": 5000, "h2": 5443, "tunnel": 5333},
    "grpc-callback": {"grpc": 43330},
    "direct": {"h1": 33332, "tunnel": 33334},
}
BACKEND_PLAIN, BACKEND_TLS, BACKEND_TUNNEL = 33332, 33333, 33334


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

class Party:
    """A started process, ended by its own id when the run ends."""

    def __init__(self, name, argv, cpus, cwd=None, env=None, logfile=None, stdin=None):
        self.name = name
        out = open(logfile, "wb") if logfile else subprocess.DEVNULL
        self.proc = subprocess.Popen(
            ["taskset", "-c", cpus] + argv, cwd=cwd, env=env, stdin=stdin or subprocess.DEVNULL,
            stdout=out, stderr=subprocess.STDOUT)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def pids(self):
        """The process and its children (nginx workers)."""
        result = [self.pid]
        try:
            with open(f"/proc/{self.pid}/task/{self.pid}/children") as f:
                result += [int(p) for p in f.read().split()]
        except OSError:
            pass
        return result

    def cpu_ticks(self):
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])  # utime + stime
            except OSError:
                pass
        return total

    def rss_kib(self, field="VmRSS:"):
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith(field):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


PARTIES = []


def start(name, argv, cpus, **kw):
    p = Party(name, argv, cpus, **kw)
    PARTIES.append(p)
    return p


def stop_all():
    for p in reversed(PARTIES):
        p.stop()
    PARTIES.clear()


def wait_port(port, timeout=10.0, party=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if party is not None and not party.alive():
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def read_line(stream, timeout):
    """One line from a child's pipe, or "" once `timeout` seconds have passed."""
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline() if ready else ""


def run(argv, cpus, timeout, **kw):
    """Runs a load tool pinned to the load CPUs; returns (rc, stdout)."""
    try:
        r = subprocess.run(["taskset", "-c", cpus] + argv, capture_output=True, text=True,
                           timeout=timeout, **kw)
        return r.returncode, r.stdout + r.stderr
    except subprocess.TimeoutExpired as e:
        return -1, f"timed out after {timeout}s: {e}"


# ---------------------------------------------------------------- set-up

def cpu_plan():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 6:
        pick = lambda i: f"{cpus[i]},{cpus[i + 1]}"
        return {"proxy": pick(0), "backend": pick(2), "load": pick(4)}, None
    joined = ",".join(map(str, cpus))
    note = (f"only {len(cpus)} CPUs available: proxy, back-end and load generator share CPUs {joined}; "
            "ratios still compare like with like, absolute figures are low")
    return {"proxy": joined, "backend": joined, "load": joined}, note


def prepare_namespace():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for key, value in (("net/ipv4/ip_local_port_range", "10000 65000"),
                       ("net/ipv4/tcp_tw_reuse", "1"),
                       ("net/core/somaxconn", "65535")):
        try:
            with open(f"/proc/sys/{key}", "w") as f:
                f.write(value)
        except OSError as e:
            log(f"cannot set {key}: {e}")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 262144
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # no right to raise the hard limit
    log(f"open files limit {resource.getrlimit(resource.RLIMIT_NOFILE)[0]}")


def fd_limit():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_fixtures(tmp):
    run_dir = os.path.join(tmp, "run")
    subprocess.run([os.path.join(ROOT, "scripts", "keystore.sh"), run_dir], check=True)
    ks = os.path.join(run_dir, "keystore")
    with open(os.path.join(ks, "server.pem"), "w") as pem:
        for part in ("server.crt", "server.key"):
            with open(os.path.join(ks, part)) as f:
                pem.write(f.read())
    www = os.path.join(tmp, "www")
    os.makedirs(www)
    for name, size in (("1k", 1024), ("1m", 1024 * 1024)):
        with open(os.path.join(www, name), "wb") as f:
            f.write(bytes((i * 7 + 13) % 256 for i in range(size)))
    with open(os.path.join(tmp, "grpc_body.bin"), "wb") as f:
        f.write(GRPC_BODY)
    write(os.path.join(tmp, "wrk_report.lua"), WRK_REPORT)
    return run_dir, ks, www


WRK_REPORT = """
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("BENCH requests=%d bytes=%d duration_us=%d errors=%d status_errors=%d\\n",
    summary.requests, summary.bytes, summary.duration,
    e.connect + e.read + e.write + e.timeout, e.status))
end
"""


def nginx_common(d, user):
    return f"""
{user}
worker_processes 2;
worker_rlimit_nofile {fd_limit()};
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections {fd_limit() - 1000}; multi_accept on; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  default_type application/octet-stream;
  keepalive_requests 10000000;
  keepalive_timeout 600s;
"""


def nginx_backend_conf(d, www, ks, user):
    return nginx_common(d, user) + f"""
  sendfile on;
  tcp_nopush on;
  server {{
    listen {BACKEND_PLAIN} reuseport backlog=65535;
    listen [::]:{BACKEND_PLAIN} reuseport backlog=65535;
    root {www};
  }}
  server {{
    listen {BACKEND_TLS} ssl reuseport backlog=65535;
    listen [::]:{BACKEND_TLS} ssl reuseport backlog=65535;
    ssl_certificate {ks}/server.crt;
    ssl_certificate_key {ks}/server.key;
    root {www};
  }}
}}
"""


def nginx_proxy_conf(d, ks, user, keepalive=128):
    p = PORTS["nginx"]
    upstream_opts = f"keepalive {keepalive}; keepalive_requests 10000000; keepalive_timeout 600s;"
    return nginx_common(d, user) + f"""
  proxy_http_version 1.1;
  proxy_buffering on;
  upstream plain_backend {{ server 127.0.0.1:{BACKEND_PLAIN}; {upstream_opts} }}
  upstream tls_backend {{ server 127.0.0.1:{BACKEND_TLS}; {upstream_opts} }}
  upstream tunnel_backend {{ server 127.0.0.1:{BACKEND_TUNNEL}; }}
  server {{
    listen {p['h1']} backlog=65535;
    location / {{ proxy_pass http://plain_backend; proxy_set_header Connection ""; }}
  }}
  server {{
    listen {p['h2']} ssl http2 backlog=65535;
    ssl_certificate {ks}/server.crt;
    ssl_certificate_key {ks}/server.key;
    location / {{
      proxy_pass https://tls_backend;
      proxy_set_header Connection "";
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate {ks}/server.crt;
      proxy_ssl_name localhost;
      proxy_ssl_session_reuse on;
    }}
  }}
  server {{
    listen {p['tunnel']} backlog=65535;
    location / {{
      proxy_pass http://tunnel_backend;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "Upgrade";
      proxy_read_timeout 600s;
      proxy_send_timeout 600s;
    }}
  }}
}}
"""


def haproxy_conf(d, ks):
    p = PORTS["haproxy"]
    return f"""
global
  nbthread 2
  maxconn 12000
  # the sandbox may cap open files below what haproxy would reserve; run with what there is
  no strict-limits
  tune.ssl.default-dh-param 2048
defaults
  mode http
  timeout connect 10s
  timeout client 600s
  timeout server 600s
  timeout http-keep-alive 600s
  timeout tunnel 600s
  http-reuse always
frontend h1
  bind 127.0.0.1:{p['h1']}
  default_backend plain
frontend h2
  bind 127.0.0.1:{p['h2']} ssl crt {ks}/server.pem alpn h2,http/1.1
  default_backend tls
frontend tunnel
  bind 127.0.0.1:{p['tunnel']}
  default_backend tunnel
backend plain
  server b1 127.0.0.1:{BACKEND_PLAIN}
backend tls
  server b1 127.0.0.1:{BACKEND_TLS} ssl verify required ca-file {ks}/server.crt verifyhost localhost sni str(localhost)
backend tunnel
  server b1 127.0.0.1:{BACKEND_TUNNEL}
"""


# ---------------------------------------------------------------- load runs

def parse_kv(text, prefix):
    for line in text.splitlines():
        if line.startswith(prefix):
            return dict(kv.split("=", 1) for kv in line[len(prefix):].split())
    return None


def run_wrk(port, path, seconds, cpus, conns=64):
    rc, out = run(["wrk", "-t2", f"-c{conns}", f"-d{seconds}s", "-s", WRK_SCRIPT,
                   f"http://127.0.0.1:{port}{path}"], cpus, seconds + 30)
    kv = parse_kv(out, "BENCH ")
    if rc != 0 or kv is None:
        raise RuntimeError(f"wrk failed: {out.strip()[-300:]}")
    dur = int(kv["duration_us"]) / 1e6
    return {"count": int(kv["requests"]), "rate": int(kv["requests"]) / dur,
            "mbps": int(kv["bytes"]) / dur / 1e6,
            "errors": int(kv["errors"]) + int(kv["status_errors"])}


def run_h2load(url, seconds, cpus, conns, streams, extra=()):
    rc, out = run(["h2load", f"-c{conns}", f"-m{streams}", "-t2", "-D", str(seconds), *extra, url],
                  cpus, seconds + 30)
    m = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s", out)
    r = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                  r"(\d+) errored", out)
    if m is None or r is None:
        raise RuntimeError(f"h2load failed: {out.strip()[-300:]}")
    proto = re.search(r"Application protocol: (\S+)", out)
    if proto and proto.group(1) != "h2" and "h2c" not in proto.group(1):
        raise RuntimeError(f"h2load spoke {proto.group(1)}, not h2")
    done, ok = int(r.group(3)), int(r.group(4))
    return {"count": done, "rate": float(m.group(3)), "errors": done - ok + int(r.group(6))}


def run_tunnel(port, nbytes, cpus):
    rc, out = run([TOOLS["tunnel_bench"], "run", str(port), str(nbytes)], cpus, 120)
    if rc != 0 or "mbps=" not in out:
        raise RuntimeError(f"tunnel failed: {out.strip()[-300:]}")
    kv = dict(x.split("=", 1) for x in out.split() if "=" in x)
    return {"count": 1, "rate": float(kv["mbps"]), "errors": 0}


def run_grpc_load(port, body_file, seconds, cpus, conns, streams):
    rc, out = run([TOOLS["grpc_load"], str(port), GRPC_PATH, body_file, str(conns), str(streams), str(seconds), "2"],
                  cpus, seconds + 30)
    if "calls=" not in out:
        raise RuntimeError(f"grpc_load failed: {out.strip()[-300:]}")
    kv = dict(x.split("=", 1) for x in out.split("first_error=")[0].split() if "=" in x)
    first = out.split("first_error=", 1)[1].strip()
    if int(kv["failed"]):
        log(f"grpc_load on {port}: {kv['failed']} of {kv['calls']} calls failed, first: {first}")
    return {"count": int(kv["calls"]), "rate": float(kv["rate"]), "errors": int(kv["failed"]), "first_error": first}


def grpc_check(port, count, cpus):
    rc, out = run([TOOLS["grpc_check"], f"127.0.0.1:{port}", str(count)], cpus, 60)
    kv = dict(x.split("=", 1) for x in out.split("first_error=")[0].split() if "=" in x)
    first = out.split("first_error=", 1)[1].strip() if "first_error=" in out else out.strip()[-200:]
    return int(kv.get("calls", count)), int(kv.get("ok", 0)), first


# ---------------------------------------------------------------- probes

def probe_http(url, expect_size, http2=False):
    argv = ["curl", "-sk", "-o", "/dev/null", "-m", "5", "-w", "%{http_code} %{size_download} %{http_version}"]
    if http2:
        argv.append("--http2")
    r = subprocess.run(argv + [url], capture_output=True, text=True)
    parts = r.stdout.split()
    ok = r.returncode == 0 and len(parts) == 3 and parts[0] == "200" and int(parts[1]) == expect_size
    if ok and http2 and parts[2] != "2":
        ok = False
    return ok, r.stdout.strip() or f"curl exit {r.returncode}"


# ---------------------------------------------------------------- the run

class Bench:
    def __init__(self, args):
        self.args = args
        self.cpus, self.cpu_note = cpu_plan()
        self.targets = {}      # name -> Party
        self.available = {}    # (target, feature) -> (bool, why)
        self.rows = []         # (row, metric, unit, {target: [samples]}, {target: [cpu]}, cpu_unit, notes)
        self.memory = {}       # target -> dict
        self.notes = []
        with open("/proc/loadavg") as f:
            self.loadavg = " ".join(f.read().split()[:3])

    # -- set-up
    def start_all(self, tmp):
        run_dir, ks, www = make_fixtures(tmp)
        user = "user root;" if os.geteuid() == 0 else ""
        for name, conf in (("backend", nginx_backend_conf), ("nginx", None)):
            d = os.path.join(tmp, name)
            os.makedirs(d)
            text = conf(d, www, ks, user) if conf else nginx_proxy_conf(d, ks, user, self.args.nginx_keepalive)
            write(os.path.join(d, "nginx.conf"), text)
        write(os.path.join(tmp, "haproxy", "haproxy.cfg"), haproxy_conf(os.path.join(tmp, "haproxy"), ks))

        c = self.cpus
        start("backend-nginx", ["nginx", "-e", f"{tmp}/backend/error.log", "-p", f"{tmp}/backend",
                                "-c", f"{tmp}/backend/nginx.conf", "-g", "daemon off;"], c["backend"],
              logfile=f"{tmp}/backend/stdout.log")
        start("tunnel-backend", [TOOLS["tunnel_bench"], "serve", str(BACKEND_TUNNEL)], c["backend"],
              logfile=f"{tmp}/tunnel-backend.log")
        for port in (BACKEND_PLAIN, BACKEND_TLS, BACKEND_TUNNEL):
            if not wait_port(port):
                raise RuntimeError(f"back-end port {port} did not open; see {tmp}")

        self.targets["nginx"] = start(
            "nginx", ["nginx", "-e", f"{tmp}/nginx/error.log", "-p", f"{tmp}/nginx", "-c", f"{tmp}/nginx/nginx.conf",
                      "-g", "daemon off;"], c["proxy"], logfile=f"{tmp}/nginx/stdout.log")
        self.targets["haproxy"] = start(
            "haproxy", ["haproxy", "-db", "-f", f"{tmp}/haproxy/haproxy.cfg"], c["proxy"],
            logfile=f"{tmp}/haproxy/stdout.log")
        self.targets["grpc-callback"] = start(
            "grpc-callback", [TOOLS["grpc_callback_server"], str(PORTS["grpc-callback"]["grpc"])], c["proxy"],
            logfile=f"{tmp}/grpc-callback.log")
        if self.args.dornd:
            self.targets["dornd"] = start("dornd", [self.args.dornd], c["proxy"], cwd=run_dir,
                                          logfile=f"{tmp}/dornd.log")
        for name, party in self.targets.items():
            ports = PORTS[name].values()
            up = [p for p in ports if wait_port(p, 10 if name != "dornd" else 5, party)]
            if name != "dornd" and len(up) != len(ports):
                raise RuntimeError(f"{name} did not open all of {list(ports)}; see {tmp}")
            if name == "dornd" and not party.alive():
                self.notes.append(f"dornd exited at start (status {party.proc.returncode}); its rows are n/a")
        time.sleep(1.0)
        for name, party in self.targets.items():
            if party.alive():
                self.memory.setdefault(name, {})["idle"] = party.rss_kib()
                self.memory[name]["idle_anon"] = party.rss_kib("RssAnon:")
        self.probe()

    def probe(self):
        d = self.targets.get("dornd")
        for name, party in self.targets.items():
            ports = PORTS[name]
            if not party.alive():
                for f in ports:
                    self.available[(name, f)] = (False, "process not running")
                continue
            if "h1" in ports:
                self.available[(name, "h1")] = probe_http(f"http://127.0.0.1:{ports['h1']}/1k", 1024)
            if "h2" in ports:
                self.available[(name, "h2")] = probe_http(f"https://127.0.0.1:{ports['h2']}/1k", 1024, http2=True)
            if "tunnel" in ports:
                rc, out = run([TOOLS["tunnel_bench"], "run", str(ports["tunnel"]), str(1 << 20)], self.cpus["load"], 20)
                self.available[(name, "tunnel")] = (rc == 0, out.strip()[-200:])
            if "grpc" in ports:
                calls, ok, first = grpc_check(ports["grpc"], 20, self.cpus["load"])
                self.available[(name, "grpc")] = (calls == ok, f"{ok}/{calls} ok, first error {first}")
        self.available[("direct", "tunnel")] = (True, "")
        self.available[("direct", "h1")] = (True, "")
        for (name, feature), (ok, why) in sorted(self.available.items()):
            if not ok:
                log(f"{name} {feature}: not available ({why})")
                if name != "dornd":
                    raise RuntimeError(f"peer {name} fails its {feature} probe: {why}")

    # -- rows
    def measure(self, row, metric, feature, targets, once, cpu_unit, cpu_scale, reps, warmup=None):
        """Runs `once(target)` for every available target, interleaved, `reps` times."""
        names = [t for t in targets if self.available.get((t, feature), (False, ""))[0]]
        samples = {t: [] for t in names}
        cpu = {t: [] for t in names}
        errors = {t: 0 for t in names}
        if warmup:
            for t in names:
                try:
                    warmup(t)
                except RuntimeError as e:
                    log(f"{row} warm-up {t}: {e}")
        for rep in range(reps):
            for t in names:
                party = self.targets.get(t)
                before = party.cpu_ticks() if party else 0
                try:
                    r = once(t)
                except RuntimeError as e:
                    log(f"{row} {t}: {e}")
                    errors[t] += 1
                    continue
                if party:
                    ticks = party.cpu_ticks() - before
                    cpu[t].append(ticks / CLK_TCK * cpu_scale / max(r["count"], 1))
                samples[t].append(r["rate"])
                errors[t] += r.get("errors", 0)
                log(f"{row} rep {rep + 1} {t}: {r['rate']:.1f} {metric}")
        self.rows.append({"row": row, "metric": metric, "targets": targets, "samples": samples, "cpu": cpu,
                          "cpu_unit": cpu_unit, "errors": errors, "feature": feature})
        return self.rows[-1]

    def row_specs(self):
        """Every load row: key -> dict(label, metric, feature, targets, once, warmup, cpu_unit, cpu_scale)."""
        a, c = self.args, self.cpus
        secs = a.seconds
        proxies = ["dornd", "nginx", "haproxy"]

        def port(t, f):
            return PORTS[t][f]

        def wrk(path, key, seconds):
            def once(t):
                r = run_wrk(port(t, "h1"), path, seconds, c["load"])
                return dict(r, rate=r[key])
            return once

        def h2(seconds):
            return lambda t: run_h2load(f"https://127.0.0.1:{port(t, 'h2')}/1k", seconds, c["load"], 32, 10)

        grpc_args = ["-d", os.path.join(self.tmp, "grpc_body.bin"), "-H", "content-type: application/grpc",
                     "-H", "te: trailers"]

        def grpc(seconds):
            return lambda t: run_h2load(f"http://127.0.0.1:{port(t, 'grpc')}{GRPC_PATH}", seconds, c["load"],
                                        a.grpc_conns, a.grpc_streams, grpc_args)
        def grpc_counted(seconds):
            return lambda t: run_grpc_load(port(t, "grpc"), os.path.join(self.tmp, "grpc_body.bin"), seconds,
                                           c["load"], a.grpc_conns, a.grpc_streams)
        nbytes = a.tunnel_mib << 20
        return {
            "h1-1k": dict(label="HTTP/1.1 keep-alive 1 KiB (wrk -c64)", metric="req/s", feature="h1",
                          targets=proxies + ["direct"], once=wrk("/1k", "rate", secs), warmup=wrk("/1k", "rate", 1),
                          cpu_unit="µs/req", cpu_scale=1e6),
            "h1-1m": dict(label="HTTP/1.1 keep-alive 1 MiB (wrk -c64)", metric="MB/s", feature="h1",
                          targets=proxies + ["direct"], once=wrk("/1m", "mbps", secs), warmup=wrk("/1m", "mbps", 1),
                          cpu_unit="µs/req", cpu_scale=1e6),
            "h2": dict(label="HTTP/2 over TLS 1 KiB (h2load 32 conns x 10 streams)", metric="req/s", feature="h2",
                       targets=proxies, once=h2(secs), warmup=h2(1), cpu_unit="µs/req", cpu_scale=1e6),
            "grpc": dict(label=f"gRPC unary GetNICList (h2load {a.grpc_conns} conns x {a.grpc_streams} streams)",
                         metric="calls/s", feature="grpc", targets=["dornd", "grpc-callback"], once=grpc(secs),
                         warmup=grpc(1), cpu_unit="µs/call", cpu_scale=1e6),
            "grpc-status": dict(label=f"gRPC unary GetNICList, only calls with grpc-status 0 counted (grpc_load "
                                      f"{a.grpc_conns} conns x {a.grpc_streams} streams)",
                                metric="calls/s", feature="grpc", targets=["dornd", "grpc-callback"],
                                once=grpc_counted(secs), warmup=None, cpu_unit="µs/call", cpu_scale=1e6),
            "tunnel": dict(label=f"WebSocket-style tunnel, {fmt_size(nbytes)} each way", metric="MB/s",
                           feature="tunnel", targets=["dornd", "direct", "nginx", "haproxy"],
                           once=lambda t: run_tunnel(port(t, "tunnel"), nbytes, c["load"]), warmup=None,
                           cpu_unit="CPU ms/GiB", cpu_scale=1e3 * (1 << 30) / (2 * nbytes),
                           units_per_run=2 * nbytes / (1 << 30)),
        }

    def run_rows(self):
        for key, plan in self.row_specs().items():
            if self.args.rows and key not in self.args.rows:
                continue
            row = self.measure(plan["label"], plan["metric"], plan["feature"], plan["targets"], plan["once"],
                               plan["cpu_unit"], plan["cpu_scale"], self.args.reps, warmup=plan["warmup"])
            if key == "grpc":
                # h2load counts HTTP 200 as success, and a failed call is HTTP 200
                # too: the statuses are read by the gRPC client right after the load.
                row["status"] = {}
                for t in row["samples"]:
                    calls, ok, first = grpc_check(PORTS[t]["grpc"], self.args.grpc_check_calls, self.cpus["load"])
                    row["status"][t] = (ok, calls, first)

    def profile(self, key):
        """One load run of a row against dornd under perf; prints where the time went."""
        plan = self.row_specs()[key]
        party = self.targets.get("dornd")
        if not party or not self.available.get(("dornd", plan["feature"]), (False,))[0]:
            sys.exit(f"bench: dornd cannot serve {key}: {self.available.get(('dornd', plan['feature']))}")
        if plan["warmup"]:
            plan["warmup"]("dornd")
        data = os.path.join(self.tmp, "perf.data")
        perf = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-o", data, "-p", str(party.pid), "--",
                                 "sleep", str(self.args.seconds + 1)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        r = plan["once"]("dornd")
        perf.wait(self.args.seconds + 30)
        print(f"# {plan['label']}: {r['rate']:.1f} {plan['metric']} under perf record\n")
        # A second run under perf stat: system calls per request say more
        # about the design than a profile does (pool misses show as connects).
        events = ",".join(f"syscalls:sys_enter_{n}" for n in SYSCALLS)
        stat_file = os.path.join(self.tmp, "perf.stat")
        stat = subprocess.Popen(["perf", "stat", "-x", ",", "-o", stat_file, "-e", events, "-p", str(party.pid),
                                 "--", "sleep", str(self.args.seconds + 1)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        counted = plan["once"]("dornd")
        stat.wait(self.args.seconds + 30)
        units = counted["count"] * plan.get("units_per_run", 1)
        print(f"## system calls per {plan['cpu_unit'].split('/')[-1]} ({units:g} counted)\n")
        try:
            with open(stat_file) as f:
                for line in f:
                    parts = line.strip().split(",")
                    if len(parts) > 2 and parts[0].isdigit() and int(parts[0]):
                        name = parts[2].rsplit("sys_enter_", 1)[-1]
                        print(f"    {name:12} {int(parts[0]) / units:10.2f}")
        except OSError as e:
            print(f"    perf stat failed: {e}")
        print()
        for title, argv in (("by library", ["--no-children", "--sort", "dso"]),
                            ("self time", ["--no-children", "--sort", "dso,symbol"]),
                            ("with callees", ["--children", "--sort", "symbol"])):
            out = subprocess.run(["perf", "report", "-i", data, "-g", "none", "--stdio", *argv],
                                 capture_output=True, text=True).stdout
            lines = [ln.rstrip()[:160] for ln in out.splitlines() if "%" in ln and not ln.startswith("#")]
            print(f"## {title}\n")
            print("\n".join(lines[:self.args.profile_lines]) + "\n")

    def run_idle_connections(self):
        count = self.args.idle_conns
        for t in ("dornd", "nginx", "haproxy"):
            party = self.targets.get(t)
            if not party or not self.available.get((t, "h1"), (False,))[0]:
                continue
            before = party.rss_kib()
            holder = subprocess.Popen(["taskset", "-c", self.cpus["load"], TOOLS["idle_conns"],
                                       str(PORTS[t]["h1"]), str(count), "/1k"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                line = read_line(holder.stdout, 120)
                opened = int(line.split("opened=")[1]) if "opened=" in line else 0
                time.sleep(1.0)
                holder.stdin.write("check\n")
                holder.stdin.flush()
                line = read_line(holder.stdout, 30)
                alive = int(line.split("alive=")[1]) if "alive=" in line else 0
                with_conns = party.rss_kib()
            finally:
                holder.stdin.close()
                try:
                    holder.wait(30)
                except subprocess.TimeoutExpired:
                    holder.kill()
                    holder.wait()
            m = self.memory.setdefault(t, {})
            m["conns"] = (opened, alive)
            if opened:
                m["per_conn"] = (with_conns - before) / opened
            log(f"idle connections {t}: {opened} opened, {alive} alive, {before} -> {with_conns} KiB")
            if opened < count or alive < opened:
                self.notes.append(f"{t}: of {count} idle connections {opened} opened and {alive} stayed open")

    def measure_after(self):
        time.sleep(2.0)
        for t, party in self.targets.items():
            if party.alive() and t in self.memory:
                self.memory[t]["after"] = party.rss_kib()
                self.memory[t]["after_anon"] = party.rss_kib("RssAnon:")
            elif not party.alive():
                self.notes.append(f"{t} exited during the run (status {party.proc.returncode})")
                if t == "dornd":
                    try:
                        with open(os.path.join(self.tmp, "dornd.log"), errors="replace") as f:
                            log("last lines of the dornd log:\n" + "".join(f.readlines()[-20:]))
                    except OSError:
                        pass

    # -- report
    def report(self, elapsed):
        a = self.args
        out = []
        mode = "quick" if a.quick else "full"
        out.append(f"# dornd benchmarks ({mode} run)\n")
        out.append(f"- date: {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, took {elapsed:.0f} s")
        out.append(f"- machine: {cpu_model()}, {os.cpu_count()} CPUs; pinning: proxies on {self.cpus['proxy']}, "
                   f"back-end on {self.cpus['backend']}, load generators on {self.cpus['load']}")
        out.append(f"- {a.reps} repetitions per row, interleaved A B A B, {a.seconds} s per run; medians shown")
        out.append(f"- command: `bench/run.sh{' --quick' if a.quick else ''}`; dornd built from "
                   f"{os.environ.get('DORN_BENCH_REVISION', 'an unrecorded revision')}")
        out.append(f"- load average when the run began: {self.loadavg} (other work on the machine makes "
                   "absolute figures noisy; the interleaved ratios are the figures to read)")
        if self.cpu_note:
            out.append(f"- note: {self.cpu_note}")
        for n in self.notes:
            out.append(f"- note: {n}")
        out.append("")
        out.append("| row | metric | dornd | peer | peer value | dornd/peer | dornd CPU | peer CPU | CPU unit |")
        out.append("|---|---|---:|---|---:|---:|---:|---:|---|")
        for r in self.rows:
            d = med(r["samples"].get("dornd"))
            dc = med(r["cpu"].get("dornd"))
            for peer in r["targets"][1:]:
                p = med(r["samples"].get(peer))
                pc = med(r["cpu"].get(peer))
                out.append(f"| {r['row']} | {r['metric']} | {num(d)} | {peer} | {num(p)} | {ratio(d, p)} | "
                           f"{num(dc)} | {num(pc)} | {r['cpu_unit']} |")
        errs = [f"{r['row']}: {t} {n}" for r in self.rows for t, n in r["errors"].items() if n]
        out.append("")
        out.append("| memory | dornd | nginx | haproxy | grpc-callback |")
        out.append("|---|---:|---:|---:|---:|")
        names = ["dornd", "nginx", "haproxy", "grpc-callback"]
        mem = lambda t, k, scale: num(self.memory.get(t, {}).get(k) / scale) \
            if self.memory.get(t, {}).get(k) is not None else NA
        out.append("| idle RSS after start (MiB) | " + " | ".join(mem(t, "idle", 1024) for t in names) + " |")
        out.append("| of which anonymous (heap, stacks; the rest is mapped files such as shared libraries) (MiB) | "
                   + " | ".join(mem(t, "idle_anon", 1024) for t in names) + " |")
        out.append(f"| RSS per idle keep-alive connection, {a.idle_conns} held (KiB) | "
                   + " | ".join(mem(t, "per_conn", 1) for t in names) + " |")
        out.append("| RSS after the load has ended (MiB) | " + " | ".join(mem(t, "after", 1024) for t in names) + " |")
        out.append("| of which anonymous (MiB) | " + " | ".join(mem(t, "after_anon", 1024) for t in names) + " |")
        out.append("")
        out.append("RSS is VmRSS summed over the server's processes (nginx: master and workers). CPU is "
                   "utime+stime of the server's processes from /proc/PID/stat over each run, per request "
                   "(per call, or per GiB carried for the tunnel).")
        out.append("")
        out.append("## Checks")
        out.append("")
        for line in self.checks():
            out.append(f"- {line}")
        for r in self.rows:
            for t, (ok, calls, first) in r.get("status", {}).items():
                out.append(f"- gRPC statuses after the load, {t}: {ok} of {calls} calls grpc-status 0 "
                           f"(read by the gRPC C++ client){'' if ok == calls else ', first failure ' + first}")
        for e in errs:
            out.append(f"- errors during the load: {e}")
        for (name, feature), (ok, why) in sorted(self.available.items()):
            if not ok:
                out.append(f"- {name} {feature}: n/a (not available): {why}")
        return "\n".join(out) + "\n"

    def row(self, feature, metric_prefix=None):
        for r in self.rows:
            if r["feature"] == feature and (metric_prefix is None or r["row"].endswith(metric_prefix)
                                            or metric_prefix in r["row"]):
                return r
        return None

    def checks(self):
        lines = []

        def rate(r, t):
            return med(r["samples"].get(t)) if r else None

        def cpu(r, t):
            return med(r["cpu"].get(t)) if r else None

        def verdict(ok):
            return NA if ok is None else ("met" if ok else "MISSED")

        def at_least(value, base, factor):
            if value is None or base is None:
                return None
            return value >= factor * base

        r = self.row("h1", "1 KiB")
        for peer in ("haproxy", "nginx"):
            lines.append(f"HTTP/1.1 1 KiB req/s ≥ 1.1x {peer}: {ratio(rate(r, 'dornd'), rate(r, peer))} "
                         f"{verdict(at_least(rate(r, 'dornd'), rate(r, peer), 1.1))}")
        dc = cpu(r, "dornd")
        peers = [cpu(r, p) for p in ("haproxy", "nginx")]
        ok = None if dc is None or None in peers else dc < min(peers)
        lines.append(f"HTTP/1.1 1 KiB CPU per request below both: {num(dc)} µs vs "
                     f"{' / '.join(num(p) for p in peers)} {verdict(ok)}")
        r = self.row("h1", "1 MiB")
        lines.append(f"HTTP/1.1 1 MiB MB/s ≥ 1.3x haproxy: {ratio(rate(r, 'dornd'), rate(r, 'haproxy'))} "
                     f"{verdict(at_least(rate(r, 'dornd'), rate(r, 'haproxy'), 1.3))}")
        r = self.row("h2")
        lines.append(f"HTTP/2 over TLS 1 KiB req/s ≥ 1.0x haproxy: {ratio(rate(r, 'dornd'), rate(r, 'haproxy'))} "
                     f"{verdict(at_least(rate(r, 'dornd'), rate(r, 'haproxy'), 1.0))}")
        r = self.row("grpc", "h2load")
        counted = self.row("grpc", "grpc-status 0")
        failed = (counted or {}).get("errors", {}).get("dornd")
        ok = at_least(rate(counted, "dornd"), rate(counted, "grpc-callback"), 1.5)
        if ok is not None and failed is not None:
            ok = ok and failed == 0
        lines.append(f"gRPC calls/s ≥ 1.5x grpc-callback, every call grpc-status 0: "
                     f"{ratio(rate(counted, 'dornd'), rate(counted, 'grpc-callback'))} counted by grpc-status "
                     f"({'no' if not failed else failed} failed calls), "
                     f"{ratio(rate(r, 'dornd'), rate(r, 'grpc-callback'))} by h2load {verdict(ok)}")
        r = self.row("tunnel")
        lines.append(f"tunnel ≥ 0.8x direct: {ratio(rate(r, 'dornd'), rate(r, 'direct'))} "
                     f"{verdict(at_least(rate(r, 'dornd'), rate(r, 'direct'), 0.8))}")
        m = self.memory.get("dornd", {})
        idle, per, after = m.get("idle"), m.get("per_conn"), m.get("after")
        lines.append(f"idle RSS ≤ 8 MiB: {num(idle / 1024) if idle else NA} MiB "
                     f"{verdict(None if idle is None else idle <= 8 * 1024)}")
        lines.append(f"≤ 4 KiB per idle keep-alive connection: {num(per)} KiB "
                     f"{verdict(None if per is None else per <= 4)}")
        lines.append(f"RSS after load within 1.5x idle: {ratio(after, idle)} "
                     f"{verdict(None if after is None or not idle else after <= 1.5 * idle)}")
        return lines


NA = "n/a (not available)"
SYSCALLS = ("accept4", "connect", "close", "read", "write", "readv", "writev", "recvfrom", "sendto", "recvmsg",
            "sendmsg", "epoll_wait", "epoll_ctl", "futex", "getsockopt", "setsockopt", "socket", "ioctl", "openat",
            "mmap", "munmap", "madvise", "brk", "splice")


def med(xs):
    return statistics.median(xs) if xs else None


def num(x):
    if x is None:
        return NA
    if abs(x) >= 100:
        return f"{x:,.0f}"
    return f"{x:.2f}"


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else NA


def fmt_size(n):
    return f"{n >> 30} GiB" if n >= 1 << 30 else f"{n >> 20} MiB"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


TOOLS = {}
WRK_SCRIPT = ""


def main():
    global WRK_SCRIPT
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="a few seconds per row")
    ap.add_argument("--dornd", help="the dornd binary (rows are n/a without it)")
    ap.add_argument("--tools", required=True, help="build folder of bench/tools")
    ap.add_argument("--out", help="Markdown file to write besides standard output")
    ap.add_argument("--reps", type=int)
    ap.add_argument("--seconds", type=int)
    ap.add_argument("--tunnel-mib", type=int)
    ap.add_argument("--idle-conns", type=int, default=10000)
    ap.add_argument("--grpc-conns", type=int, default=16)
    ap.add_argument("--grpc-streams", type=int, default=16)
    ap.add_argument("--grpc-check-calls", type=int)
    ap.add_argument("--nginx-keepalive", type=int, default=128,
                    help="idle back-end connections nginx keeps per worker (2 shows what a small pool costs)")
    ap.add_argument("--keep", action="store_true", help="keep the temp folder (configs, logs)")
    ap.add_argument("--profile", choices=["h1-1k", "h1-1m", "h2", "grpc", "grpc-status", "tunnel"],
                    help="instead of the table: one run of this row against dornd under perf")
    ap.add_argument("--profile-lines", type=int, default=30)
    ap.add_argument("--rows", type=lambda v: v.split(","),
                    help="only these rows, comma-separated: h1-1k,h1-1m,h2,grpc,grpc-status,tunnel,memory")
    a = ap.parse_args()
    a.reps = a.reps or (3 if a.quick else 5)
    a.seconds = a.seconds or (2 if a.quick else 10)
    a.tunnel_mib = a.tunnel_mib or (256 if a.quick else 1024)
    a.grpc_check_calls = a.grpc_check_calls or (500 if a.quick else 5000)
    a.tools = os.path.abspath(a.tools)
    if a.dornd:
        a.dornd = os.path.abspath(a.dornd)
    for tool in ("grpc_callback_server", "grpc_check", "grpc_load", "tunnel_bench", "idle_conns"):
        TOOLS[tool] = os.path.join(a.tools, tool)
        if not os.access(TOOLS[tool], os.X_OK):
            sys.exit(f"bench: {TOOLS[tool]} missing; build bench/tools first (run.sh does)")
    if a.dornd and not os.access(a.dornd, os.X_OK):
        log(f"{a.dornd} is not there; dornd rows are n/a")
        a.dornd = None

    began = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="dorn-bench-")
    os.chmod(tmp, 0o755)
    WRK_SCRIPT = os.path.join(tmp, "wrk_report.lua")
    bench = Bench(a)
    bench.tmp = tmp
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        prepare_namespace()
        if bench.cpu_note:
            log(bench.cpu_note)
        bench.start_all(tmp)
        if a.profile:
            bench.profile(a.profile)
            return
        # Connections are held on fresh processes, before the load rows have
        # grown the heaps that new connections could then reuse unseen.
        if not a.rows or "memory" in a.rows:
            bench.run_idle_connections()
        bench.run_rows()
        bench.measure_after()
        text = bench.report(time.monotonic() - began)
    except BaseException:
        a.keep = True
        log(f"failed; configs and logs kept in {tmp}")
        raise
    finally:
        stop_all()
    print(text)
    if a.out:
        os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
        with open(a.out, "w") as f:
            f.write(text)
        log(f"wrote {a.out}")
    if not a.keep:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
