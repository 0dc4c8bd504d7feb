#!/usr/bin/env python3
# What one request costs the exporter in memory while it is held, by the
# shape of its head: each binary given is started in turn, on a free
# loopback port, with a database that accepts and never answers, so the
# first scrape hangs and every later /metrics request waits parked behind
# it. N connections then send one head each; the resident memory the
# exporter gained, divided by N, is the cost of one held request.
#
#   bench/http_request_cost.py [--connections N] BINARY [BINARY...]
#
# e.g. an old build and this one, to compare them in the same run:
#   bench/http_request_cost.py ../old-build/tessellon build/tessellon
import os, socket, subprocess, sys, time

HEAD_BYTES = 256 * 1024 - 1024

def prometheus_head():
    return (b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9297\r\nUser-Agent: Prometheus/2.45.0\r\n"
            b"Accept: application/openmetrics-text;version=1.0.0;q=0.5,text/plain;version=0.0.4;q=0.4,*/*;q=0.1\r\n"
            b"Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n")

def empty_fields_head():
    line = b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
    return line + b"a:\r\n" * ((HEAD_BYTES - len(line)) // 4) + b"\r\n"

def wide_fields_head():
    line = b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
    per = (HEAD_BYTES - len(line)) // 99
    return line + b"".join(b"X-%02d: " % i + b"v" * (per - 8) + b"\r\n" for i in range(99)) + b"\r\n"

SHAPES = [
    ("a Prometheus scrape's head", prometheus_head),
    ("65,000 empty fields (256 KiB)", empty_fields_head),
    ("99 wide fields (256 KiB)", wide_fields_head),
]

def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"): return int(line.split()[1])
    return 0

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    return port

def silent_database():
    # Accepts and never answers: libpq waits for the server's first message.
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0)); s.listen(64)
    return s

def answer_of(sock):
    sock.setblocking(False)
    try:
        data = sock.recv(200)
        if not data: return "closed"
        return data.split(b"\r\n")[0].decode(errors="replace")
    except BlockingIOError:
        return "held"
    except OSError:
        return "reset"

def measure(binary, shape, connections):
    db = silent_database()
    port = free_port()
    env = dict(os.environ, GPDB_DATA_SOURCE_URL="postgresql://u@127.0.0.1:%d/d?sslmode=disable" % db.getsockname()[1])
    proc = subprocess.Popen([binary, "--web.listen-address=127.0.0.1:%d" % port],
                            env=env, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try: socket.create_connection(("127.0.0.1", port)).close(); break
            except OSError: time.sleep(0.05)
        # The scrape that hangs on the silent database, so the others park.
        hung = socket.create_connection(("127.0.0.1", port))
        hung.sendall(prometheus_head())
        time.sleep(0.3)
        before = rss_kib(proc.pid)
        head = shape()
        held = []
        for _ in range(connections):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(head)
            held.append(s)
        time.sleep(1.0)
        after = rss_kib(proc.pid)
        answers = {}
        for s in held:
            a = answer_of(s); answers[a] = answers.get(a, 0) + 1
        per = (after - before) * 1024 / connections
        return len(head), per, answers
    finally:
        proc.kill(); proc.wait(); db.close()

def main():
    args = sys.argv[1:]
    connections = 300
    if args[:1] == ["--connections"]:
        connections = int(args[1]); args = args[2:]
    if not args:
        print(__doc__ if __doc__ else "usage: http_request_cost.py [--connections N] BINARY..."); sys.exit(2)
    for binary in args:
        print("== %s (%d connections)" % (binary, connections))
        for name, shape in SHAPES:
            size, per, answers = measure(binary, shape, connections)
            print("  %-32s %7d bytes: %9.0f bytes resident per connection (%.2fx); answers %s"
                  % (name, size, per, per / size, answers))

main()
