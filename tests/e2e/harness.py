"""Shared pieces of the end-to-end tests: a fake core, the bridge started as
a subprocess with a generated configuration in a scratch directory, the
SQLite file, helpers to read the bridge's log, and TLS for the fake core
and front-ends (tls_server_context, tls_client_context, tls_accept,
tls_connect; the certificates come from tlsca.py).

Everything listens on 127.0.0.1 on ephemeral ports and lives in its own
temporary directory, so test files can run side by side.

TABLEGATE_WRAPPER, when set, is a command line put in front of the bridge
whenever the tests start it, for instance
  TABLEGATE_WRAPPER="valgrind --error-exitcode=99 --leak-check=full
                     --errors-for-leak-kinds=definite,indirect --log-file=/tmp/vg.%p"
Every waiting time of the harness and of the peers' reads is then multiplied
by TABLEGATE_TIME_SCALE (default 10 with a wrapper, 1 without). Run the files
directly (python3 -m unittest test_relay ...) in that mode, since CTest's own
limit per file stays at 300 s.

E2E_TLS=1 runs every BridgeTestCase with TLS on both links of the bridge
(see BridgeTestCase.TLS); a class turns it on for its own tests with
`TLS = True`, as test_tls_links.py does for the link tests of other files.
"""

import collections
import os
import queue
import random
import re
import shlex
import shutil
import signal
import socket
import sqlite3
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import tlsca
import wire

HERE = os.path.dirname(os.path.abspath(__file__))
BIN_DIR = os.environ.get("TABLEGATE_BIN") or os.path.join(HERE, "..", "..", "build", "bin")
TABLEGATE = os.path.join(BIN_DIR, "tablegate")
COREHUB_SIM = os.path.join(BIN_DIR, "corehub-sim")

WRAPPER = shlex.split(os.environ.get("TABLEGATE_WRAPPER", ""))
TIME_SCALE = float(os.environ.get("TABLEGATE_TIME_SCALE") or (10 if WRAPPER else 1))


def scaled(seconds):
    """A waiting time stretched for a bridge that runs under a wrapper."""
    return seconds * TIME_SCALE


def _scale_peer_waits():
    """Stretches the time-outs of wire.Peer's reads by TIME_SCALE. Nested
    calls (recv_where and recv_all read through recv_body) are stretched
    only in the outermost one."""
    depth = threading.local()

    def stretch(fn, pos, arg):
        # `pos` is the index of the time-out among the positional arguments
        # after self, `arg` its keyword name.
        default = fn.__defaults__[-1]

        def wrapped(self, *args, **kw):
            n = getattr(depth, "n", 0)
            if n == 0:
                if len(args) > pos:
                    args = args[:pos] + (scaled(args[pos]),) + args[pos + 1:]
                else:
                    kw[arg] = scaled(kw.get(arg, default))
            depth.n = n + 1
            try:
                return fn(self, *args, **kw)
            finally:
                depth.n = n
        wrapped.__doc__ = fn.__doc__
        return wrapped

    for name, pos, arg in (("recv_body", 0, "timeout"), ("recv", 0, "timeout"),
                           ("recv_where", 1, "timeout"), ("recv_all", 0, "quiet"),
                           ("wait_closed", 0, "timeout")):
        setattr(wire.Peer, name, stretch(getattr(wire.Peer, name), pos, arg))


if TIME_SCALE != 1:
    _scale_peer_waits()

LOG_TABLE = "sms_log"
INSERT_TABLE = "sms_insert"

# The table layout that the bridge and the software around it share, as
# the store itself states it (with %s for the table name).
def _create_table_sql():
    tool = os.path.join(BIN_DIR, "..", "tests", "store-schema")
    try:
        out = subprocess.run([tool, "%s"], check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as e:
        raise RuntimeError("cannot read the store's table layout from %s: %s" % (tool, e))
    return out.stdout.strip()


CREATE_TABLE = _create_table_sql()

LOG_LINE = re.compile(
    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[\d+\] \[-?\d+\] (DEBUG|INFO|WARNING|ERROR|PANIC): (.*)$")


def url_encode(data):
    """The bridge's URL encoding of stored text: letters, digits and
    - _ . ! ~ * ' ( ) stay, a space becomes +, every other byte %XX."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    safe = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.!~*'()")
    out = []
    for b in data:
        if b == 0x20:
            out.append("+")
        elif b in safe:
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def wait_until(pred, timeout=5.0, step=0.05):
    """Polls `pred` until it returns something true; returns that or None."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


# Ports handed out for listeners that a test starts later (a bridge's
# front-end or status port, a core at a known port): below the kernel's
# ephemeral range, so that no outgoing connection (to a core, a database
# server) can take one between the check and the bind. scripts/with-mariadb
# draws its server's port from 20000-29999.
_PORT_RANGE = (10000, 19999)
_port_random = random.Random()
# Every port handed out by this process: a port handed out for a listener
# that starts later is still free when the next one is asked for, and must
# not be handed out twice (a core and a bridge would then share a port).
_ports_given = set()


def free_port():
    """A port on 127.0.0.1 that nothing listens on now and that this
    process has not handed out before."""
    for _ in range(200):
        port = _port_random.randint(*_PORT_RANGE)
        if port in _ports_given:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            _ports_given.add(port)
            return port
    raise RuntimeError("no free port in %d-%d" % _PORT_RANGE)


def is_listening(port):
    """True when some socket of this machine listens on TCP `port` (read
    from /proc so that checking opens no connection)."""
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    local, state = parts[1], parts[3]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            continue
    return False


def fast_scratch_root():
    """A memory-backed directory for scratch directories (/dev/shm) when
    there is one, else None (the system's temporary directory). Tests whose
    subject is not the file system use it so that SQLite's commits cost no
    disk flushes."""
    root = "/dev/shm"
    if os.path.isdir(root) and os.access(root, os.W_OK | os.X_OK):
        return root
    return None


def proc_status(pid):
    """Thread count, resident memory (kB) and open descriptors of a running
    process, from /proc: {"threads": n, "rss_kb": n, "fds": n}."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                out["threads"] = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                out["rss_kb"] = int(line.split()[1])
    out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return out


def fd_targets(pid):
    """What each open descriptor of a running process points at, for a
    failure message that says which descriptor was left behind."""
    out = []
    for fd in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            out.append("%s -> %s" % (fd, os.readlink("/proc/%d/fd/%s" % (pid, fd))))
        except OSError:
            pass  # closed while we looked
    return out


def sanitizer_runtime(pid):
    """The name of the sanitizer runtime mapped into the process ("asan",
    "tsan", ...) or None. Such runtimes keep freed memory in quarantine, so
    resident-memory figures of those builds say little about leaks."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            maps = f.read()
    except OSError:
        return None
    for name in ("asan", "tsan", "msan", "lsan"):
        if "lib%s" % name in maps:
            return name
    # A statically linked runtime leaves its symbols in the executable.
    try:
        with open("/proc/%d/exe" % pid, "rb") as f:
            exe = f.read()
    except OSError:
        return None
    for name in ("asan", "tsan", "msan"):
        if ("__%s_init" % name).encode() in exe:
            return name
    return None


def buffered_bodies(peer):
    """Every whole body that `peer` has already received but not handed
    out, without reading the socket again."""
    out = []
    while True:
        body = peer._take_frame()
        if body is None:
            return out
        out.append(body)


def reset_close(sock):
    """Closes `sock` with a reset (RST) instead of an orderly FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


# ---- TLS for the fake peers -----------------------------------------------------
#
# The fake core and the fake front-ends speak TLS through Python's ssl module:
# a context says which side, which certificate and which authority to trust;
# tls_accept and tls_connect wrap one socket with it. Certificates come from
# tlsca.certs().

def tls_server_context(cert, key=None, trust=None):
    """A server context (TLS 1.2 or later) presenting `cert` with `key` (None
    when `cert` holds both); with `trust`, a CA file, clients must present a
    certificate that chains to it."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    if trust is not None:
        ctx.load_verify_locations(cafile=trust)
        ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


def tls_client_context(trust=None, certkey=None, key=None):
    """A client context (TLS 1.2 or later). With `trust`, a CA file, the
    server's certificate must chain to it and name the host connected to;
    without, the server is not verified at all. `certkey` is the client
    certificate to present (with its key in the same file, or in `key`)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if trust is None:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    else:
        ctx.load_verify_locations(cafile=trust)
    if certkey is not None:
        ctx.load_cert_chain(certkey, key)
    return ctx


def tls_accept(sock, ctx, timeout=5.0):
    """The accepted `sock` after a server-side handshake with `ctx` that
    must end within `timeout` seconds; when it fails, the connection is
    closed and ssl.SSLError (or socket.timeout) raised."""
    sock.settimeout(scaled(timeout))
    tls = ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
    try:
        tls.do_handshake()
    except BaseException:
        tls.close()
        raise
    return tls


def tls_connect(port, ctx, host="127.0.0.1", server_hostname=None, timeout=5.0,
                name="client"):
    """A wire.Peer over a TLS connection to `host`:`port`, handshaken with
    the client context `ctx`; the name checked against the server's
    certificate is `server_hostname`, by default `host`. Raises
    ssl.SSLError (ssl.SSLCertVerificationError for a refused certificate)
    when the handshake fails."""
    sock = socket.create_connection((host, port), timeout=scaled(timeout))
    try:
        tls = ctx.wrap_socket(sock, server_hostname=server_hostname or host)
    except BaseException:
        sock.close()
        raise
    return TlsPeer(tls, name)


class TlsPeer(wire.Peer):
    """A wire.Peer over an SSL socket whose close first reads, without
    waiting, what the other side sent and nobody read: a TLS 1.3 server
    sends session tickets after the handshake (the bridge with its first
    reads of the connection), which a peer that never reads would leave
    unread, and closing a socket with unread bytes makes the kernel reset
    the connection instead of ending it in order, so that the other side
    loses what it had not read yet."""

    def close(self):
        try:
            self.sock.setblocking(False)
            while self.sock.recv(262144):
                pass
        except (OSError, ValueError):
            pass  # nothing more to read now (SSLWantReadError), or closed
        super().close()


class FakeCore:
    """A listening socket on 127.0.0.1 that stands for the core. Every
    accepted connection becomes a wire.Peer, handed out in accept order."""

    def __init__(self, tls=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self._start(tls)

    def _start(self, tls):
        """`tls`, a server SSLContext (tls_server_context), makes every
        accepted connection a TLS one: its handshake runs in a thread of its
        own, and only a connection whose handshake succeeded becomes a peer;
        the others are closed and listed in self.tls_failures as (address,
        exception)."""
        self.tls = tls
        self.tls_failures = []
        self.accepted = queue.Queue()
        self.peers = []
        self._stop = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def _accept_loop(self):
        n = 0
        while not self._stop:
            try:
                s, addr = self.sock.accept()
            except OSError:
                return
            n += 1
            if self.tls is None:
                self._adopt(s, n)
            else:
                threading.Thread(target=self._handshake, args=(s, addr, n),
                                 daemon=True).start()

    def _handshake(self, s, addr, n):
        try:
            s = tls_accept(s, self.tls)
        except (OSError, ValueError) as e:
            self.tls_failures.append((addr, e))
            return
        self._adopt(s, n)

    def _adopt(self, s, n):
        peer = wire.Peer(s, "core#%d" % n)
        self.peers.append(peer)
        self.accepted.put(peer)

    def next_conn(self, timeout=5.0):
        """The next connection the bridge opened, or None."""
        try:
            return self.accepted.get(timeout=scaled(timeout))
        except queue.Empty:
            return None

    def close(self):
        self._stop = True
        try:
            self.sock.close()
        except OSError:
            pass
        for p in self.peers:
            p.close()


class Bridge:
    """The real tablegate started with a generated configuration.

    `tg` overrides or adds keys of the tablegate group (value None removes
    the key); `db` does the same for the sqlite3-connection group. The
    process runs in `self.dir`; its standard error (debug level) goes to
    `self.out_path`.
    """

    def __init__(self, core_port, tg=None, db=None, config=None, args=None, textgate_port=None,
                 scratch_root=None):
        # `scratch_root` is the directory the scratch directory is made in
        # (the system's temporary directory when None).
        self.dir = tempfile.mkdtemp(prefix="tablegate-e2e-", dir=scratch_root)
        self.db_path = os.path.join(self.dir, "tablegate.db")
        self.conf_path = os.path.join(self.dir, "tablegate.conf")
        self.out_path = os.path.join(self.dir, "stderr.log")
        self.textgate_port = textgate_port or free_port()
        self.core_port = core_port
        self.args = list(args or [])
        self.proc = None
        self._out = None
        tg_keys = {
            "id": "tgdb",
            "corehub-host": "127.0.0.1",
            "corehub-port": str(core_port),
            "textgate-port": str(self.textgate_port),
            "textgate-id": "tablegate-e2e",
            "sql-log-table": LOG_TABLE,
            "sql-insert-table": INSERT_TABLE,
        }
        db_keys = {"id": "tgdb", "database": self.db_path, "lock-timeout": "5000"}
        # E2E_TG_KEYS="key=value,..." runs every test with these keys in the
        # tablegate group as well (a test's own keys win).
        for pair in filter(None, os.environ.get("E2E_TG_KEYS", "").split(",")):
            k, _, v = pair.partition("=")
            tg_keys[k.strip()] = v.strip()
        for src, dst in ((tg, tg_keys), (db, db_keys)):
            for k, v in (src or {}).items():
                if v is None:
                    dst.pop(k, None)
                else:
                    dst[k] = str(v)
        if config is None:
            config = self.group("tablegate", tg_keys) + "\n" + self.group("sqlite3-connection", db_keys)
        with open(self.conf_path, "w") as f:
            f.write(config)

    @staticmethod
    def group(name, keys):
        lines = ["group = %s" % name]
        lines += ["%s = %s" % (k, v) for k, v in keys.items()]
        return "\n".join(lines) + "\n"

    # -- database --
    def create_tables(self):
        with self.db() as c:
            c.execute(CREATE_TABLE % LOG_TABLE)
            c.execute(CREATE_TABLE % INSERT_TABLE)

    def db(self):
        c = sqlite3.connect(self.db_path, timeout=10)
        c.row_factory = sqlite3.Row
        return c

    def insert(self, **row):
        """Inserts one row into the insert table; returns its sql_id."""
        cols = ", ".join(row)
        marks = ", ".join("?" for _ in row)
        c = self.db()
        try:
            cur = c.execute("INSERT INTO %s (%s) VALUES (%s)" % (INSERT_TABLE, cols, marks),
                            list(row.values()))
            c.commit()
            return cur.lastrowid
        finally:
            c.close()

    def rows(self, table, where="1", args=()):
        c = self.db()
        try:
            return [dict(r) for r in
                    c.execute("SELECT * FROM %s WHERE %s ORDER BY sql_id" % (table, where), args)]
        finally:
            c.close()

    def log_rows(self, momt=None):
        if momt is None:
            return self.rows(LOG_TABLE)
        return self.rows(LOG_TABLE, "momt = ?", (momt,))

    def insert_count(self):
        return len(self.rows(INSERT_TABLE))

    def wait_log_rows(self, momt, count, timeout=5.0):
        rows = wait_until(lambda: (lambda r: r if len(r) >= count else None)(self.log_rows(momt)),
                          timeout)
        return rows or self.log_rows(momt)

    # -- process --
    def start(self, cwd=None, argv=None):
        if self._out is not None:
            self._out.close()
        self._out = open(self.out_path, "wb")
        cmd = argv if argv is not None else [TABLEGATE] + self.args + [self.conf_path]
        if WRAPPER and cmd and cmd[0] == TABLEGATE:
            cmd = WRAPPER + cmd
        self.proc = subprocess.Popen(cmd, cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=subprocess.STDOUT)
        return self

    def start_and_connect(self, core, timeout=10.0):
        """Starts the bridge and waits for its feeder connection to `core`
        (returned) and for the front-end port to listen."""
        self.start()
        feeder = core.next_conn(timeout)
        if feeder is None:
            raise AssertionError("the bridge opened no feeder connection to the core; output:\n"
                                 + self.output())
        if not wait_until(lambda: is_listening(self.textgate_port) or self.proc.poll() is not None,
                          timeout) or self.proc.poll() is not None:
            raise AssertionError("the bridge does not listen on its front-end port; output:\n"
                                 + self.output())
        return feeder

    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(scaled(timeout))
        except subprocess.TimeoutExpired:
            return None

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, timeout=10.0):
        """SIGINT and wait; returns the exit status (None when it hung)."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGINT)
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self._out is not None:
            self._out.close()
            self._out = None

    def cleanup(self, keep=False):
        self.kill()
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    # -- log --
    def output(self):
        try:
            with open(self.out_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def lines(self, path=None):
        """(level, text) of every log line in the output (or in `path`)."""
        if path is None:
            text = self.output()
        else:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        out = []
        for line in text.splitlines():
            m = LOG_LINE.match(line)
            if m:
                out.append((m.group(1), m.group(2)))
        return out

    def count_lines(self, level, text, path=None):
        return sum(1 for lv, t in self.lines(path) if lv == level and t == text)

    def has_line(self, level, text, path=None):
        return self.count_lines(level, text, path) > 0

    def wait_line(self, level, text, timeout=5.0, path=None):
        return wait_until(lambda: self.has_line(level, text, path), timeout)

    def find_lines(self, level, pattern, path=None):
        rx = re.compile(pattern)
        return [t for lv, t in self.lines(path) if lv == level and rx.search(t)]

    def wait_find(self, level, pattern, timeout=5.0, path=None):
        return wait_until(lambda: self.find_lines(level, pattern, path), timeout)


def tls_bridge_keys():
    """The tablegate keys that make both links of a bridge speak TLS with
    the test authority's files: the front-end port (front-ends must present
    a certificate of the authority) and the core link (the core's
    certificate verified against the authority for corehub-host 127.0.0.1,
    the bridge presenting its client certificate)."""
    c = tlsca.certs()
    return {
        "textgate-port-ssl": "true",
        "ssl-server-cert-file": c.server_cert,
        "ssl-server-key-file": c.server_key,
        "ssl-trusted-ca-file": c.ca_cert,
        "corehub-port-ssl": "true",
        "ssl-client-certkey-file": c.client_certkey,
    }


class BridgeTestCase(unittest.TestCase):
    """Starts a fake core per test; `self.bridge(...)` makes a Bridge that is
    cleaned up (killed, scratch directory removed unless the test failed)."""

    # True: every bridge of the test gets tls_bridge_keys() (under the
    # test's own keys, which win), the fake cores made through core_tls()
    # speak TLS with the authority's server certificate, and frontend()
    # connects over TLS presenting the authority's client certificate. A
    # peer that does not speak TLS then fails its handshake, so a test that
    # passes with TLS on did run over TLS.
    TLS = os.environ.get("E2E_TLS", "") not in ("", "0")

    def setUp(self):
        if not os.access(TABLEGATE, os.X_OK):
            self.fail("tablegate executable not found at %s (set TABLEGATE_BIN)" % TABLEGATE)
        self.core = FakeCore(tls=self.core_tls())
        self.addCleanup(self.core.close)
        self._peers = []
        self.addCleanup(lambda: [p.close() for p in self._peers])

    def core_tls(self):
        """The server context of the fake cores of this test (None: plain)."""
        if not self.TLS:
            return None
        c = tlsca.certs()
        return tls_server_context(c.server_cert, c.server_key)

    def frontend_tls(self):
        """The client context of the fake front-ends of this test (None:
        plain): the bridge verified for 127.0.0.1, the client certificate
        presented."""
        if not self.TLS:
            return None
        c = tlsca.certs()
        return tls_client_context(c.ca_cert, certkey=c.client_certkey)

    def bridge(self, **kw):
        kw.setdefault("core_port", self.core.port)
        if self.TLS and kw.get("config") is None:
            kw["tg"] = dict(tls_bridge_keys(), **(kw.get("tg") or {}))
        b = Bridge(**kw)
        self.addCleanup(self._cleanup_bridge, b)
        return b

    def _cleanup_bridge(self, b):
        # E2E_KEEP=1 keeps the scratch directories (configuration, database,
        # output) for a look after the run.
        if WRAPPER:
            # An orderly stop, so that the wrapper (valgrind) gets to write
            # its report at exit; SIGKILL in cleanup() would lose it.
            b.stop()
        b.cleanup(keep=bool(os.environ.get("E2E_KEEP")))

    def started(self, create_tables=True, **kw):
        """A bridge that runs, with its feeder connection (already past the
        identify message, which is returned as third item). The tables are
        made beforehand unless `create_tables` is false."""
        b = self.bridge(**kw)
        if create_tables:
            b.create_tables()
        feeder = b.start_and_connect(self.core)
        ident = feeder.recv(5)
        self.assertIsNotNone(ident, "no identify message from the feeder\n" + b.output())
        return b, feeder, ident

    def frontend(self, bridge, source=None):
        """Connects a fake front-end to the bridge and returns (fe, core_side):
        the front-end's connection and the relay's own connection to the core."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if source is not None:
            sock.bind((source, 0))
        sock.settimeout(5)
        sock.connect(("127.0.0.1", bridge.textgate_port))
        ctx = self.frontend_tls()
        if ctx is not None:
            try:
                sock = ctx.wrap_socket(sock, server_hostname="127.0.0.1")
            except BaseException:
                sock.close()
                raise
        fe = (wire.Peer if ctx is None else TlsPeer)(sock, "frontend")
        self._peers.append(fe)
        core_side = self.core.next_conn(6.0)
        self.assertIsNotNone(core_side, "the bridge opened no core connection for the front-end\n"
                             + bridge.output())
        self._peers.append(core_side)
        return fe, core_side

    def assertExitStatus(self, bridge, status, timeout=10.0):
        rc = bridge.wait_exit(timeout)
        self.assertIsNotNone(rc, "the bridge did not exit within %.0f s; output:\n%s"
                             % (timeout, bridge.output()))
        self.assertEqual(rc, status, "exit status; output:\n" + bridge.output())

    def assertLine(self, bridge, level, text, timeout=5.0, path=None):
        if not bridge.wait_line(level, text, timeout, path):
            self.fail("no %s line %r; log:\n%s" % (level, text,
                      bridge.output() if path is None else open(path).read()))


# ---- A core that comes later ---------------------------------------------------

class FakeCoreAt(FakeCore):
    """A FakeCore on a given port of 127.0.0.1, for a core that starts
    listening only after the bridge was told where to find it."""

    def __init__(self, port, tls=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(64)
        self.port = port
        self._start(tls)


# ---- Helpers of the fault and acknowledged-feed tests ----------------------

def env_int(name, default):
    """An integer from the environment, or `default` when unset."""
    value = os.environ.get(name)
    return int(value) if value else default


def report(text):
    print(text, flush=True)


def insert_rows(bridge, rows):
    """Inserts {marker: text} rows (receiver +marker) in one transaction."""
    c = bridge.db()
    try:
        c.executemany("INSERT INTO %s (receiver, msgdata) VALUES (?, ?)" % INSERT_TABLE,
                      [("+" + m, text) for m, text in rows.items()])
        c.commit()
    finally:
        c.close()


def tail(bridge, lines=40):
    """The end of the bridge's output without the per-message debug lines."""
    keep = [l for l in bridge.output().splitlines() if not l.endswith(": sms received")]
    return "\n".join(keep[-lines:])


class AckingCore:
    """A fake core's feeder connection served by a thread: every short
    message is counted by marker and acknowledged at once; with `budget`,
    only the first `budget` of them are, and the rest are read without an
    answer (the bridge then holds them in flight)."""

    def __init__(self, peer, budget=None):
        self.peer = peer
        self.budget = budget
        self.acked = 0
        self.seen = collections.Counter()
        self.order = []
        self.lock = threading.Lock()
        self._stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self._serve()
        except Exception as e:  # reported: a core that stops acking fails the test later
            print("AckingCore %s: %r" % (self.peer.name, e), flush=True)
            raise

    def _serve(self):
        while not self._stop:
            body = self.peer.recv_body(0.2)
            if body is None:
                if self.peer.closed:
                    return
                continue
            acks = []
            bodies = [body]
            while True:
                more = self.peer._take_frame()
                if more is None:
                    break
                bodies.append(more)
            for b in bodies:
                m = wire.unpack(b)
                if m.kind != wire.SMS:
                    continue
                marker = m.msgdata.split(b"-", 1)[0].decode()
                with self.lock:
                    self.seen[marker] += 1
                    self.order.append(marker)
                    if self.budget is not None and self.acked >= self.budget:
                        continue
                    self.acked += 1
                acks.append(wire.frame(wire.pack(wire.Msg(wire.ACK, nack=0, time=m.time,
                                                          id=m.id))))
            try:
                self.peer.send_raw(b"".join(acks))
            except OSError:
                return

    def total(self):
        with self.lock:
            return len(self.order)

    def stop(self):
        self._stop = True
        self.thread.join(5)
