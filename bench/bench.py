#!/usr/bin/env python3
"""Data path benchmark: direct loopback, a two-hop socat chain and the relay
with the client, side by side, measured with iperf3.

Started by scripts/bench, which builds the programs first. Needs iperf3 and
socat; the relay setup also needs quorvel-server and
quorvel-bench-client (skipped with a note when the service is missing).
Writes Markdown to bench/results/<date>-<commit>.md.
"""

import argparse
import datetime
import json
import multiprocessing
import os
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
GIB = 1024 ** 3
UDP_PAYLOAD = 1200
# (label, offered rate, reverse): public → local, and local → public
# (iperf3 -R: the local server sends, the client carries to the relay).
UDP_CASES = (("200 Mbit/s", "200M", False), ("1 Gbit/s", "1G", False),
             ("200 Mbit/s local → public", "200M", True), ("1 Gbit/s local → public", "1G", True))


# ---- /proc ---------------------------------------------------------------------


def cpu_seconds(pid, children=True):
    """User + system CPU seconds of a process (all its threads), with those
    of its children that have ended and been waited for."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime is field 14.
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    total = utime + stime + (cutime + cstime if children else 0)
    return total / CLK_TCK


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def child_pids(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return out


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        for c in child_pids(todo.pop()):
            out.append(c)
            todo.append(c)
    return out


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(int(target[8:-1]))
    except OSError:
        pass
    return inodes


def parse_proc_net_udp(text):
    """{inode: drops} from the text of /proc/net/udp or /proc/net/udp6."""
    out = {}
    for line in text.splitlines()[1:]:
        parts = line.split()
        if len(parts) < 13:
            continue
        out[int(parts[9])] = int(parts[-1])
    return out


def udp_drops_by_inode():
    out = {}
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(name) as f:
                out.update(parse_proc_net_udp(f.read()))
        except OSError:
            pass
    return out


def udp_rcvbuf_errors():
    with open("/proc/net/snmp") as f:
        lines = [l.split() for l in f if l.startswith("Udp:")]
    head, values = lines[0], lines[1]
    return int(values[head.index("RcvbufErrors")])


def machine_facts():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024
    return {"cpu": model, "cores": os.cpu_count(), "memory_mib": mem, "kernel": os.uname().release}


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---- iperf3 ---------------------------------------------------------------------


def parse_iperf(report, udp):
    """The figures of one iperf3 -J report. Raises ValueError for a failed run."""
    if "error" in report:
        raise ValueError(report["error"])
    end = report.get("end") or {}
    reverse = bool(report.get("start", {}).get("test_start", {}).get("reverse", 0))
    cpu = end.get("cpu_utilization_percent", {})
    # The host is the iperf3 client; with -R the server sends.
    sender_cpu, receiver_cpu = cpu.get("host_total", 0.0), cpu.get("remote_total", 0.0)
    if reverse:
        sender_cpu, receiver_cpu = receiver_cpu, sender_cpu
    out = {"sender_cpu_percent": sender_cpu, "receiver_cpu_percent": receiver_cpu}
    received = end.get("sum_received")
    if received is None:
        raise ValueError("no receiver figures in the report")
    out["bits_per_second"] = received["bits_per_second"]
    out["bytes"] = received["bytes"]
    out["seconds"] = received["seconds"]
    if udp:
        sent = end["sum_sent"]
        size = report.get("start", {}).get("test_start", {}).get("blksize") or UDP_PAYLOAD
        # What the receiver got, counted by its bytes: the packet counts of
        # the summaries mix the sender's and the receiver's views.
        delivered = received["bytes"] // size
        out["datagrams_sent"] = sent["packets"]
        out["offered_bits_per_second"] = sent["bits_per_second"]
        out["datagrams_delivered"] = delivered
        out["datagrams_lost"] = max(0, sent["packets"] - delivered)
        out["lost_percent"] = 100.0 * out["datagrams_lost"] / sent["packets"] if sent["packets"] else 0.0
    return out


def summary(values):
    """(min, median, max) of the values, or None when there are none."""
    values = [v for v in values if v is not None]
    if not values:
        return None
    return (min(values), statistics.median(values), max(values))


def ratio(a, b):
    if a is None or b is None or b[1] == 0:
        return None
    return a[1] / b[1]


def fmt_summary(s, scale=1.0, digits=2):
    if s is None:
        return "—"
    lo, mid, hi = (v * scale for v in s)
    return f"{mid:.{digits}f} ({lo:.{digits}f}–{hi:.{digits}f})"


def fmt_ratio(r):
    return "—" if r is None else f"{r:.2f}×"


# ---- processes and ports ----------------------------------------------------------


def free_port():
    """A port number free for both TCP and UDP on 127.0.0.1."""
    for _ in range(50):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            u.close()
            t.close()
    raise RuntimeError("no free port")


def wait_listening(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


class Proc:
    """A started program whose JSON stdout lines are collected."""

    def __init__(self, name, argv, env=None):
        self.name = name
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.pid = self.p.pid
        self.lines = []
        self.stats = {}
        self.cond = threading.Condition()
        self.err = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            try:
                j = json.loads(line)
            except ValueError:
                j = {"text": line.rstrip()}
            with self.cond:
                if isinstance(j, dict) and "stats" in j:
                    self.stats = j["stats"]
                else:
                    self.lines.append(j)
                self.cond.notify_all()

    def _read_err(self):
        for line in self.p.stderr:
            self.err.append(line.rstrip())
            del self.err[:-20]

    def wait_line(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for j in self.lines:
                    if pred(j):
                        return j
                left = deadline - time.monotonic()
                if left <= 0 or self.p.poll() is not None:
                    raise RuntimeError(f"{self.name}: no expected line; output {self.lines[-5:]} {self.err[-5:]}")
                self.cond.wait(min(left, 0.2))

    def wait_stats(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not pred(self.stats):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.2))
            return True

    def current_stats(self):
        with self.cond:
            return dict(self.stats)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


# ---- setups -------------------------------------------------------------------------


class Direct:
    name = "direct"

    def __init__(self, local_port):
        self.host, self.port = "127.0.0.1", local_port

    def processes(self):
        return {}

    def stop(self):
        pass


class SocatChain:
    """Two socat hops, public → hop 1 → hop 2 → local, for TCP and UDP on
    the same port numbers. Each hop forks one child per connection; a hop's
    CPU is its process's own plus its waited-for children's."""

    name = "socat chain"

    def __init__(self, local_port):
        self.host = "127.0.0.1"
        self.port = free_port()
        middle = free_port()
        self.procs = {}
        for hop, (listen, to) in (("hop 1", (self.port, middle)), ("hop 2", (middle, local_port))):
            for proto in ("tcp", "udp"):
                if proto == "tcp":
                    argv = ["socat", "-b", "65536", f"TCP4-LISTEN:{listen},bind=127.0.0.1,fork,reuseaddr",
                            f"TCP4:127.0.0.1:{to}"]
                else:
                    # Children end after 2 idle seconds and are then counted.
                    argv = ["socat", "-b", "65536", "-T", "2", f"UDP4-LISTEN:{listen},bind=127.0.0.1,fork,reuseaddr",
                            f"UDP4:127.0.0.1:{to}"]
                self.procs[(hop, proto)] = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port)
        wait_listening(middle)

    def processes(self):
        return {k: p.pid for k, p in self.procs.items()}

    def settle(self, timeout=6.0):
        """Waits until every per-connection child has ended and been counted."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not any(child_pids(p.pid) for p in self.procs.values()):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        for p in self.procs.values():
            p.terminate()
        for p in self.procs.values():
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


class Server:
    """quorvel-server on loopback, with the client configuration it writes."""

    def __init__(self, binary, workdir, users=None):
        self.config = os.path.join(workdir, "client.toml")
        # Every bench peer comes from 127.0.0.1: the per-address caps that
        # guard a real server against one host would cut the memory case's
        # thousand streams at 64.
        argv = [binary, "--listen", "127.0.0.1:0", "--public-bind", "127.0.0.1", "--quiet", "--write-client-config",
                self.config, "--streams-per-address", "100000", "--udp-sessions-per-address", "100000",
                "--connections-per-address", "100000"]
        # Without a users file the built-in demo user signs in.
        argv += ["--users", users] if users else ["--demo"]
        self.proc = Proc("quorvel-server", argv)
        self.info = self.proc.wait_line(lambda j: isinstance(j, dict) and "text" not in j, 20)
        self.pid = self.proc.pid

    def stop(self):
        self.proc.stop()


class Relay:
    """The server and one quorvel-bench-client publishing the local port."""

    name = "relay + client"

    def __init__(self, service, client_binary, local_port, account, mode="tcp_udp"):
        self.service = service
        env = dict(os.environ, QUORVEL_BENCH_PASSWORD=account["password"])
        argv = [client_binary, "--config", service.config, "--email", account["email"], "--local-port",
                str(local_port), "--mode", mode, "--stats-ms", "200"]
        self.client = Proc("quorvel-bench-client", argv, env=env)
        started = self.client.wait_line(lambda j: j.get("event") in ("relay_started", "error"), 30)
        if started.get("event") != "relay_started":
            self.client.stop()
            raise RuntimeError(f"client did not publish: {started}")
        self.host = started["public_host"] or "127.0.0.1"
        if self.host in ("localhost", "0.0.0.0"):
            self.host = "127.0.0.1"
        self.port = int(started["public_port"])

    def processes(self):
        return {"client": self.client.pid, "service": self.service.pid}

    def stop(self):
        self.client.stop()


# ---- UDP loss attribution ---------------------------------------------------------------


class UDPDropWatch:
    """Samples the kernel's per-socket UDP drop counters while a run goes and
    files them under the process that owns each socket."""

    def __init__(self, owners):
        self.owners = owners  # label -> pid (descendants included)
        self.base = {}
        self.last = {}
        self.label = {}
        self.stop_flag = threading.Event()
        self.global_base = udp_rcvbuf_errors()
        self.sample()
        self.base = dict(self.last)
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def sample(self):
        owned = {}
        for label, pid in self.owners.items():
            for p in [pid] + descendants(pid):
                for inode in socket_inodes(p):
                    owned[inode] = label
        drops = udp_drops_by_inode()
        for inode, label in owned.items():
            if inode in drops:
                self.label[inode] = label
                self.last[inode] = max(self.last.get(inode, 0), drops[inode])

    def _loop(self):
        while not self.stop_flag.wait(0.1):
            self.sample()

    def finish(self):
        self.stop_flag.set()
        self.thread.join()
        self.sample()
        out = {}
        for inode, value in self.last.items():
            label = self.label[inode]
            out[label] = out.get(label, 0) + value - self.base.get(inode, 0)
        out["all sockets"] = udp_rcvbuf_errors() - self.global_base
        return out


# ---- measurements ------------------------------------------------------------------------


def run_iperf(host, port, seconds, streams=1, reverse=False, udp_rate=None):
    argv = ["iperf3", "-c", host, "-p", str(port), "-J", "-t", str(seconds), "-P", str(streams),
            "--connect-timeout", "5000"]
    if reverse:
        argv.append("-R")
    if udp_rate:
        argv += ["-u", "-b", udp_rate, "-l", str(UDP_PAYLOAD)]
    for attempt in range(3):
        p = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
        # The server may still hold the previous test's UDP port for a moment.
        if "Address already in use" not in p.stdout + p.stderr:
            break
        time.sleep(2)
    try:
        report = json.loads(p.stdout)
    except ValueError:
        raise ValueError(f"iperf3 gave no report: {p.stderr.strip()[:200]}")
    return parse_iperf(report, udp=bool(udp_rate))


def measure(setup, seconds, streams=1, reverse=False, udp_rate=None):
    """One iperf3 run through a setup, with the CPU of the setup's processes."""
    pids = setup.processes()
    before = {k: cpu_seconds(pid) for k, pid in pids.items()}
    client_stats = setup.client.current_stats() if isinstance(setup, Relay) else {}
    watch = None
    if udp_rate:
        owners = {process_label(k): pid for k, pid in pids.items() if not isinstance(k, tuple) or k[1] == "udp"}
        owners["local server"] = setup.local_server_pid
        watch = UDPDropWatch(owners)
    t0 = time.monotonic()
    try:
        r = run_iperf(setup.host, setup.port, seconds, streams, reverse, udp_rate)
    finally:
        drops = watch.finish() if watch else None
    if isinstance(setup, SocatChain):
        setup.settle()
    wall = time.monotonic() - t0
    cpu = {k: cpu_seconds(pid) - before[k] for k, pid in pids.items()}
    r["cpu"] = cpu
    # Shares of a core over the transfer itself, not the set-up around it.
    r["wall"] = r.get("seconds") or wall
    r["drops"] = drops
    if isinstance(setup, Relay):
        time.sleep(0.3)  # one more stats line from the client
        after = setup.client.current_stats()
        r["client_udp_queue_drops"] = after.get("udp_drops", 0) - client_stats.get("udp_drops", 0)
        # Datagrams the client carried in the test's direction: to the local
        # server, or (reverse) from it to the relay.
        carried = "udp_to_relay" if reverse else "udp_to_local"
        r["client_udp_carried"] = after.get(carried, 0) - client_stats.get(carried, 0)
    return r


def process_label(key):
    """"client", "service", or "socat hop 1" for a socat hop's (hop, protocol) key."""
    return key if isinstance(key, str) else f"socat {key[0]}"


def per_hop_cpu(r):
    """CPU seconds of one hop of a setup: the client, or the mean socat hop."""
    cpu = r["cpu"]
    if "client" in cpu:
        return cpu["client"]
    hops = {}
    for (hop, _proto), v in cpu.items():
        hops[hop] = hops.get(hop, 0.0) + v
    return sum(hops.values()) / len(hops) if hops else None


def busiest(r):
    """The process nearest to saturating a core, as (label, percent of a core)."""
    load = {"iperf3 sender": r["sender_cpu_percent"], "iperf3 receiver": r["receiver_cpu_percent"]}
    for k, v in r["cpu"].items():
        label = process_label(k)
        load[label] = load.get(label, 0.0) + 100.0 * v / r["wall"]
    label = max(load, key=load.get)
    return label, load[label]


class HoldServer:
    """A local server that accepts TCP connections and keeps them open, idle."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        sel = selectors.DefaultSelector()
        sel.register(self.sock, selectors.EVENT_READ)
        while not self.stop_flag.is_set():
            for _key, _ in sel.select(0.1):
                try:
                    while True:
                        c, _ = self.sock.accept()
                        self.conns.append(c)
                except BlockingIOError:
                    pass

    def close(self):
        self.stop_flag.set()
        self.thread.join()
        for c in self.conns:
            c.close()
        self.sock.close()


def measure_memory(service, client_binary, account, streams):
    """Resident memory of a fresh client: idle after registration, then with
    `streams` open idle TCP streams."""
    hold = HoldServer()
    relay = Relay(service, client_binary, hold.port, account, mode="tcp_only")
    conns = []
    try:
        time.sleep(1.0)
        idle = rss_bytes(relay.client.pid)
        for _ in range(streams):
            conns.append(socket.create_connection((relay.host, relay.port), timeout=10))
        ok = relay.client.wait_stats(lambda s: s.get("opened", 0) >= streams, 60)
        deadline = time.monotonic() + 30
        while len(hold.conns) < streams and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1.0)
        loaded = rss_bytes(relay.client.pid)
        if not ok or len(hold.conns) < streams:
            raise RuntimeError(f"only {relay.client.current_stats().get('opened')} streams opened")
        return {"idle": idle, "loaded": loaded, "per_stream": (loaded - idle) / streams}
    finally:
        for c in conns:
            c.close()
        relay.stop()
        hold.close()


def measure_soak(relay, seconds, interval=10.0):
    """The client's resident memory, sampled while four streams carry data
    both ways for `seconds`."""
    argv = ["iperf3", "-c", relay.host, "-p", str(relay.port), "-J", "-t", str(seconds), "-P", "4", "--bidir",
            "--connect-timeout", "5000"]
    # The report of a long run is larger than a pipe holds: iperf3 would
    # block writing it while nobody reads, so it goes to a file.
    with tempfile.TemporaryFile(mode="w+") as out_file, tempfile.TemporaryFile(mode="w+") as err_file:
        p = subprocess.Popen(argv, stdout=out_file, stderr=err_file, text=True)
        samples = []
        t0 = time.monotonic()
        while p.poll() is None:
            samples.append((time.monotonic() - t0, rss_bytes(relay.client.pid)))
            if time.monotonic() - t0 > seconds + 120:
                p.kill()
                p.wait()
                raise RuntimeError(f"soak transfer did not end after {seconds} s")
            try:
                p.wait(interval)
            except subprocess.TimeoutExpired:
                pass
        out_file.seek(0)
        err_file.seek(0)
        out, err = out_file.read(), err_file.read()
    try:
        parse_iperf(json.loads(out), udp=False)
    except ValueError as e:
        raise RuntimeError(f"soak transfer failed: {e} {err.strip()[:200]}")
    return samples


# ---- small-packet latency ----------------------------------------------------------------

LATENCY_SIZE = 64


class GameServer:
    """The local "game server" of the latency case, on one port for TCP and
    UDP, in a process of its own with one event loop (no thread of it waits
    for another's interpreter lock): it echoes every datagram; a TCP
    connection whose first byte is b"E" is echoed, one whose first byte is
    b"D" gets an endless download (a player fetching a map)."""

    def __init__(self):
        self.port = free_port()
        ctx = multiprocessing.get_context("fork")
        ready = ctx.Event()
        self.proc = ctx.Process(target=GameServer._run, args=(self.port, ready), daemon=True)
        self.proc.start()
        if not ready.wait(10):
            raise RuntimeError("the game server did not start")

    @staticmethod
    def _run(port, ready):
        sel = selectors.DefaultSelector()
        tcp = socket.create_server(("127.0.0.1", port), backlog=64)
        tcp.setblocking(False)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", port))
        udp.setblocking(False)
        sel.register(tcp, selectors.EVENT_READ, "accept")
        sel.register(udp, selectors.EVENT_READ, "udp")
        block = memoryview(bytes(256 * 1024))
        kinds = {}
        ready.set()
        while True:
            for key, events in sel.select():
                sock, what = key.fileobj, key.data
                try:
                    if what == "accept":
                        c, _ = sock.accept()
                        c.setblocking(False)
                        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        sel.register(c, selectors.EVENT_READ, "new")
                    elif what == "udp":
                        while True:
                            d, a = sock.recvfrom(65536)
                            sock.sendto(d, a)
                    elif what == "new":
                        kind = sock.recv(1)
                        if kind == b"D":
                            sel.modify(sock, selectors.EVENT_WRITE, "download")
                        elif kind == b"E":
                            sel.modify(sock, selectors.EVENT_READ, "echo")
                        else:
                            sel.unregister(sock)
                            sock.close()
                    elif what == "echo":
                        d = sock.recv(65536)
                        if not d:
                            sel.unregister(sock)
                            sock.close()
                        else:
                            sock.setblocking(True)  # 64-byte answers: never more than the buffer holds
                            sock.sendall(d)
                            sock.setblocking(False)
                    elif what == "download":
                        sock.send(block)
                except BlockingIOError:
                    pass
                except OSError:
                    try:
                        sel.unregister(sock)
                    except (KeyError, ValueError):
                        pass
                    sock.close()

    def stop(self):
        self.proc.kill()
        self.proc.join(5)


class Download:
    """One bulk TCP download through a setup, in a process of its own, read
    and dropped as fast as it comes."""

    def __init__(self, host, port):
        ctx = multiprocessing.get_context("fork")
        self.count = ctx.Value("q", 0, lock=False)
        self.stopping = ctx.Event()
        self.t0 = time.monotonic()
        self.proc = ctx.Process(target=Download._run, args=(host, port, self.count, self.stopping), daemon=True)
        self.proc.start()

    @staticmethod
    def _run(host, port, count, stopping):
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(b"D")
        s.settimeout(0.2)
        buf = bytearray(1 << 20)
        while not stopping.is_set():
            try:
                n = s.recv_into(buf)
            except socket.timeout:
                continue
            except OSError:
                break
            if not n:
                break
            count.value += n
        s.close()

    def stop(self):
        seconds = time.monotonic() - self.t0
        self.stopping.set()
        self.proc.join(5)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()
        return self.count.value * 8 / seconds if seconds > 0 else 0.0


def percentiles(values):
    v = sorted(values)
    if not v:
        return None
    pick = lambda q: v[min(len(v) - 1, int(q * len(v)))]
    return {"p50": pick(0.50), "p90": pick(0.90), "p99": pick(0.99), "max": v[-1], "n": len(v)}


def tcp_round_trips(host, port, count, gap):
    s = socket.create_connection((host, port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"E")
    msg = os.urandom(LATENCY_SIZE)
    out = []
    try:
        for _ in range(count):
            t0 = time.perf_counter()
            s.sendall(msg)
            got = b""
            while len(got) < LATENCY_SIZE:
                d = s.recv(LATENCY_SIZE - len(got))
                if not d:
                    raise RuntimeError("the echo connection closed")
                got += d
            out.append(time.perf_counter() - t0)
            if got != msg:
                raise RuntimeError("the echo came back changed")
            time.sleep(gap)
    finally:
        s.close()
    return out


def udp_round_trips(host, port, count, gap):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.0)
    out, lost = [], 0
    try:
        for i in range(count):
            msg = i.to_bytes(4, "big") + os.urandom(LATENCY_SIZE - 4)
            t0 = time.perf_counter()
            s.sendto(msg, (host, port))
            while True:
                try:
                    d, _ = s.recvfrom(2048)
                except socket.timeout:
                    lost += 1
                    break
                if d == msg:
                    out.append(time.perf_counter() - t0)
                    break
            time.sleep(gap)
    finally:
        s.close()
    return out, lost


def measure_latency(setup, count, gap, with_download):
    download = Download(setup.host, setup.port) if with_download else None
    try:
        if download:
            time.sleep(1.0)  # the download reaches its pace
        tcp = tcp_round_trips(setup.host, setup.port, count, gap)
        udp, lost = udp_round_trips(setup.host, setup.port, count, gap)
    finally:
        rate = download.stop() if download else None
    return {"tcp": percentiles(tcp), "udp": percentiles(udp), "udp_lost": lost, "download_bps": rate}


LATENCY_CASES = [("idle", False), ("beside a download", True)]


def run_latency_cases(args, wanted, service, client_bin, account, rate_setups, notes):
    """The latency case on setups of its own whose local server is a
    GameServer; the rate tests' publication ends first (a plan may allow one
    at a time)."""
    for s in rate_setups:
        if isinstance(s, Relay):
            s.stop()
    game = GameServer()
    setups = []
    out = []
    try:
        if "direct" in wanted:
            setups.append(Direct(game.port))
        if "socat" in wanted:
            setups.append(SocatChain(game.port))
        if "relay" in wanted and service:
            setups.append(Relay(service, client_bin, game.port, account))
        for case, with_download in LATENCY_CASES:
            for s in setups:
                try:
                    out.append((case, s.name, measure_latency(s, args.latency_count, 0.002, with_download)))
                except (OSError, RuntimeError) as e:
                    notes.append(f"latency {case}, {s.name} failed: {e}")
                print(f"bench: latency {case}: {s.name}", file=sys.stderr)
    finally:
        for s in setups:
            s.stop()
        game.stop()
    return out


# ---- report ----------------------------------------------------------------------------


TCP_CASES = [
    ("public → local, 1 stream", 1, False),
    ("public → local, 4 streams", 4, False),
    ("local → public, 1 stream", 1, True),
    ("local → public, 4 streams", 4, True),
]


def git(*args):
    try:
        return subprocess.run(["git", *args], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def write_report(path, meta, tcp, udp, memory, notes, soak=None, latency=None):
    L = []
    L.append(f"# Data path benchmark, {meta['date']}")
    L.append("")
    L.append(f"- Commit: `{meta['commit']}`{' (with local changes)' if meta['dirty'] else ''}")
    m = meta["machine"]
    L.append(f"- Machine: {m['cpu']}, {m['cores']} cores, {m['memory_mib']} MiB, Linux {m['kernel']}")
    L.append(f"- Load average (1, 5, 15 min): {meta['load_before']} before, {meta['load_after']} after")
    L.append(f"- Runs per figure: {meta['runs']} of {meta['seconds']} s each; figures are median (min–max)")
    L.append("- Topology: iperf3 client → [nothing | socat → socat | relay server → client] → iperf3 server, "
             "all on 127.0.0.1")
    for n in notes:
        L.append(f"- {n}")
    L.append("")
    L.append("## TCP")
    L.append("")
    L.append("Rates in Gbit/s as iperf3's receiver counts them. CPU in seconds per GiB carried: the client, "
             "or one socat hop (the mean of the two hops, each with its per-connection children).")
    L.append("")
    L.append("| test | direct | socat chain | relay + client | relay / socat | relay / direct "
             "| client CPU s/GiB | socat hop CPU s/GiB | client / hop | service CPU s/GiB | busiest process (% of a core) |")
    L.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, rows in tcp:
        rate = {k: summary([r["bits_per_second"] for r in v]) for k, v in rows.items()}
        cpu = {k: summary([per_hop_cpu(r) / (r["bytes"] / GIB) for r in v
                           if r["bytes"] and per_hop_cpu(r) is not None])
               for k, v in rows.items()}
        svc = summary([r["cpu"]["service"] / (r["bytes"] / GIB) for r in rows.get(Relay.name, []) if r["bytes"]])
        busy = []
        for k in (SocatChain.name, Relay.name):
            if rows.get(k):
                label, pct = busiest(sorted(rows[k], key=lambda r: r["bits_per_second"])[len(rows[k]) // 2])
                busy.append(f"{k}: {label} {pct:.0f}")
        L.append(f"| {name} | {fmt_summary(rate.get(Direct.name), 1e-9)} | {fmt_summary(rate.get(SocatChain.name), 1e-9)} "
                 f"| {fmt_summary(rate.get(Relay.name), 1e-9)} | {fmt_ratio(ratio(rate.get(Relay.name), rate.get(SocatChain.name)))} "
                 f"| {fmt_ratio(ratio(rate.get(Relay.name), rate.get(Direct.name)))} "
                 f"| {fmt_summary(cpu.get(Relay.name))} | {fmt_summary(cpu.get(SocatChain.name))} "
                 f"| {fmt_ratio(ratio(cpu.get(Relay.name), cpu.get(SocatChain.name)))} | {fmt_summary(svc)} "
                 f"| {'; '.join(busy) or '—'} |")
    L.append("")
    L.append("## UDP")
    L.append("")
    L.append(f"{UDP_PAYLOAD}-byte datagrams, one stream, public → local unless the case says local → public "
             "(iperf3 -R: the local server sends). Delivered as the receiving iperf3 counts them. Lost datagrams by "
             "where the kernel or the client dropped them (sums over the runs); "
             "\"other\" is what no counter explains (in flight at the end, or dropped inside a program).")
    L.append("")
    L.append("Client carried: the datagrams the client handed to the local server's socket (local → public: to "
             "the relay connection), per second (what the local server then dropped is under \"local server "
             "socket\"); client CPU is per datagram it carried, socat's (one hop, the mean of the two) and the "
             "service's per datagram delivered.")
    L.append("")
    L.append("| offered | setup | delivered Mbit/s | delivered datagrams/s | client carried datagrams/s | lost % "
             "| lost at | client or socat hop CPU µs/datagram | service CPU µs/datagram "
             "| busiest process (% of a core) |")
    L.append("|---|---|---|---|---|---|---|---|---|---|")
    for offered, rows in udp:
        for setup_name, v in rows.items():
            if not v:
                continue
            rate = summary([r["bits_per_second"] for r in v])
            dps = summary([r["datagrams_delivered"] / r["seconds"] for r in v])
            lost = summary([r["lost_percent"] for r in v])
            where = {}
            total_lost = sum(r["datagrams_lost"] for r in v)
            explained = 0
            for r in v:
                for k, n in (r["drops"] or {}).items():
                    if k == "all sockets":
                        continue
                    where[f"{k} socket"] = where.get(f"{k} socket", 0) + n
                    explained += n
                if "client_udp_queue_drops" in r:
                    where["client queue"] = where.get("client queue", 0) + r["client_udp_queue_drops"]
                    explained += r["client_udp_queue_drops"]
            where["other"] = max(0, total_lost - explained)
            where_text = ", ".join(f"{k} {n}" for k, n in where.items() if n) or "none"
            carried = summary([r["client_udp_carried"] / r["seconds"] for r in v if r.get("client_udp_carried")])
            if setup_name == Relay.name:
                per_dgram = summary([r["cpu"]["client"] / r["client_udp_carried"] * 1e6
                                     for r in v if "client" in r["cpu"] and r.get("client_udp_carried")])
                svc_dgram = summary([r["cpu"]["service"] / r["datagrams_delivered"] * 1e6
                                     for r in v if "service" in r["cpu"] and r.get("datagrams_delivered")])
            else:
                # One socat hop, per datagram delivered: what a plain
                # forwarder costs on this machine.
                per_dgram = summary([per_hop_cpu(r) / r["datagrams_delivered"] * 1e6
                                     for r in v if per_hop_cpu(r) is not None and r.get("datagrams_delivered")])
                svc_dgram = None
            label, pct = busiest(sorted(v, key=lambda r: r["bits_per_second"])[len(v) // 2])
            L.append(f"| {offered} | {setup_name} | {fmt_summary(rate, 1e-6, 0)} | {fmt_summary(dps, 1, 0)} "
                     f"| {fmt_summary(carried, 1, 0)} | {fmt_summary(lost, 1, 1)} | {where_text} "
                     f"| {fmt_summary(per_dgram, 1, 1)} | {fmt_summary(svc_dgram, 1, 1)} | {label} {pct:.0f} |")
    L.append("")
    if latency:
        L.append("## Small-packet latency")
        L.append("")
        L.append(f"Round trips of one {LATENCY_SIZE}-byte TCP message and one {LATENCY_SIZE}-byte UDP datagram at a "
                 "time (a game's traffic) through each setup to a local echo, idle and while another TCP connection "
                 "to the same local port downloads as fast as it can (a player fetching a map). Through the relay "
                 "the download shares the publication's one WebSocket; through the socat chain it has connections "
                 "of its own. Milliseconds; p50 / p90 / p99 / max.")
        L.append("")
        L.append("| case | setup | TCP p50 / p90 / p99 / max | UDP p50 / p90 / p99 / max | UDP lost | download Gbit/s |")
        L.append("|---|---|---|---|---|---|")
        fmt = lambda p: " / ".join(f"{p[k] * 1e3:.3f}" for k in ("p50", "p90", "p99", "max")) if p else "—"
        for case, setup_name, r in latency:
            rate = f"{r['download_bps'] / 1e9:.2f}" if r.get("download_bps") else "—"
            L.append(f"| {case} | {setup_name} | {fmt(r['tcp'])} | {fmt(r['udp'])} | {r['udp_lost']} | {rate} |")
        L.append("")
    if memory:
        L.append("## Client memory")
        L.append("")
        L.append(f"Resident set of a fresh client after registration, then with {memory['streams']} open idle "
                 "TCP streams.")
        L.append("")
        L.append("| idle MB | with streams MB | KB per stream |")
        L.append("|---|---|---|")
        idle = summary([m["idle"] for m in memory["runs"]])
        loaded = summary([m["loaded"] for m in memory["runs"]])
        per = summary([m["per_stream"] for m in memory["runs"]])
        L.append(f"| {fmt_summary(idle, 1e-6, 1)} | {fmt_summary(loaded, 1e-6, 1)} | {fmt_summary(per, 1e-3, 1)} |")
        L.append("")
    if soak:
        L.append("## Client memory under load")
        L.append("")
        L.append(f"Resident set while four TCP streams carry data both ways for {soak[-1][0]:.0f} s.")
        L.append("")
        L.append("| after s | resident MB |")
        L.append("|---|---|")
        shown = -60.0
        for i, (t, rss) in enumerate(soak):
            # About one row a minute, and always the last sample.
            if t - shown >= 59 or i == len(soak) - 1:
                L.append(f"| {t:.0f} | {rss / 1e6:.1f} |")
                shown = t
        first, last = soak[0][1], soak[-1][1]
        # The first minute holds the warm-up (buffers of the streams, the
        # allocator's arenas); growth after it is what a leak would show.
        warm = next((r for t, r in soak if t >= 60), first)
        L.append("")
        L.append(f"Growth from the first to the last sample: {(last - first) / 1e6:+.1f} MB; after the first "
                 f"minute: {(last - warm) / 1e6:+.1f} MB; largest: {max(r for _, r in soak) / 1e6:.1f} MB.")
        L.append("")
    with open(path, "w") as f:
        f.write("\n".join(L))


# ---- main ---------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", required=True, help="build tree holding the benchmark programs")
    ap.add_argument("--results", required=True, help="folder for the Markdown report")
    ap.add_argument("--seconds", type=int, default=5, help="length of one iperf3 run")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--streams-idle", type=int, default=1000, help="open idle streams for the memory figure")
    ap.add_argument("--setups", default="direct,socat,relay")
    ap.add_argument("--skip", default="", help="comma-separated parts to leave out: tcp, udp, latency, memory")
    ap.add_argument("--latency-count", type=int, default=2000, help="round trips per latency figure")
    ap.add_argument("--soak-seconds", type=int, default=0,
                    help="also sample the client's memory over a transfer this long (e.g. 600)")
    ap.add_argument("--users", help="users file for the server")
    ap.add_argument("--email", default=os.environ.get("QUORVEL_BENCH_EMAIL", "demo@quorvel.example"))
    ap.add_argument("--password", default=os.environ.get("QUORVEL_BENCH_PASSWORD", "quorvel-demo"))
    args = ap.parse_args()

    for tool in ("iperf3", "socat"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is missing (scripts/setup installs it)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    wanted = set(args.setups.split(","))
    skip = set(filter(None, args.skip.split(",")))
    notes = []
    service_bin = shutil.which("quorvel-server", path=os.pathsep.join(
        os.path.join(args.build_dir, d) for d in ("", "server", "bin")))
    client_bin = os.path.join(args.build_dir, "bench", "quorvel-bench-client")
    if "relay" in wanted and not (service_bin and os.access(client_bin, os.X_OK)):
        notes.append("relay + client not measured: quorvel-server or quorvel-bench-client is not built")
        wanted.discard("relay")
    account = {"email": args.email, "password": args.password}

    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": git("rev-parse", "--short=12", "HEAD") or "unknown",
        "dirty": bool(git("status", "--porcelain", "--untracked-files=no")),
        "machine": machine_facts(),
        "load_before": loadavg(),
        "runs": args.runs,
        "seconds": args.seconds,
    }

    workdir = tempfile.mkdtemp(prefix="quorvel-bench-")
    local_port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-p", str(local_port), "-B", "127.0.0.1"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    setups = []
    service = None
    tcp, udp, memory, soak, latency = [], [], None, None, []
    try:
        wait_listening(local_port)
        if "direct" in wanted:
            setups.append(Direct(local_port))
        if "socat" in wanted:
            setups.append(SocatChain(local_port))
        if "relay" in wanted:
            service = Server(service_bin, workdir, args.users)
            setups.append(Relay(service, client_bin, local_port, account))
        for s in setups:
            s.local_server_pid = server.pid

        def each(label, **kw):
            rows = {s.name: [] for s in setups}
            for run in range(args.runs):
                for s in setups:
                    # iperf3 now and then fails to start a test on a busy
                    # machine: one more try before the run counts as failed.
                    for attempt in (1, 2):
                        try:
                            rows[s.name].append(measure(s, args.seconds, **kw))
                            break
                        except (ValueError, RuntimeError, subprocess.TimeoutExpired) as e:
                            if attempt == 2:
                                notes.append(f"{label}, {s.name}, run {run + 1} failed: {e}")
                    print(f"bench: {label}: {s.name} run {run + 1}", file=sys.stderr)
            return rows

        if "tcp" not in skip:
            for name, streams, reverse in TCP_CASES:
                tcp.append((name, each(f"TCP {name}", streams=streams, reverse=reverse)))
        if "udp" not in skip:
            for offered, rate, reverse in UDP_CASES:
                udp.append((offered, each(f"UDP {offered}", udp_rate=rate, reverse=reverse)))
        if "latency" not in skip:
            latency = run_latency_cases(args, wanted, service, client_bin, account, setups, notes)
        relay = next((s for s in setups if isinstance(s, Relay)), None)
        if relay and args.soak_seconds > 0:
            try:
                soak = measure_soak(relay, args.soak_seconds)
            except (RuntimeError, ValueError) as e:
                notes.append(str(e))
        if service and "memory" not in skip:
            # The publication of the rate tests ends first: a plan may allow
            # one at a time.
            for s in setups:
                if isinstance(s, Relay):
                    s.stop()
            runs = []
            for run in range(args.runs):
                try:
                    runs.append(measure_memory(service, client_bin, account, args.streams_idle))
                except (RuntimeError, OSError) as e:
                    notes.append(f"memory run {run + 1} failed: {e}")
            memory = {"streams": args.streams_idle, "runs": runs} if runs else None
    finally:
        for s in setups:
            s.stop()
        if service:
            service.stop()
        server.terminate()
        server.wait()
        shutil.rmtree(workdir, ignore_errors=True)

    meta["load_after"] = loadavg()
    os.makedirs(args.results, exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    path = os.path.join(args.results, f"{stamp}-{meta['commit']}.md")
    write_report(path, meta, tcp, udp, memory, notes, soak, latency)
    print(path)


if __name__ == "__main__":
    main()
