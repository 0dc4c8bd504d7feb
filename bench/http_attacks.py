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

if __name__ == "__main__":
    what, port = sys.argv[1], int(sys.argv[2])
    if what == "stall": stall(port)
    elif what == "framing": framing(port)
    elif what == "deadline": deadline(port, int(sys.argv[3]))
    elif what == "fds": fds(port, int(sys.argv[3]))
