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

# Ports of the peers; the daemon's own are fixed. "nginx" and "haproxy" are
# held to the daemon's back-end policy (at most 2 idle connections per
# back-end, a full TLS handshake on every new back-end connection); the
# "-reuse" ones keep and resume back-end connections as freely as they like.
PORTS = {
    "dornd": {"h1": 3000, "h2": 443, "tunnel": 3333, "grpc": 33330},
    "nginx": {"h1": 4000, "h2": 4443, "tunnel": 4333},
    "haproxy": {"h1": 5000, "h2": 5443, "tunnel": 5333},
    "nginx-reuse": {"h1": 4100, "h2": 4543},
    "haproxy-reuse": {"h1": 5100, "h2": 5543},
    "grpc-callback": {"grpc": 43330},
    "direct": {"h1": 33332, "tunnel": 33334},
}
POLICY_PEERS = ("nginx", "haproxy")
REUSE_PEERS = ("nginx-reuse", "haproxy-reuse")
# The idle back-end connections the daemon keeps per back-end address.
POLICY_IDLE = 2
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


def load_cpu_seconds():
    """CPU time of this process's waited-for children: the load generators."""
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def socket_inodes(party):
    inodes = set()
    for pid in party.pids():
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    return inodes


def backend_connections(party, port):
    """Established connections `party` holds to the back-end on `port`, read from
    this namespace's socket tables and the party's open files."""
    inodes = socket_inodes(party)
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "01" and int(fields[2].rsplit(":", 1)[1], 16) == port and fields[9] in inodes:
                        count += 1
        except (OSError, StopIteration):
            pass
    return count


def settled_connections(party, port, limit=10.0):
    """backend_connections() once the work in flight when the load stopped has
    finished (two readings 0.3 s apart agree): the idle ones the party keeps."""
    deadline = time.monotonic() + limit
    last = backend_connections(party, port)
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = backend_connections(party, port)
        if now == last:
            break
        last = now
    return last


class LineCounter:
    """The lines a log file gains between mark() and lines()."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def _size(self):
        try:
            return os.path.getsize(self.path)
        except OSError:
            return 0

    def mark(self):
        self.offset = self._size()

    def lines(self):
        """The whole lines written since mark()."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        data = data[:data.rfind(b"\n") + 1]
        self.offset += len(data)
        return data.decode(errors="replace").splitlines()


def cpu_times(cpus=None):
    """(steal, total) jiffies from /proc/stat, summed over `cpus` (all if None)."""
    steal = total = 0
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if not fields[0].startswith("cpu") or fields[0] == "cpu":
                continue
            if cpus is not None and int(fields[0][3:]) not in cpus:
                continue
            values = [int(v) for v in fields[1:9]]
            steal += values[7]
            total += sum(values)
    return steal, total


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


def nginx_common(d, user, workers=2):
    return f"""
{user}
worker_processes {workers};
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
    # One log line per new connection (its first request), so that a run's
    # new back-end connections, and on 33333 its full TLS handshakes with what
    # they negotiated, are counted by what the back-end itself saw. The TLS
    # server speaks TLS 1.3 too, as the proxies do towards it.
    return nginx_common(d, user) + f"""
  sendfile on;
  tcp_nopush on;
  map $connection_requests $bench_first_request {{ 1 1; default 0; }}
  log_format bench_connection '$connection';
  log_format bench_tls_connection '$connection $ssl_protocol $ssl_curve';
  ssl_protocols TLSv1.2 TLSv1.3;
  server {{
    listen {BACKEND_PLAIN} reuseport backlog=65535;
    listen [::]:{BACKEND_PLAIN} reuseport backlog=65535;
    access_log {d}/new-plain.log bench_connection if=$bench_first_request;
    root {www};
  }}
  server {{
    listen {BACKEND_TLS} ssl reuseport backlog=65535;
    listen [::]:{BACKEND_TLS} ssl reuseport backlog=65535;
    access_log {d}/new-tls.log bench_tls_connection if=$bench_first_request;
    ssl_certificate {ks}/server.crt;
    ssl_certificate_key {ks}/server.key;
    root {www};
  }}
}}
"""


def nginx_policy_shape(proxy_cpus):
    """Workers and idle connections per worker that keep nginx at the daemon's
    POLICY_IDLE idle back-end connections in all: one worker per proxy CPU as
    far as the total allows (2 CPUs: 2 workers x keepalive 1)."""
    workers = max(1, min(len(proxy_cpus.split(",")), POLICY_IDLE))
    return workers, POLICY_IDLE // workers


def nginx_proxy_conf(d, ks, user, ports, workers, keepalive, policy):
    """nginx as proxy; `keepalive` idle back-end connections per worker, and with
    `policy` no TLS session resumption towards the back-end."""
    upstream_opts = f"keepalive {keepalive}; keepalive_requests 10000000; keepalive_timeout 600s;"
    tunnel = ""
    if "tunnel" in ports:
        tunnel = f"""
  upstream tunnel_backend {{ server 127.0.0.1:{BACKEND_TUNNEL}; }}
  server {{
    listen {ports['tunnel']} backlog=65535;
    location / {{
      proxy_pass http://tunnel_backend;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "Upgrade";
      proxy_read_timeout 600s;
      proxy_send_timeout 600s;
    }}
  }}"""
    return nginx_common(d, user, workers) + f"""
  proxy_http_version 1.1;
  proxy_buffering on;
  upstream plain_backend {{ server 127.0.0.1:{BACKEND_PLAIN}; {upstream_opts} }}
  upstream tls_backend {{ server 127.0.0.1:{BACKEND_TLS}; {upstream_opts} }}
  server {{
    listen {ports['h1']} backlog=65535;
    location / {{ proxy_pass http://plain_backend; proxy_set_header Connection ""; }}
  }}
  server {{
    listen {ports['h2']} ssl http2 backlog=65535;
    ssl_certificate {ks}/server.crt;
    ssl_certificate_key {ks}/server.key;
    location / {{
      proxy_pass https://tls_backend;
      proxy_set_header Connection "";
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate {ks}/server.crt;
      proxy_ssl_name localhost;
      proxy_ssl_protocols TLSv1.2 TLSv1.3;
      proxy_ssl_session_reuse {'off' if policy else 'on'};
    }}
  }}{tunnel}
}}
"""


def haproxy_conf(ks, ports, policy):
    """HAProxy with 2 threads. Both forms share idle back-end connections between
    requests and threads (`http-reuse always`, the shared idle pool, no
    `pool-low-conn`), as the daemon's pool does; with `policy` the server's idle
    pool holds at most POLICY_IDLE connections across all threads
    (`pool-max-conn` counts the server's idle connections, not a thread's) and
    every new TLS connection makes a full handshake (`no-ssl-reuse`)."""
    pool = f" pool-max-conn {POLICY_IDLE}" if policy else ""
    tls_reuse = " no-ssl-reuse" if policy else ""
    tunnel = ""
    if "tunnel" in ports:
        tunnel = f"""
frontend tunnel
  bind 127.0.0.1:{ports['tunnel']}
  default_backend tunnel
backend tunnel
  server b1 127.0.0.1:{BACKEND_TUNNEL}"""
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
  bind 127.0.0.1:{ports['h1']}
  default_backend plain
frontend h2
  bind 127.0.0.1:{ports['h2']} ssl crt {ks}/server.pem alpn h2,http/1.1
  default_backend tls
backend plain
  server b1 127.0.0.1:{BACKEND_PLAIN}{pool}
backend tls
  server b1 127.0.0.1:{BACKEND_TLS} ssl verify required ca-file {ks}/server.crt verifyhost localhost sni str(localhost){pool}{tls_reuse}{tunnel}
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
        self.targets = {}      # name -> Party: the servers compared
        self.backends = {}     # name -> Party: the back-ends behind them
        self.counters = {}     # "plain" / "tls" -> LineCounter of the back-end's new connections
        self.available = {}    # (target, feature) -> (bool, why)
        self.rows = []         # one dict per measured row, see measure()
        self.memory = {}       # target -> dict
        self.notes = []
        self.peers = POLICY_PEERS + (REUSE_PEERS if args.reuse_peers else ())
        self.nginx_shape = nginx_policy_shape(self.cpus["proxy"])
        self.proxy_cpu_set = {int(c) for c in self.cpus["proxy"].split(",")}
        self.stat_begin = (cpu_times(), cpu_times(self.proxy_cpu_set))
        with open("/proc/loadavg") as f:
            self.loadavg = " ".join(f.read().split()[:3])

    # -- set-up
    def start_all(self, tmp):
        run_dir, ks, www = make_fixtures(tmp)
        user = "user root;" if os.geteuid() == 0 else ""
        d = os.path.join(tmp, "backend")
        os.makedirs(d)
        write(os.path.join(d, "nginx.conf"), nginx_backend_conf(d, www, ks, user))
        workers, keepalive = self.nginx_shape
        shapes = {"nginx": (workers, keepalive, True), "nginx-reuse": (2, self.args.nginx_keepalive, False)}
        for name in self.peers:
            d = os.path.join(tmp, name)
            os.makedirs(d)
            if name.startswith("nginx"):
                w, k, policy = shapes[name]
                write(os.path.join(d, "nginx.conf"), nginx_proxy_conf(d, ks, user, PORTS[name], w, k, policy))
            else:
                write(os.path.join(d, "haproxy.cfg"), haproxy_conf(ks, PORTS[name], name == "haproxy"))

        c = self.cpus
        self.backends["backend-nginx"] = start(
            "backend-nginx", ["nginx", "-e", f"{tmp}/backend/error.log", "-p", f"{tmp}/backend",
                              "-c", f"{tmp}/backend/nginx.conf", "-g", "daemon off;"], c["backend"],
            logfile=f"{tmp}/backend/stdout.log")
        self.backends["tunnel-backend"] = start(
            "tunnel-backend", [TOOLS["tunnel_bench"], "serve", str(BACKEND_TUNNEL)], c["backend"],
            logfile=f"{tmp}/tunnel-backend.log")
        for port in (BACKEND_PLAIN, BACKEND_TLS, BACKEND_TUNNEL):
            if not wait_port(port):
                raise RuntimeError(f"back-end port {port} did not open; see {tmp}")
        self.counters = {kind: LineCounter(f"{tmp}/backend/new-{kind}.log") for kind in ("plain", "tls")}

        for name in self.peers:
            d = f"{tmp}/{name}"
            if name.startswith("nginx"):
                argv = ["nginx", "-e", f"{d}/error.log", "-p", d, "-c", f"{d}/nginx.conf", "-g", "daemon off;"]
            else:
                argv = ["haproxy", "-db", "-f", f"{d}/haproxy.cfg"]
            self.targets[name] = start(name, argv, c["proxy"], logfile=f"{d}/stdout.log")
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
    def measure(self, key, plan, reps):
        """Runs plan["once"](target) for every available target, interleaved, `reps`
        times, and records per run: the rate; CPU per unit of the server, of the
        back-ends behind it and of the load generator; for proxied rows the new
        connections the back-end saw per request, the server's CPU per such
        connection, and the back-end connections the server still holds once the
        run has ended (its idle ones)."""
        feature, once, scale = plan["feature"], plan["once"], plan["cpu_scale"]
        names = [t for t in plan["targets"] if self.available.get((t, feature), (False, ""))[0]]
        series = ("samples", "cpu", "backend_cpu", "load_cpu", "new_conns", "conn_cpu", "idle_after")
        row = {"key": key, "row": plan["label"], "metric": plan["metric"], "targets": plan["targets"],
               "cpu_unit": plan["cpu_unit"], "feature": feature, "errors": {t: 0 for t in names},
               "handshakes": {}}
        for s in series:
            row[s] = {t: [] for t in names}
        backends = [self.backends[b] for b in plan.get("backends", ())]
        counter = self.counters.get(plan.get("conn_log"))
        backend_port = plan.get("backend_port")
        if plan["warmup"]:
            for t in names:
                try:
                    plan["warmup"](t)
                except RuntimeError as e:
                    log(f"{row['row']} warm-up {t}: {e}")
        for rep in range(reps):
            for t in names:
                party = self.targets.get(t)
                proxied = party is not None and counter is not None
                before = party.cpu_ticks() if party else 0
                backend_before = sum(b.cpu_ticks() for b in backends)
                load_before = load_cpu_seconds()
                if counter:
                    counter.mark()
                try:
                    r = once(t)
                except RuntimeError as e:
                    log(f"{row['row']} {t}: {e}")
                    row["errors"][t] += 1
                    continue
                load = load_cpu_seconds() - load_before
                ticks = party.cpu_ticks() - before if party else 0
                backend_ticks = sum(b.cpu_ticks() for b in backends) - backend_before
                units = max(r["count"], 1)
                if proxied:
                    row["idle_after"][t].append(settled_connections(party, backend_port))
                    lines = counter.lines()
                    row["new_conns"][t].append(len(lines) / units)
                    if lines:
                        row["conn_cpu"][t].append(ticks / CLK_TCK * 1e6 / len(lines))
                    for line in lines:
                        kind = " ".join(line.split()[1:])
                        if kind:
                            handshakes = row["handshakes"].setdefault(t, {})
                            handshakes[kind] = handshakes.get(kind, 0) + 1
                if party:
                    row["cpu"][t].append(ticks / CLK_TCK * scale / units)
                if backends:
                    row["backend_cpu"][t].append(backend_ticks / CLK_TCK * scale / units)
                row["load_cpu"][t].append(load * scale / units)
                row["samples"][t].append(r["rate"])
                row["errors"][t] += r.get("errors", 0)
                log(f"{row['row']} rep {rep + 1} {t}: {r['rate']:.1f} {plan['metric']}")
        self.rows.append(row)
        return row

    def row_specs(self):
        """Every load row: key -> dict(label, metric, feature, targets, once, warmup, cpu_unit, cpu_scale,
        backends, and for proxied rows conn_log and backend_port)."""
        a, c = self.args, self.cpus
        secs = a.seconds
        proxies = ["dornd", *self.peers]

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
        plain = dict(backends=["backend-nginx"], conn_log="plain", backend_port=BACKEND_PLAIN)
        return {
            "h1-1k": dict(label="HTTP/1.1 keep-alive 1 KiB (wrk -c64)", metric="req/s", feature="h1",
                          targets=proxies[:3] + ["direct"] + proxies[3:], once=wrk("/1k", "rate", secs),
                          warmup=wrk("/1k", "rate", 1), cpu_unit="µs/req", cpu_scale=1e6, **plain),
            "h1-1m": dict(label="HTTP/1.1 keep-alive 1 MiB (wrk -c64)", metric="MB/s", feature="h1",
                          targets=proxies[:3] + ["direct"] + proxies[3:], once=wrk("/1m", "mbps", secs),
                          warmup=wrk("/1m", "mbps", 1), cpu_unit="µs/req", cpu_scale=1e6, **plain),
            "h2": dict(label="HTTP/2 over TLS 1 KiB (h2load 32 conns x 10 streams)", metric="req/s", feature="h2",
                       targets=proxies, once=h2(secs), warmup=h2(1), cpu_unit="µs/req", cpu_scale=1e6,
                       backends=["backend-nginx"], conn_log="tls", backend_port=BACKEND_TLS),
            "grpc": dict(label=f"gRPC unary GetNICList (h2load {a.grpc_conns} conns x {a.grpc_streams} streams)",
                         metric="calls/s", feature="grpc", targets=["dornd", "grpc-callback"], once=grpc(secs),
                         warmup=grpc(1), cpu_unit="µs/call", cpu_scale=1e6),
            "grpc-status": dict(label=f"gRPC unary GetNICList, only calls with grpc-status 0 counted (grpc_load "
                                      f"{a.grpc_conns} conns x {a.grpc_streams} streams)",
                                metric="calls/s", feature="grpc", targets=["dornd", "grpc-callback"],
                                once=grpc_counted(secs), warmup=None, cpu_unit="µs/call", cpu_scale=1e6),
            "tunnel": dict(label=f"WebSocket-style tunnel, {fmt_size(nbytes)} each way", metric="MB/s",
                           feature="tunnel", targets=["dornd", "direct", *POLICY_PEERS],
                           once=lambda t: run_tunnel(port(t, "tunnel"), nbytes, c["load"]), warmup=None,
                           cpu_unit="CPU ms/GiB", cpu_scale=1e3 * (1 << 30) / (2 * nbytes),
                           units_per_run=2 * nbytes / (1 << 30), backends=["tunnel-backend"]),
        }

    def run_rows(self):
        for key, plan in self.row_specs().items():
            if self.args.rows and key not in self.args.rows:
                continue
            row = self.measure(key, plan, self.args.reps)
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
                if self.args.keep:  # what each mapping holds, for a look afterwards
                    for pid in party.pids():
                        try:
                            shutil.copyfile(f"/proc/{pid}/smaps", os.path.join(self.tmp, f"{t}-{pid}-smaps-after"))
                        except OSError:
                            pass
            elif not party.alive():
                self.notes.append(f"{t} exited during the run (status {party.proc.returncode})")
                if t == "dornd":
                    try:
                        with open(os.path.join(self.tmp, "dornd.log"), errors="replace") as f:
                            log("last lines of the dornd log:\n" + "".join(f.readlines()[-20:]))
                    except OSError:
                        pass

    # -- report
    def header(self, elapsed):
        a = self.args
        out = []
        mode = "quick" if a.quick else "full"
        out.append(f"# dornd benchmarks ({mode} run)\n")
        out.append(f"- date: {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, took {elapsed:.0f} s")
        out.append(f"- machine: {cpu_model()}, {os.cpu_count()} CPUs; pinning: proxies on {self.cpus['proxy']}, "
                   f"back-end on {self.cpus['backend']}, load generators on {self.cpus['load']}")
        out.append(f"- {a.reps} repetitions per row, interleaved A B A B, {a.seconds} s per run; medians shown")
        command = os.environ.get("DORN_BENCH_COMMAND") or "bench/bench.py " + " ".join(sys.argv[1:])
        out.append(f"- command: `{command}`; dornd built from "
                   f"{os.environ.get('DORN_BENCH_REVISION', 'an unrecorded revision')}")
        steal, psteal, load_end, busy = self.machine_state()
        out.append(f"- load average when the run began: {self.loadavg}, when it ended: {load_end:.2f}; CPU steal "
                   f"during the run: {steal:.1f}% over all CPUs, {psteal:.1f}% on the proxies' (other work on the "
                   "machine makes absolute figures noisy; the interleaved ratios are the figures to read)")
        out.append("- OpenSSL: every party on its built-in defaults (an empty `OPENSSL_CONF` of the run), not on "
                   "the machine's system-wide configuration")
        if busy:
            out.append("- **noisy run**: the machine was busy (load average or CPU steal above the marks of a "
                       "quiet machine); read the figures as a rough picture only")
        if a.note:
            out.append(f"- note: {a.note}")
        if self.cpu_note:
            out.append(f"- note: {self.cpu_note}")
        for n in self.notes:
            out.append(f"- note: {n}")
        return out

    def machine_state(self):
        """(steal % over all CPUs, steal % on the proxies' CPUs, load average now, busy) for the run so far.
        Busy: half the machine taken by others when the run began, or now beyond what the run's own pinned
        CPUs account for, or more than 5% stolen."""
        (steal0, total0), (psteal0, ptotal0) = self.stat_begin
        steal1, total1 = cpu_times()
        psteal1, ptotal1 = cpu_times(self.proxy_cpu_set)
        steal = 100 * (steal1 - steal0) / max(total1 - total0, 1)
        psteal = 100 * (psteal1 - psteal0) / max(ptotal1 - ptotal0, 1)
        with open("/proc/loadavg") as f:
            load_end = float(f.read().split()[0])
        half = (os.cpu_count() or 1) / 2
        own = len({c for cpus in self.cpus.values() for c in cpus.split(",")})
        busy = float(self.loadavg.split()[0]) > half or load_end - own > half or max(steal, psteal) > 5
        return steal, psteal, load_end, busy

    def peer_lines(self):
        workers, keepalive = self.nginx_shape
        shape = (f"{workers} workers x `keepalive {keepalive}`" if workers > 1
                 else f"1 worker with `keepalive {keepalive}`")
        lines = [
            f"- nginx: {shape} per upstream, i.e. at most {POLICY_IDLE} idle connections per back-end in all, one "
            "worker per proxy CPU; `proxy_ssl_session_reuse off`",
            f"- haproxy: 2 threads, `http-reuse always` with the idle pool shared between threads (no "
            f"`pool-low-conn`), `pool-max-conn {POLICY_IDLE}` on each server (the server's idle connections "
            "across all threads), `no-ssl-reuse` on the TLS one",
        ]
        if self.args.reuse_peers:
            lines.append(f"- nginx-reuse: 2 workers x `keepalive {self.args.nginx_keepalive}`, "
                         "`proxy_ssl_session_reuse on`; haproxy-reuse: 2 threads, `http-reuse always`, no pool "
                         "limit, TLS sessions resumed")
        return lines

    def load_table(self, rows, peers, cost=False):
        def pair(series, r, peer):
            d, p = med(r[series].get("dornd")), med(r[series].get(peer))
            return NA if d is None and p is None else f"{num(d)} / {num(p)}"
        head = ["row", "metric", "dornd", "peer", "peer value", "dornd/peer"]
        if cost:
            head.append("peer on the policy / reusing")
        head += ["CPU unit", "dornd CPU", "peer CPU", "back-end CPU, dornd / peer run",
                 "load generator CPU, dornd / peer run"]
        out = ["| " + " | ".join(head) + " |",
               "|" + "|".join("---" if h in ("row", "metric", "peer", "CPU unit") else "---:" for h in head) + "|"]
        for r in rows:
            d = med(r["samples"].get("dornd"))
            for peer in r["targets"][1:]:
                if peer not in peers:
                    continue
                p = med(r["samples"].get(peer))
                cells = [r["row"], r["metric"], num(d), peer, num(p), ratio(d, p)]
                if cost:
                    cells.append(ratio(med(r["samples"].get(peer.removesuffix("-reuse"))), p))
                cells += [r["cpu_unit"], num(med(r["cpu"].get("dornd"))), num(med(r["cpu"].get(peer))),
                          pair("backend_cpu", r, peer), pair("load_cpu", r, peer)]
                out.append("| " + " | ".join(cells) + " |")
        return out

    def connection_table(self):
        out = ["| row | server | new back-end connections per request | most idle back-end connections "
               "held after a run | server CPU per new back-end TLS connection (µs) | TLS handshakes made |",
               "|---|---|---:|---:|---:|---|"]
        for r in self.rows:
            if not any(r["new_conns"].values()):
                continue
            for t in r["targets"]:
                if t not in r["new_conns"] or not r["new_conns"][t]:
                    continue
                idle = max(r["idle_after"][t]) if r["idle_after"][t] else None
                # Where the peer resumes sessions and keeps its connections, its few
                # new connections say nothing about what a handshake costs it.
                tls = num(med(r["conn_cpu"].get(t))) if r["key"] == "h2" and t not in REUSE_PEERS else "–"
                kinds = sorted(r["handshakes"].get(t, {}).items(), key=lambda kv: -kv[1])
                total = sum(n for _, n in kinds)
                made = ", ".join(f"{k} {100 * n / total:.0f}%" for k, n in kinds[:2]) if kinds else "–"
                out.append(f"| {r['row']} | {t} | {med(r['new_conns'][t]):.3f} | "
                           f"{idle if idle is not None else NA} | {tls} | {made} |")
        return out

    def report(self, elapsed, picture=None):
        a = self.args
        out = self.header(elapsed)
        out.append("")
        out.append("Peers on the daemon's back-end policy (at most 2 idle connections per back-end address, a "
                   "full TLS handshake on every new back-end connection):")
        out.append("")
        out += self.peer_lines()
        out.append("")
        if picture:
            out.append(f"![dornd against its targets]({os.path.basename(picture)})")
            out.append("")
        out.append("## Against peers on the same back-end policy")
        out.append("")
        out += self.load_table(self.rows, set(POLICY_PEERS) | {"direct", "grpc-callback"})
        out.append("")
        out.append("Back-end connections, as the back-end counted them (a log line for the first request of each "
                   "connection, with the TLS version and key exchange) and as the server's open sockets show them "
                   "once the work in flight at the end of a run has settled; CPU per new TLS connection is all the "
                   "server's CPU in the run divided by the full handshakes it made:")
        out.append("")
        out += self.connection_table()
        if a.reuse_peers:
            out.append("")
            out.append("## What the back-end policy costs: the same rows against peers that reuse back-end "
                       "connections freely")
            out.append("")
            out += self.load_table([r for r in self.rows if r["key"] in ("h1-1k", "h1-1m", "h2")],
                                   set(REUSE_PEERS), cost=True)
        errs = [f"{r['row']}: {t} {n}" for r in self.rows for t, n in r["errors"].items() if n]
        out.append("")
        out.append("## Memory")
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
                   "utime+stime from /proc/PID/stat over each run, per request (per call, or per GiB carried for "
                   "the tunnel): of the server's processes; of the back-ends' (the nginx on 33332/33333, or the "
                   "tunnel's end) during the run of the dornd and of the peer; of the load generator (wrk, h2load, "
                   "grpc_load, tunnel_bench) from the run's rusage.")
        out.append("")
        out.append("## Checks")
        out.append("")
        for c in self.checks():
            out.append(f"- {c['label']}: {c['shown']} {verdict(c['ok'])}")
        out.append(f"- {self.policy_check()}")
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

    def row(self, key):
        for r in self.rows:
            if r["key"] == key:
                return r
        return None

    def policy_check(self):
        parts, ok = [], True
        for key in ("h1-1k", "h1-1m", "h2"):
            r = self.row(key)
            seen = [(t, max(r["idle_after"][t])) for t in ("dornd", *POLICY_PEERS) if r and r["idle_after"].get(t)]
            if seen:
                ok = ok and all(n <= POLICY_IDLE for _, n in seen)
                parts.append(f"{key}: " + ", ".join(f"{t} {n}" for t, n in seen))
        label = f"back-end policy held (≤ {POLICY_IDLE} idle back-end connections after each run, most seen)"
        if not parts:
            return f"{label}: {NA}"
        return f"{label}: {'; '.join(parts)} {'held' if ok else 'EXCEEDED'}"

    def checks(self):
        """The daemon's targets: dict(label, shown, ok, value, target, lower) each; `value` and `target`
        are what the picture draws (a ratio to the peer, or to the limit)."""
        checks = []

        def rate(r, t):
            return med(r["samples"].get(t)) if r else None

        def cpu(r, t):
            return med(r["cpu"].get(t)) if r else None

        def add(label, shown, value, target, lower=False, ok=None):
            if ok is None and value is not None:
                ok = value <= target if lower else value >= target
            checks.append(dict(label=label, shown=shown, ok=ok, value=value, target=target, lower=lower))

        def ratio_check(label, r, peer, factor):
            d, p = rate(r, "dornd"), rate(r, peer)
            value = d / p if d is not None and p else None
            add(f"{label} ≥ {factor:g}x {peer}", ratio(d, p), value, factor)

        r = self.row("h1-1k")
        for peer in ("haproxy", "nginx"):
            ratio_check("HTTP/1.1 1 KiB req/s", r, peer, 1.2)
        dc = cpu(r, "dornd")
        peers = [cpu(r, p) for p in ("haproxy", "nginx")]
        value = None if dc is None or None in peers else dc / min(peers)
        add("HTTP/1.1 1 KiB CPU per request below haproxy's and nginx's",
            f"{num(dc)} µs vs {' / '.join(num(p) for p in peers)}", value, 1.0, lower=True,
            ok=None if value is None else value < 1.0)
        r = self.row("h2")
        ratio_check("HTTP/2 over TLS 1 KiB req/s", r, "haproxy", 1.0)
        ratio_check("HTTP/2 over TLS 1 KiB req/s", r, "nginx", 1.2)
        dh = med(r["conn_cpu"].get("dornd")) if r else None
        hh = med(r["conn_cpu"].get("haproxy")) if r else None
        add("CPU per full back-end TLS handshake at or below haproxy's",
            f"{num(dh)} µs vs {num(hh)} µs", dh / hh if dh is not None and hh else None, 1.0, lower=True)
        ratio_check("HTTP/1.1 1 MiB MB/s", self.row("h1-1m"), "haproxy", 3.0)
        r = self.row("tunnel")
        d, p = rate(r, "dornd"), rate(r, "direct")
        add("tunnel ≥ 0.9x direct", ratio(d, p), d / p if d is not None and p else None, 0.9)
        r = self.row("grpc")
        counted = self.row("grpc-status")
        failed = (counted or {}).get("errors", {}).get("dornd")
        d, p = rate(counted, "dornd"), rate(counted, "grpc-callback")
        value = d / p if d is not None and p else None
        ok = None if value is None else value >= 3.0 and not failed
        add("gRPC calls/s ≥ 3x grpc-callback, counted by grpc-status 0, every call grpc-status 0",
            f"{ratio(d, p)} counted by grpc-status ({'no' if not failed else failed} failed calls), "
            f"{ratio(rate(r, 'dornd'), rate(r, 'grpc-callback'))} by h2load", value, 3.0, ok=ok)
        m = self.memory.get("dornd", {})
        idle, per, after = m.get("idle"), m.get("per_conn"), m.get("after")
        add(f"≤ 1 KiB RSS per idle keep-alive connection, {self.args.idle_conns} held", f"{num(per)} KiB",
            per, 1.0, lower=True)
        add("idle RSS after start ≤ 6 MiB", f"{num(idle / 1024) if idle else NA} MiB",
            idle / 1024 / 6 if idle else None, 1.0, lower=True)
        add("RSS after the load ≤ 1.3x idle", ratio(after, idle), after / idle if after and idle else None, 1.3,
            lower=True)
        return checks

    def draw(self, path):
        """One picture: every check's ratio against its target line."""
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError as e:
            log(f"no picture: {e} (bench/packages.sh installs python3-matplotlib)")
            return None
        checks = self.checks()
        panels = [("dornd / peer, higher is better", [c for c in checks if not c["lower"]]),
                  ("dornd / peer, or measured / limit: lower is better", [c for c in checks if c["lower"]])]
        fig, axes = plt.subplots(2, 1, figsize=(11, 7.5),
                                 gridspec_kw={"height_ratios": [len(p[1]) for p in panels]})
        for ax, (title, items) in zip(axes, panels):
            values = [c["value"] for c in items if c["value"]] + [c["target"] for c in items]
            lo, hi = min(values + [0.5]) / 1.6, max(values + [2.0]) * 1.6
            for i, c in enumerate(items):
                y = len(items) - 1 - i
                ax.plot([c["target"]] * 2, [y - 0.38, y + 0.38], color="black", linewidth=2.5, zorder=3)
                if c["value"]:
                    colour = "#2a9d3a" if c["ok"] else "#d1382f"
                    ax.plot([c["target"], c["value"]], [y, y], color=colour, linewidth=6, alpha=0.35,
                            solid_capstyle="butt")
                    ax.plot([c["value"]], [y], "o", color=colour, markersize=10, zorder=4)
                    left = c["value"] < c["target"]
                    ax.annotate(f"{c['value']:.2f}x", (c["value"], y), xytext=(-9 if left else 9, 0),
                                textcoords="offset points", ha="right" if left else "left", va="center",
                                fontsize=8)
                else:
                    ax.annotate("n/a", (c["target"], y), xytext=(8, -3), textcoords="offset points", fontsize=8)
            ax.set_xscale("log")
            ax.set_xlim(lo, hi)
            ax.set_ylim(-0.7, len(items) - 0.3)
            ax.set_yticks(range(len(items)))
            ax.set_yticklabels([c["label"] for c in reversed(items)], fontsize=8)
            ticks = [t for t in (0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 1, 1.5, 2, 3, 5, 10, 20) if lo <= t <= hi]
            ax.set_xticks(ticks)
            ax.set_xticklabels([f"{t:g}x" for t in ticks])
            ax.minorticks_off()
            ax.grid(axis="x", color="#dddddd")
            ax.set_title(title, fontsize=10, loc="left")
        rev = os.environ.get("DORN_BENCH_REVISION", "")
        noisy = " (noisy run: the machine was busy)" if self.machine_state()[3] else ""
        fig.suptitle(f"dornd {rev}{noisy}: each check's ratio (dot; green met, red missed) against its target (bar)",
                     fontsize=11)
        fig.tight_layout()
        fig.savefig(path, dpi=110)
        plt.close(fig)
        return path


def verdict(ok):
    return NA if ok is None else ("met" if ok else "MISSED")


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
    ap.add_argument("--reps", type=int, help="repetitions per row (3 with --quick, 5 otherwise)")
    ap.add_argument("--seconds", type=int, help="seconds per load run (2 with --quick, 10 otherwise)")
    ap.add_argument("--tunnel-mib", type=int, help="MiB the tunnel carries each way (256 with --quick, 1024)")
    ap.add_argument("--idle-conns", type=int, default=10000, help="idle keep-alive connections held for the memory row")
    ap.add_argument("--grpc-conns", type=int, default=16, help="connections of the gRPC load")
    ap.add_argument("--grpc-streams", type=int, default=16, help="concurrent calls per gRPC connection")
    ap.add_argument("--grpc-check-calls", type=int,
                    help="calls the gRPC C++ client makes after the load (500 with --quick, 5000)")
    ap.add_argument("--nginx-keepalive", type=int, default=128,
                    help="idle back-end connections nginx-reuse keeps per worker")
    ap.add_argument("--no-reuse-peers", dest="reuse_peers", action="store_false",
                    help="leave out the second table (peers that reuse back-end connections freely)")
    ap.add_argument("--picture", help="PNG to draw the checks into (default: --out with .png)")
    ap.add_argument("--note", help="a line for the report's head, such as what else the machine was doing")
    ap.add_argument("--keep", action="store_true", help="keep the temp folder (configs, logs)")
    ap.add_argument("--profile", choices=["h1-1k", "h1-1m", "h2", "grpc", "grpc-status", "tunnel"],
                    help="instead of the table: one run of this row against dornd under perf")
    ap.add_argument("--profile-lines", type=int, default=30, help="lines of each perf report section")
    ap.add_argument("--rows", type=lambda v: v.split(","),
                    help="only these rows, comma-separated: h1-1k,h1-1m,h2,grpc,grpc-status,tunnel,memory")
    a = ap.parse_args()
    a.reps = a.reps or (3 if a.quick else 5)
    a.seconds = a.seconds or (2 if a.quick else 10)
    a.tunnel_mib = a.tunnel_mib or (256 if a.quick else 1024)
    a.grpc_check_calls = a.grpc_check_calls or (500 if a.quick else 5000)
    a.tools = os.path.abspath(a.tools)
    if a.picture is None and a.out:
        a.picture = os.path.splitext(a.out)[0] + ".png"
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
    # Every party runs on OpenSSL's built-in defaults: a machine's system-wide
    # configuration (which may put P-384 before X25519, say) would otherwise
    # reach the peers and the load generators that read it and not the daemon,
    # and make their handshakes dearer for no reason of their own.
    os.environ["OPENSSL_CONF"] = os.path.join(tmp, "openssl.cnf")
    write(os.environ["OPENSSL_CONF"], "# OpenSSL's built-in defaults for every party of the run\n")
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
        picture = None
        if a.picture:
            os.makedirs(os.path.dirname(os.path.abspath(a.picture)), exist_ok=True)
            picture = bench.draw(a.picture)
        text = bench.report(time.monotonic() - began, picture)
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
        log(f"wrote {a.out}" + (f" and {picture}" if picture else ""))
    if not a.keep:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
