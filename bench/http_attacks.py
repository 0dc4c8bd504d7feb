#!/usr/bin/env python3
# Attacks on a running exporter over loopback, each a bounded loop that
# prints what the exporter answered and how long it took:
#
#   bench/http_attacks.py stall PORT [--tls]      8 stalled clients, then a scrape and a 404
#   bench/http_attacks.py framing PORT            smuggling-shaped requests: answers, closed?
#   bench/http_attacks.py deadline PORT PID       8 scrapes behind a stopped postmaster (PID
#                                                 gets SIGSTOP, then SIGCONT), then a scrape
#                                                 with a 3 s timeout header and a 404
#   bench/http_attacks.py fds PORT N              N idle keep-alive connections, then a scrape
#                                                 (start the exporter under `ulimit -n 64`)
#
# Start the exporter on the test cluster, e.g.
#   GPDB_DATA_SOURCE_URL=<V6_URL of cluster.env> build/tessellon --web.listen-address=127.0.0.1:PORT
# and, for deadline, on a cluster of its own that may be stopped.
import socket, ssl, sys, time, os, signal, re

TLS = "--tls" in sys.argv

def conn(port):
    s = socket.create_connection(("127.0.0.1", port))
    if TLS:
        ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    return s

def timed_get(port, target, headers=(), timeout=12.0):
    s = conn(port); s.settimeout(timeout)
    req = "GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (target, "".join(h + "\r\n" for h in headers))
    t0 = time.time(); s.sendall(req.encode()); data = b""
    try:
        while b"\r\n\r\n" not in data:
            c = s.recv(65536)
            if not c: break
            data += c
        head = data.split(b"\r\n\r\n")[0].decode(errors="replace")
        length = 0
        for line in head.split("\r\n")[1:]:
            if line.lower().startswith("content-length:"): length = int(line.split(":")[1])
        body = data.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in data else b""
        while len(body) < length:
            c = s.recv(65536)
            if not c: break
            body += c
        status = head.split(" ")[1] if " " in head else "none"
    except socket.timeout:
        status, body = "no answer", b""
    dt = time.time() - t0; s.close()
    return status, dt, body

def stall(port):
    held = []
    for i in range(8):
        s = conn(port)
        s.sendall(b"GET /x#?a?b HTTP/1.1\r\n" if i % 2 == 0 else b"POST /metrics HTTP/1.1\r\nContent-Length: %31%30\r\n\r\n")
        held.append(s)
    time.sleep(0.3)
    for target, headers in [("/metrics", ["X-Prometheus-Scrape-Timeout-Seconds: 9"]), ("/nowhere", [])]:
        st, dt, _ = timed_get(port, target, headers, 10.0)
        print("stall: %-9s -> %-9s in %.3f s" % (target, st, dt))
    for s in held: s.close()

CASES = [
    ("two differing Content-Length", b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 4\r\n\r\n"),
    ("Content-Length: +4", b"POST /metrics HTTP/1.1\r\nContent-Length: +4\r\n\r\n"),
    ("GET with a body holding a request", b"GET /nowhere HTTP/1.1\r\nContent-Length: 34\r\n\r\n"),
    ("Transfer-Encoding : chunked", b"POST /metrics HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n"),
    ("obs-folded Transfer-Encoding", b"POST /metrics HTTP/1.1\r\nTransfer-Encoding: identity\r\n chunked\r\n\r\n0\r\n\r\n"),
    ("rest after a too-long header line", b"GET / HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n"),
    ("Transfer-Encoding: chunked, identity", b"POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n"),
    ("Content-Length: -1", b"POST /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),
]
def framing(port):
    follow = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"  # 25 bytes after each case
    for name, data in CASES:
        s = conn(port); s.settimeout(3.0)
        try: s.sendall(data + follow)
        except OSError: pass
        got = b""; closed = False
        try:
            while True:
                c = s.recv(65536)
                if not c: closed = True; break
                got += c
        except socket.timeout: pass
        except OSError: closed = True
        statuses = [m.decode() for m in re.findall(rb"HTTP/1\.[01] (\d{3})", got)]
        print("framing: %-38s answers %-16s %s" % (name, ",".join(statuses) or "none", "closed" if closed else "held open 3 s"))
        s.close()

def deadline(port, pid):
    os.kill(pid, signal.SIGSTOP)
    try:
        held = []
        for i in range(8):
            s = conn(port); s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"); held.append(s)
        time.sleep(0.5)
        st, dt, _ = timed_get(port, "/metrics", ["X-Prometheus-Scrape-Timeout-Seconds: 3"], 20.0)
        print("deadline: scrape with 3 s header -> %-9s in %.3f s" % (st, dt))
        st, dt, _ = timed_get(port, "/nowhere", [], 5.0)
        print("deadline: 404                    -> %-9s in %.3f s" % (st, dt))
    finally:
        os.kill(pid, signal.SIGCONT)
    for s in held: s.close()

def fds(port, idle):
    held = []
    for i in range(idle):
        try:
            s = conn(port); s.settimeout(2.0)
            s.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"); s.recv(65536); held.append(s)
        except OSError as e:
            held.append(None)
    st, dt, body = timed_get(port, "/metrics", [], 15.0)
    up = [l for l in body.decode(errors="replace").split("\n") if l.startswith("greenplum_up ")]
    sizes = body.count(b"\ngreenplum_node_database_name_mb_size{")
    print("fds: %d idle connections: scrape -> %s in %.2f s, %s, %d database size samples" % (idle, st, dt, up[0] if up else "no greenplum_up", sizes))
    for s in held:
        if s: s.close()

# ---------------------------------------------------------------------------
# The suite: each attack below against two binaries in turn (the one before a
# change and the one after), started here on the test cluster, so both
# figures come from the same run:
#
#   bench/http_attacks.py suite OLD_BINARY NEW_BINARY CLUSTER_ENV [ATTACK...]
#
# ATTACK: keepalive pipeline starvation silent handshake tlsidle (default all).
# Each attack runs from 127.0.0.2 and further loopback addresses while a
# scraper from 127.0.0.1 scrapes 20 times (10 s timeout, kept alive,
# reconnecting when its connection is closed; a scrape counts when answered
# 200 before its deadline); "at the cap" attacks start the
# exporter with 256 descriptors.
import multiprocessing, selectors, subprocess, resource, tempfile, statistics

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def start(binary, env_file, fds=None, tls_dir=None):
    env = dict(os.environ)
    for line in open(env_file):
        if line.startswith("V6_URL="): env["GPDB_DATA_SOURCE_URL"] = line.strip().split("=", 1)[1]
    port = free_port()
    args = [binary, "--web.listen-address=127.0.0.1:%d" % port, "--log.level=error"]
    if tls_dir: args.append("--web.config.file=%s/web.yml" % tls_dir)
    def limit():
        if fds: resource.setrlimit(resource.RLIMIT_NOFILE, (fds, fds))
    proc = subprocess.Popen(args, env=env, preexec_fn=limit, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try: socket.create_connection(("127.0.0.1", port), timeout=0.2).close(); break
        except OSError: time.sleep(0.05)
    return proc, port

def client(port, source, tls=False, timeout=10.0):
    s = socket.socket(); s.settimeout(timeout); s.bind((source, 0)); s.connect(("127.0.0.1", port))
    if tls:
        ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    return s

def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        c = s.recv(65536)
        if not c: raise OSError("closed")
        data += c
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        if line.lower().startswith(b"content-length:"): length = int(line.split(b":")[1])
    while len(body) < length:
        c = s.recv(65536)
        if not c: raise OSError("closed")
        body += c
    return head.split(b" ")[1].decode()

SCRAPE = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n"

def scraper(port, tls=False, count=20, interval=0.5):
    ok, times, s = 0, [], None
    for _ in range(count):
        t0 = time.time()
        for attempt in range(2):  # a kept-alive connection closed meanwhile: one new try
            try:
                if s is None: s = client(port, "127.0.0.1", tls)
                s.sendall(SCRAPE)
                # Answered in time: not cut short by its own deadline (9.75 s).
                if read_answer(s) == "200" and time.time() - t0 < 9.5: ok += 1
                break
            except OSError:
                if s: s.close()
                s = None
        times.append(time.time() - t0)
        time.sleep(max(0, interval - (time.time() - t0)))
    return ok, statistics.median(times)

def sources(n):
    return ["127.0.%d.%d" % (2 + i // 200, 2 + i % 200) for i in range(n)]

# Attackers: one process, non-blocking sockets, until `stop` is set.
def attacker(kind, port, n, stop, counter, spread):
    sel = selectors.DefaultSelector()
    addrs = sources(spread) if spread > 1 else ["127.0.0.2"]
    def opened(i):
        try:
            s = socket.socket(); s.setblocking(False); s.bind((addrs[i % len(addrs)], 0))
            s.connect_ex(("127.0.0.1", port))
        except OSError: return
        if kind == "silent":
            sel.register(s, selectors.EVENT_READ, (i, b"")); return
        if kind == "pipeline":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sel.register(s, selectors.EVENT_WRITE, (i, b"")); return
        sel.register(s, selectors.EVENT_WRITE, (i, b""))
    for i in range(n): opened(i)
    while not stop.is_set():
        for key, ev in sel.select(0.1):
            s, (i, buf) = key.fileobj, key.data
            try:
                if kind == "pipeline":
                    if ev & selectors.EVENT_WRITE: s.send(b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n" * 64)
                    continue
                if ev & selectors.EVENT_WRITE:
                    s.send(SCRAPE if kind != "silent" else b"")
                    sel.modify(s, selectors.EVENT_READ, (i, b"")); continue
                c = s.recv(65536)
                if not c: raise OSError
                buf += c
                if kind != "silent" and b"\r\n\r\n" in buf:
                    head, body = buf.split(b"\r\n\r\n", 1)
                    m = re.search(rb"(?i)content-length: *(\d+)", head)
                    if m and len(body) >= int(m.group(1)):
                        if head.startswith(b"HTTP/1.1 200"): counter.value += 1
                        s.send(SCRAPE); buf = b""
                sel.modify(s, selectors.EVENT_READ, (i, buf))
            except (OSError, ValueError):
                try: sel.unregister(s)
                except (KeyError, ValueError): pass
                s.close(); opened(i)
    for key in list(sel.get_map().values()): key.fileobj.close()

def handshaker(port, stop, counter):
    ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    while not stop.is_set():
        try:
            s = socket.socket(); s.bind(("127.0.0.2", 0)); s.connect(("127.0.0.1", port))
            ctx.wrap_socket(s).close()
            with counter.get_lock(): counter.value += 1
        except OSError: pass

def make_tls():
    d = tempfile.mkdtemp(prefix="tessellon-attacks-")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", d + "/key.pem", "-out", d + "/cert.pem", "-days", "2",
                    "-subj", "/CN=localhost"], check=True, capture_output=True)
    open(d + "/web.yml", "w").write("tls_server_config:\n  cert_file: %s/cert.pem\n  key_file: %s/key.pem\n" % (d, d))
    return d

def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"): return int(line.split()[1])

def run_attack(name, binary, env_file, tls_dir):
    at_cap = name in ("pipeline", "starvation", "silent")
    tls = name in ("handshake", "tlsidle")
    proc, port = start(binary, env_file, 256 if at_cap else None, tls_dir if tls else None)
    try:
        if name == "tlsidle":
            base = rss_kib(proc.pid); held = []
            for _ in range(500):
                s = client(port, "127.0.0.2", True); s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n")
                read_answer(s); held.append(s)
            time.sleep(0.5)
            grown = rss_kib(proc.pid) - base
            for s in held: s.close()
            return "500 idle TLS connections: %.1f KiB resident each" % (grown / 500.0)
        stop = multiprocessing.Event(); counter = multiprocessing.Value("l", 0)
        if name == "handshake":
            procs = [multiprocessing.Process(target=handshaker, args=(port, stop, counter)) for _ in range(4)]
        else:
            kind = {"keepalive": "scrape", "starvation": "scrape"}.get(name, name)
            n = {"keepalive": 400, "pipeline": 300, "starvation": 300, "silent": 400}[name]
            spread = 16 if name == "starvation" else 1
            procs = [multiprocessing.Process(target=attacker, args=(kind, port, n, stop, counter, spread))]
        for p in procs: p.start()
        time.sleep(2)
        before = counter.value; t0 = time.time()
        ok, median = scraper(port, tls)
        rate = (counter.value - before) / (time.time() - t0)
        fresh = 0
        if at_cap:
            for _ in range(3):
                try:
                    s = client(port, "127.0.0.1", False, 5.0); s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n")
                    if read_answer(s) == "404": fresh += 1
                    s.close()
                except OSError: pass
        stop.set()
        for p in procs: p.join()
        what = "handshakes/s" if name == "handshake" else "attacker 200s/s"
        extra = ", new clients %d of 3" % fresh if at_cap else ""
        return "scraper %2d of 20 (median %.3f s)%s, %s %.0f" % (ok, median, extra, what, rate)
    finally:
        proc.terminate(); proc.wait()

def suite(old, new, env_file, names):
    tls_dir = make_tls()
    for name in names or ["keepalive", "pipeline", "starvation", "silent", "handshake", "tlsidle"]:
        for label, binary in (("before", old), ("after", new)):
            print("%-10s %-6s %s" % (name, label, run_attack(name, binary, env_file, tls_dir)), flush=True)

if __name__ == "__main__":
    what = sys.argv[1]
    if what == "suite": suite(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]); sys.exit(0)
    port = int(sys.argv[2])
    if what == "stall": stall(port)
    elif what == "framing": framing(port)
    elif what == "deadline": deadline(port, int(sys.argv[3]))
    elif what == "fds": fds(port, int(sys.argv[3]))
