"""Faults and bad input: the core dropping the feeder's connection or a
relay's at random moments, the bridge killed with SIGKILL in the middle of a
feed, and a long run of hostile front-ends. Each is checked against what the
bridge promises: which loss is possible and which is not, what keeps
running, and what comes back to its baseline.

Every random choice comes from one seed, printed at the start; the sizes
come from the environment:

  TABLEGATE_FAULT_SEED       the seed (default: a fresh one)
  TABLEGATE_FAULT_SCALE      "full": 1,000 hostile front-ends and the larger kill run
  TABLEGATE_FAULT_ROWS       rows of the feed whose connection the core cuts (10,000)
  TABLEGATE_FAULT_MESSAGES   messages relayed while the core cuts relays (10,000)
  TABLEGATE_FAULT_CUTS       cuts of each kind, feeder and relay (6)
  TABLEGATE_FAULT_KILL_ROWS  rows of the feed that is killed (1,500; full 5,000)
  TABLEGATE_FAULT_KILLS      SIGKILLs during that feed (4; full 12)
  TABLEGATE_FAULT_HOSTILE    hostile front-ends in a row (30; full 1,000)

The bridge takes on at most one front-end a second, so the hostile run lasts
about a second per connection: the full scale takes some 20 minutes, so run
it directly (TABLEGATE_FAULT_SCALE=full python3 -m unittest -v test_faults),
since CTest stops a file after 300 s.
"""

import os
import random
import shutil
import signal
import socket
import sqlite3
import string
import struct
import tempfile
import threading
import time
import unittest

import wire
from harness import (INSERT_TABLE, LOG_TABLE, WRAPPER, BridgeTestCase, buffered_bodies, env_int,
                     fast_scratch_root, fd_targets, insert_rows, proc_status, report, reset_close,
                     sanitizer_runtime, scaled, tail, wait_until)




FULL = os.environ.get("TABLEGATE_FAULT_SCALE", "").lower() == "full"
SEED = env_int("TABLEGATE_FAULT_SEED", random.SystemRandom().randrange(1 << 32))
ROWS = env_int("TABLEGATE_FAULT_ROWS", 10000)
MESSAGES = env_int("TABLEGATE_FAULT_MESSAGES", 10000)
CUTS = env_int("TABLEGATE_FAULT_CUTS", 6)
KILL_ROWS = env_int("TABLEGATE_FAULT_KILL_ROWS", 5000 if FULL else 1500)
KILLS = env_int("TABLEGATE_FAULT_KILLS", 12 if FULL else 4)
HOSTILE = env_int("TABLEGATE_FAULT_HOSTILE", 1000 if FULL else 30)

print("test_faults: seed %d (TABLEGATE_FAULT_SEED=%d repeats every random choice)" % (SEED, SEED),
      flush=True)

CUT_MODES = ("close", "reset")
TEXT = string.ascii_letters + string.digits


def rng_for(name):
    return random.Random("%d/%s" % (SEED, name))




def payload(rng, longest=160):
    """Random text that URL encoding leaves as it is, so the log table holds
    exactly what was sent."""
    return "".join(rng.choice(TEXT) for _ in range(rng.randint(0, longest)))


def marker_of(msgdata):
    """The unique marker at the head of a test message's text."""
    return msgdata.split(b"-", 1)[0].decode("ascii")


def log_markers(bridge, momt, prefix, after_id=0):
    """(sql_id, marker) of the log rows of direction `momt` whose text starts
    with `prefix`, written after `after_id`, in the order they were written."""
    c = bridge.db()
    try:
        got = c.execute("SELECT sql_id, msgdata FROM %s WHERE momt = ? AND sql_id > ? "
                        "ORDER BY sql_id" % LOG_TABLE, (momt, after_id)).fetchall()
    finally:
        c.close()
    return [(r[0], r[1].split("-", 1)[0]) for r in got if r[1].startswith(prefix)]


def insert_markers(bridge):
    c = bridge.db()
    try:
        return {r[0].split("-", 1)[0] for r in c.execute("SELECT msgdata FROM %s" % INSERT_TABLE)}
    finally:
        c.close()




def cut(peer, mode):
    """The core drops its connection: an orderly close, or a reset."""
    if mode == "reset":
        reset_close(peer.sock)
    else:
        peer.close()




def table(title, header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    report(title)
    for r in [header] + rows:
        report("  " + "  ".join(str(x).rjust(w) for x, w in zip(r, widths)))


# ---- 3. The core cuts the feeder's connection ---------------------------------

class CoreCutsTheFeeder(BridgeTestCase):
    """The feeder deletes each row (one committed DELETE) before it sends
    the message, and logs it after the send. So when the core drops the
    connection, the rows that can be lost are exactly those taken but not
    yet read by the core: the tail of the rows taken in that run, after the
    last one the core read. Nothing is sent twice, nothing delivered stays in
    the table, and every row that left the table is logged once."""

    # The bridge notices a dropped core connection at once (its companion
    # thread is waiting on the socket) and the feeder stops after the row
    # in hand. Rows in transit at that moment are what the core had not yet
    # read: at most what the core's receive buffer (measured at the cut),
    # the feeder's send buffer and its bound of unsent output hold, plus
    # the few taken meanwhile. A feeder that went on after the loss would
    # take every row left in the table.
    FEEDER_SNDBUF = 2 * 65536
    FEEDER_OUTPUT_BOUND = 16384
    MAX_EXTRA_LOST = 64

    def test_feed_survives_random_cuts_of_the_feeder_connection(self):
        rng = rng_for("feeder-cuts")
        b = self.bridge(scratch_root=fast_scratch_root())
        b.create_tables()
        rows = {"F%05d" % i: None for i in range(ROWS)}
        for m in rows:
            rows[m] = m + "-" + payload(rng)
        insert_rows(b, rows)

        remaining = set(rows)
        delivered = {}     # marker -> run in which the core read it
        runs = []          # per run: figures for the report
        log_id = 0
        run = 0
        while True:
            run += 1
            cuts_left = CUTS - run + 1
            final = cuts_left <= 0 or len(remaining) < 2
            if final:
                target, mode = None, "admin shutdown"
            else:
                # A random moment: after a random number of rows (0 is right
                # after the identify), leaving some for the next run.
                target = min(rng.randint(0, 2 * len(remaining) // (cuts_left + 1)),
                             len(remaining) - 1)
                mode = rng.choice(CUT_MODES)

            t_start = time.monotonic()
            feeder = b.start_and_connect(self.core)
            ident = feeder.recv(5)
            self.assertEqual((ident.kind, ident.command) if ident else None,
                             (wire.ADMIN, wire.ADMIN_IDENTIFY), b.output())
            got = []

            def take(body):
                m = wire.unpack(body)
                self.assertEqual(m.kind, wire.SMS, m)
                marker = marker_of(m.msgdata)
                self.assertEqual(m.msgdata.decode(), rows.get(marker), "row %s arrived changed"
                                 % marker)
                self.assertNotIn(marker, delivered, "row %s fed again in run %d (first in run %d)"
                                 % (marker, run, delivered.get(marker, 0)))
                self.assertNotIn(marker, got, "row %s fed twice in run %d" % (marker, run))
                got.append(marker)

            while target is None or len(got) < target:
                if target is None and len(got) == len(remaining):
                    break
                body = feeder.recv_body(10)
                self.assertIsNotNone(body, "run %d: the feed stalled after %d rows\n%s"
                                     % (run, len(got), tail(b)))
                take(body)

            if final:
                self.assertIsNone(feeder.recv_body(1.5), "a row came after the table was empty")
                t_cut = time.monotonic()
                feeder.send(wire.Msg(wire.ADMIN, command=wire.ADMIN_SHUTDOWN))
            else:
                # Whole frames already in hand have reached the core.
                for body in buffered_bodies(feeder):
                    take(body)
                t_cut = time.monotonic()
                core_rcvbuf = feeder.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
                cut(feeder, mode)

            rc = b.wait_exit(10)
            t_exit = time.monotonic() - t_cut
            self.assertIsNotNone(rc, "run %d: the bridge did not end after the core's %s\n%s"
                                 % (run, mode, tail(b)))
            self.assertEqual(rc, 0, "run %d: exit status after the core's %s\n%s"
                             % (run, mode, tail(b)))
            self.assertLess(t_exit, scaled(5.0), "run %d: the bridge took %.1f s to end" % (run, t_exit))
            self.assertEqual([t for lv, t in b.lines() if lv == "PANIC"], [])
            if not final:
                self.assertTrue(b.has_line("DEBUG", "corehub_to_sql: connection to corehub died."),
                                tail(b))

            # The bridge has ended: the file tells what it took and logged.
            now_remaining = insert_markers(b)
            self.assertLessEqual(now_remaining, remaining, "rows came back into the table")
            taken = remaining - now_remaining
            logged = log_markers(b, "MT", "F", log_id)
            if logged:
                log_id = logged[-1][0]
            logged = [m for _, m in logged]
            self.assertEqual(len(logged), len(set(logged)), "a row was logged twice")
            # Every row taken is logged once, but for the one whose write
            # failed when the cut came: only a row that went out is logged.
            self.assertLessEqual(set(logged), taken,
                                 "run %d: a row logged as MT was not taken from the table" % run)
            unsent = taken - set(logged)
            self.assertLessEqual(len(unsent), 1, "run %d: rows taken but neither sent nor "
                                 "logged: %s" % (run, sorted(unsent)))
            self.assertFalse(unsent & set(got), "run %d: a row the core read is not logged" % run)
            self.assertLessEqual(set(got), taken)
            # Delivery follows the order of taking, with no gap: what is
            # lost is the tail after the last row the core read.
            self.assertEqual(logged[:len(got)], got, "run %d: the core missed a row in the "
                             "middle of what it read" % run)
            lost = logged[len(got):] + sorted(unsent)
            if final:
                self.assertEqual(lost, [], "rows lost on an orderly shutdown")
                self.assertEqual(now_remaining, set())
            else:
                in_buffers = core_rcvbuf + self.FEEDER_SNDBUF + self.FEEDER_OUTPUT_BOUND
                lost_bytes = sum(len(rows[m]) + 160 for m in lost)
                self.assertLessEqual(lost_bytes, in_buffers + 300 * self.MAX_EXTRA_LOST,
                                     "run %d: %d rows (%d bytes) lost on one cut" %
                                     (run, len(lost), lost_bytes))
            for m in got:
                delivered[m] = run
            runs.append((run, mode, target if target is not None else "-", len(got), len(logged),
                         len(lost), len(now_remaining), "%.2f" % t_exit,
                         "%.1f" % (time.monotonic() - t_start)))
            remaining = now_remaining
            if final:
                break

        lost_total = sum(r[5] for r in runs)
        self.assertEqual(len(delivered) + lost_total, ROWS, "every row is delivered or lost")
        table("feeder cuts (seed %d, %d rows): each run ends with the core's cut" % (SEED, ROWS),
              ("run", "cut", "after", "delivered", "logged", "lost", "left", "exit_s", "run_s"),
              runs)
        report("feeder cuts: %d rows delivered once each, %d lost in transit, 0 fed twice"
               % (len(delivered), lost_total))


# ---- 3. The core cuts relay connections ---------------------------------------

class Budget:
    """Messages the front-ends may still send, handed out by the test in
    portions so that every cut falls in the middle of traffic."""

    def __init__(self):
        self.cond = threading.Condition()
        self.left = 0
        self.closed = False

    def grant(self, n):
        with self.cond:
            self.left += n
            self.cond.notify_all()

    def close(self):
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def take(self, give_up):
        """True when one message may be sent; False once the budget is
        closed and spent, or `give_up()` turns true."""
        with self.cond:
            while self.left == 0 and not self.closed and not give_up():
                self.cond.wait(0.2)
            if self.left > 0 and not give_up():
                self.left -= 1
                return True
            return False


class RelaySession:
    """One front-end connection and the relay's core connection, with the
    traffic of both directions recorded by marker."""

    WINDOW = 64       # MT messages a front-end sends ahead of what the core read
    MO_EVERY = 8      # the core answers every eighth MT with an MO

    def __init__(self, slot, number, fe_sock, core_side, budget):
        # Markers: M<slot>.<number>_<seq> for MT, O<slot>.<number>_<seq> for MO.
        self.name = "M%d.%d" % (slot, number)
        self.mo_name = "O%d.%d" % (slot, number)
        self.fe = wire.Peer(fe_sock, self.name)
        self.send_sock = fe_sock.dup()
        self.send_sock.settimeout(scaled(10))
        self.core = core_side
        self.budget = budget            # the shared Budget
        self.rng = rng_for("relay-" + self.name)
        self.sent, self.delivered = [], []
        self.mo_sent, self.mo_received = [], []
        self.texts = {}
        self.cond = threading.Condition()
        self.fe_closed = threading.Event()
        self.core_closed = threading.Event()
        self.cut_mode = None
        self.stop = False
        self.errors = []
        self.threads = [threading.Thread(target=f, daemon=True)
                        for f in (self._sender, self._fe_reader, self._core_reader)]

    def start(self):
        for t in self.threads:
            t.start()

    def request_cut(self, mode):
        with self.cond:
            self.cut_mode = mode

    def finish(self):
        """Ends the session from the front-end: no more sending, then a
        half-close, after which the bridge ends the relay."""
        with self.cond:
            self.stop = True
            self.cond.notify_all()
        try:
            self.send_sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def join(self, timeout=10):
        for t in self.threads:
            t.join(timeout)
        for s in (self.send_sock, self.fe.sock):
            try:
                s.close()
            except OSError:
                pass
        self.core.close()

    def _sender(self):
        seq = 0
        while True:
            with self.cond:
                while (len(self.sent) - len(self.delivered) >= self.WINDOW and not self.stop
                       and not self.fe_closed.is_set()):
                    self.cond.wait(0.5)
                if self.stop or self.fe_closed.is_set():
                    return
            if not self.budget.take(lambda: self.stop or self.fe_closed.is_set()):
                return
            marker = "%s_%06d" % (self.name, seq)
            seq += 1
            text = marker + "-" + payload(self.rng, 120)
            msg = wire.Msg(wire.SMS, sender="+4710", receiver="+4720", msgdata=text,
                           time=1700000000, sms_type=2, boxc_id=self.name)
            with self.cond:
                self.texts[marker] = text  # before the send: the core may read it at once
            try:
                self.send_sock.sendall(wire.frame(wire.pack(msg)))
            except OSError:
                return  # the bridge closed the front-end; this one never left whole
            with self.cond:
                self.sent.append(marker)

    def _fe_reader(self):
        while True:
            m = self.fe.recv(0.5)
            if m is None:
                if self.fe.closed:
                    with self.cond:
                        self.fe_closed.set()
                        self.cond.notify_all()
                    return
                continue
            if m.kind != wire.SMS or not m.msgdata.startswith(self.mo_name.encode()):
                self.errors.append("front-end %s got %r" % (self.name, m))
                continue
            self.mo_received.append(marker_of(m.msgdata))

    def _core_reader(self):
        first = True
        while True:
            with self.cond:
                mode = self.cut_mode
            if mode is not None:
                for body in buffered_bodies(self.core):
                    self._from_frontend(body, first)
                    first = False
                cut(self.core, mode)
                self.core_closed.set()
                return
            body = self.core.recv_body(0.1)
            if body is None:
                if self.core.closed:
                    self.core_closed.set()
                    return
                continue
            self._from_frontend(body, first)
            first = False

    def _from_frontend(self, body, first):
        m = wire.unpack(body)
        if first:
            # The front-end's identify, which tells which relay this is.
            if (m.kind, m.command, m.boxc_id) != (wire.ADMIN, wire.ADMIN_IDENTIFY,
                                                  self.name.encode()):
                self.errors.append("%s: first message at the core %r" % (self.name, m))
            return
        marker = marker_of(m.msgdata) if m.kind == wire.SMS else None
        with self.cond:
            if marker is None or self.texts.get(marker) != m.msgdata.decode():
                self.errors.append("%s: unexpected at the core %r" % (self.name, m))
                return
            self.delivered.append(marker)
            self.cond.notify_all()
            answer = len(self.delivered) % self.MO_EVERY == 0
        if answer and self.cut_mode is None:
            mo_marker = "%s_%06d" % (self.mo_name, len(self.mo_sent))
            mo = wire.Msg(wire.SMS, sender="+4720", receiver="1234", sms_type=0,
                          msgdata=mo_marker + "-" + payload(self.rng, 60), time=1700000001)
            try:
                self.core.send(mo)
                self.mo_sent.append(mo_marker)
            except OSError:
                pass


class CoreCutsRelays(BridgeTestCase):
    """The core drops one relay's connection at random moments while three
    front-ends relay traffic both ways and the feeder works: that relay
    ends (the bridge closes its front-end), the others and the feeder go on,
    and the program keeps running. A relay logs each short message before
    it forwards it, so per relay what the core read is a prefix of what was
    logged, which is a prefix of what the front-end sent; the rest was in
    transit when the connection dropped."""

    RELAYS = 3

    def open_session(self, b, slot, number, budget):
        sock = socket.create_connection(("127.0.0.1", b.textgate_port), timeout=5)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        core_side = self.core.next_conn(8)
        self.assertIsNotNone(core_side, "no core connection for a front-end\n" + tail(b))
        s = RelaySession(slot, number, sock, core_side, budget)
        s.fe.send(wire.Msg(wire.ADMIN, command=wire.ADMIN_IDENTIFY, boxc_id=s.name))
        s.start()
        self.addCleanup(s.join, 1)
        return s

    def test_random_cuts_of_relay_connections(self):
        rng = rng_for("relay-cuts")
        b = self.bridge(scratch_root=fast_scratch_root())
        b.create_tables()
        feeder = b.start_and_connect(self.core)
        self.assertIsNotNone(feeder.recv(5))
        # The feeder and its companion run (the identify follows the
        # companion's start); every relay adds two threads to this.
        base_threads = proc_status(b.proc.pid)["threads"]

        # The feeder's traffic, read on the side all along.
        feed_rows, feed_got, feed_errors = {}, [], []
        feed_done = threading.Event()

        def feeder_reader():
            while not feed_done.is_set():
                m = feeder.recv(0.2)
                if m is None:
                    if feeder.closed:
                        feed_errors.append("the feeder connection closed")
                        return
                    continue
                if m.kind != wire.SMS:
                    feed_errors.append("feeder sent %r" % m)
                    continue
                feed_got.append(marker_of(m.msgdata))

        reader = threading.Thread(target=feeder_reader, daemon=True)
        reader.start()
        self.addCleanup(feed_done.set)

        def feed(count):
            new = {}
            for _ in range(count):
                m = "H%05d" % len(feed_rows)
                feed_rows[m] = new[m] = m + "-" + payload(rng, 80)
            insert_rows(b, new)
            return set(new)

        feed(200)
        budget = Budget()
        numbers = [0] * self.RELAYS
        live = {}
        ended = []
        for slot in range(self.RELAYS):
            live[slot] = self.open_session(b, slot, 0, budget)

        def total_delivered():
            return sum(len(s.delivered) for s in list(live.values()) + ended)

        # Each cut falls at a random point of a portion of the traffic; the
        # rest of the portion passes through the other relays meanwhile.
        portion = MESSAGES // (CUTS + 1)
        faults = []
        for _ in range(CUTS):
            threshold = total_delivered() + int(portion * rng.uniform(0.1, 0.9))
            budget.grant(portion)
            ok = wait_until(lambda: total_delivered() >= threshold, 60, 0.005)
            self.assertTrue(ok, "the relays stalled at %d messages: %s\n%s"
                            % (total_delivered(), [(s.name, len(s.sent), len(s.delivered),
                                                    s.errors[:3]) for s in live.values()],
                               tail(b)))
            busy = [slot for slot, o in live.items() if o.sent]
            slot = rng.choice(sorted(busy or live))
            s = live.pop(slot)
            mode = rng.choice(CUT_MODES)
            others = {o: len(o.delivered) for o in live.values()}
            sending = budget.left > 0
            t_cut = time.monotonic()
            s.request_cut(mode)
            self.assertTrue(s.core_closed.wait(scaled(5)))
            # The bridge ends that relay: it closes the front-end.
            self.assertTrue(s.fe_closed.wait(scaled(8)), "%s: the front-end stays connected after the "
                            "core's %s\n%s" % (s.name, mode, tail(b)))
            t_end = time.monotonic() - t_cut
            self.assertIsNone(b.proc.poll(), "the bridge ended with one relay\n" + b.output())
            # The other relays and the feeder go on.
            if sending:
                for o, before in others.items():
                    self.assertTrue(wait_until(lambda: len(o.delivered) > before or budget.left <= 0,
                                               8), "%s stopped with %s" % (o.name, s.name))
            want = feed(20)
            self.assertTrue(wait_until(lambda: want <= set(feed_got), 10),
                            "the feeder stopped after %s was cut\n%s" % (s.name, tail(b)))
            s.join(scaled(5))
            ended.append(s)
            faults.append((s, mode, t_end))
            numbers[slot] += 1
            live[slot] = self.open_session(b, slot, numbers[slot], budget)

        # The rest of the traffic passes whole; then the front-ends leave.
        budget.grant(MESSAGES - portion * CUTS)
        budget.close()
        self.assertTrue(wait_until(lambda: budget.left <= 0 and all(
            len(s.delivered) == len(s.sent) for s in live.values()), 120, 0.05),
            "the traffic did not finish: %d delivered\n%s" % (total_delivered(), tail(b)))
        for s in live.values():
            s.finish()
        for s in live.values():
            self.assertTrue(s.fe_closed.wait(scaled(8)) and s.core_closed.wait(scaled(8)),
                            "%s: the relay did not end after the front-end left" % s.name)
            s.join(scaled(5))
        self.assertTrue(wait_until(lambda: set(feed_rows) <= set(feed_got), 10),
                        "feeder rows missing")
        self.assertIsNone(b.proc.poll(), "the bridge ended\n" + b.output())
        self.assertTrue(wait_until(lambda: proc_status(b.proc.pid)["threads"] == base_threads, 10),
                        "threads left after every relay ended: %d, before the first %d"
                        % (proc_status(b.proc.pid)["threads"], base_threads))
        feed_done.set()
        reader.join(scaled(5))
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)
        self.assertEqual([t for lv, t in b.lines() if lv == "PANIC"], [])
        self.assertEqual(feed_errors, [])

        # Accounting per relay, against the log table.
        sessions = ended + list(live.values())
        cut_sessions = {id(s): (mode, t) for s, mode, t in faults}
        rows = []
        lost_total = 0
        for s in sessions:
            self.assertEqual(s.errors, [], s.name)
            logged = [m for _, m in log_markers(b, "MT", s.name + "_")]
            mo_logged = [m for _, m in log_markers(b, "MO", s.mo_name + "_")]
            self.assertEqual(len(logged), len(set(logged)), "%s: a message logged twice" % s.name)
            # Order kept, no gap, nothing twice: each list is a prefix of
            # the one before it.
            self.assertEqual(logged, s.sent[:len(logged)], "%s: logged is not a prefix of sent"
                             % s.name)
            self.assertEqual(s.delivered, logged[:len(s.delivered)],
                             "%s: the core read a message that was not logged before, or one "
                             "out of order" % s.name)
            self.assertEqual(mo_logged, s.mo_sent[:len(mo_logged)], s.name)
            self.assertEqual(s.mo_received, mo_logged[:len(s.mo_received)], s.name)
            if id(s) not in cut_sessions:
                self.assertEqual((len(s.delivered), len(logged)), (len(s.sent), len(s.sent)),
                                 "%s ended by its front-end lost messages" % s.name)
                self.assertEqual((len(s.mo_received), len(mo_logged)),
                                 (len(s.mo_sent), len(s.mo_sent)), s.name)
                continue
            mode, t_end = cut_sessions[id(s)]
            lost = len(s.sent) - len(s.delivered)
            lost_total += lost
            rows.append((s.name, mode, len(s.sent), len(s.delivered), len(logged), lost,
                         len(logged) - len(s.delivered), len(s.sent) - len(logged),
                         "%d/%d/%d" % (len(s.mo_sent), len(mo_logged), len(s.mo_received)),
                         "%.2f" % t_end))
        logged_feed = [m for _, m in log_markers(b, "MT", "H")]
        self.assertEqual(sorted(logged_feed), sorted(feed_rows), "feeder rows logged once each")
        self.assertEqual(sorted(feed_got), sorted(feed_rows), "feeder rows delivered once each")
        self.assertEqual(insert_markers(b), set())
        table("relay cuts (seed %d, %d messages, %d relays at a time)" % (SEED, MESSAGES,
                                                                          self.RELAYS),
              ("relay", "cut", "sent", "delivered", "logged", "lost", "lost_logged",
               "lost_unread", "mo_sent/logged/recv", "fe_closed_s"), rows)
        report("relay cuts: %d messages sent over %d relays; %d faults; %d delivered, %d lost "
               "in transit at a cut; the feeder delivered all %d rows throughout"
               % (sum(len(s.sent) for s in sessions), len(sessions), len(faults),
                  sum(len(s.delivered) for s in sessions), lost_total, len(feed_rows)))


# ---- 4. The bridge is killed during a feed ------------------------------------

class BridgeKilled(BridgeTestCase):
    """SIGKILL in the middle of a feed, then a restart on the same file. The
    scratch directory is on the ordinary file system, where each commit
    waits for the disk, so kills often land inside a transaction. After
    every kill a copy of the file (with its journal) passes SQLite's
    integrity check, and the restarted bridge recovers the original itself.
    No row that reached the core is fed again; a kill loses at most the row
    between its delete and its write, since the core reads everything that
    was written before the kill."""

    MAX_LOST_PER_KILL = 1

    def check_copy(self, b, where):
        """Copies the file and its journal as the kill left them, opens the
        copy (which recovers it as the next opener would) and checks it.
        Returns (journal was left, markers in the insert table, MT markers
        in log order) of the copy."""
        copy_dir = tempfile.mkdtemp(prefix="tablegate-kill-")
        self.addCleanup(shutil.rmtree, copy_dir, True)
        journal = os.path.exists(b.db_path + "-journal") and \
            os.path.getsize(b.db_path + "-journal") > 0
        for suffix in ("", "-journal", "-wal", "-shm"):
            if os.path.exists(b.db_path + suffix):
                shutil.copy(b.db_path + suffix, os.path.join(copy_dir, "copy.db" + suffix))
        c = sqlite3.connect(os.path.join(copy_dir, "copy.db"))
        try:
            check = c.execute("PRAGMA integrity_check").fetchall()
            self.assertEqual(check, [("ok",)], "%s: integrity check of the file" % where)
            left = {r[0].split("-", 1)[0] for r in c.execute("SELECT msgdata FROM %s"
                                                             % INSERT_TABLE)}
            logged = [r[0].split("-", 1)[0] for r in c.execute(
                "SELECT msgdata FROM %s WHERE momt = 'MT' ORDER BY sql_id" % LOG_TABLE)]
        finally:
            c.close()
        return journal, left, logged

    def test_sigkill_during_a_feed_then_restart(self):
        rng = rng_for("kills")
        b = self.bridge()
        b.create_tables()
        rows = {"K%05d" % i: None for i in range(KILL_ROWS)}
        for m in rows:
            rows[m] = m + "-" + payload(rng, 200)
        insert_rows(b, rows)

        delivered = {}  # marker -> round
        remaining = set(rows)
        logged_before = []
        figures = []
        journals = 0
        for rnd in range(1, KILLS + 2):
            final = rnd == KILLS + 1
            feeder = b.start_and_connect(self.core, timeout=20)
            ident = feeder.recv(10)
            self.assertIsNotNone(ident, "round %d: no identify after the restart\n%s"
                                 % (rnd, b.output()))
            got = []

            def take(body):
                m = wire.unpack(body)
                self.assertEqual(m.kind, wire.SMS, m)
                marker = marker_of(m.msgdata)
                self.assertEqual(m.msgdata.decode(), rows.get(marker), "row %s changed" % marker)
                self.assertNotIn(marker, delivered, "row %s fed again after the kill in round "
                                 "%d" % (marker, delivered.get(marker, 0)))
                self.assertNotIn(marker, got)
                got.append(marker)

            if final:
                while len(got) < len(remaining):
                    body = feeder.recv_body(15)
                    self.assertIsNotNone(body, "the feed stalled after the last restart\n"
                                         + tail(b))
                    take(body)
                self.assertIsNone(feeder.recv_body(1.5))
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0)
            else:
                per_round = len(remaining) // (KILLS + 2 - rnd)
                target = min(rng.randint(0, max(1, 2 * per_round)), len(remaining) - 1)
                while len(got) < target:
                    body = feeder.recv_body(15)
                    self.assertIsNotNone(body, "round %d: the feed stalled\n%s"
                                         % (rnd, tail(b)))
                    take(body)
                time.sleep(rng.random() * 0.004)
                b.proc.kill()
                b.proc.wait()
                self.assertEqual(b.proc.returncode, -signal.SIGKILL)
                # Everything the bridge wrote before it died still arrives.
                self.assertTrue(feeder.wait_closed(10))
                for body in feeder.drained:
                    take(body)
            feeder.close()

            journal, left, logged = self.check_copy(b, "round %d" % rnd)
            journals += journal
            self.assertLessEqual(left, remaining, "rows came back into the table")
            taken = remaining - left
            self.assertEqual(logged[:len(logged_before)], logged_before, "the log table lost rows")
            new_logged = logged[len(logged_before):]
            self.assertEqual(len(set(new_logged)), len(new_logged), "a row logged twice")
            self.assertLessEqual(set(new_logged), taken, "a row logged that was not taken")
            self.assertLessEqual(set(got), taken, "the core read a row still in the table")
            lost = taken - set(got)
            # The log follows the send, so it trails or leads the core by at
            # most the row the kill interrupted.
            n = min(len(new_logged), len(got))
            self.assertEqual(new_logged[:n], got[:n], "round %d: order of log and delivery" % rnd)
            self.assertLessEqual(abs(len(new_logged) - len(got)), 1, "round %d" % rnd)
            if final:
                self.assertEqual((lost, left, len(new_logged)), (set(), set(), len(got)))
            else:
                self.assertLessEqual(len(lost), self.MAX_LOST_PER_KILL,
                                     "round %d: rows lost by the kill: %s" % (rnd, sorted(lost)))
            for m in got:
                delivered[m] = rnd
            figures.append((rnd, "SIGINT" if final else "SIGKILL", len(got), len(new_logged),
                            len(lost), len(left), "yes" if journal else "no"))
            logged_before = logged
            remaining = left

        # The original file, recovered and used by the bridge after each kill.
        c = sqlite3.connect(b.db_path)
        try:
            self.assertEqual(c.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        finally:
            c.close()
        lost_total = sum(f[4] for f in figures)
        self.assertEqual(len(delivered) + lost_total, KILL_ROWS)
        table("SIGKILL during a feed (seed %d, %d rows)" % (SEED, KILL_ROWS),
              ("round", "end", "delivered", "logged", "lost", "left", "hot_journal"), figures)
        report("kills: %d rows delivered once each, %d lost, 0 fed again; integrity ok after %d "
               "kills (%d left a hot journal)" % (len(delivered), lost_total, KILLS, journals))


# ---- 5. Hostile front-ends --------------------------------------------------------

def hostile_plan(rng):
    """(kind, bytes to send, how the client ends, bodies the relay must pass
    to the core or None when that is left to chance) for one hostile
    front-end. Ends: "close" half-closes at once, "hold" waits for the bridge
    to close, "linger" half-closes after a pause, "reset" resets before the
    bridge takes the connection on."""
    kind = rng.choice(("garbage", "cut-frame", "negative-lengths", "huge-length", "nothing",
                       "silent-hold", "bad-body", "short-body", "reset"))
    sms = wire.pack(wire.Msg(wire.SMS, sender="+1", receiver="+2", msgdata=payload(rng, 300)))
    if kind == "garbage":
        data = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 4096)))
        return kind, data, "close", None
    if kind == "cut-frame":
        whole = wire.frame(sms)
        return kind, whole[:rng.randint(1, len(whole) - 1)], "close", []
    if kind == "negative-lengths":
        # The first negative prefix ends the relay by itself (the front-end
        # holds its side open); nothing behind it reaches the core.
        prefixes = b"".join(struct.pack(">i", -rng.randint(1, 1 << 31))
                            for _ in range(rng.randint(1, 8)))
        beat = wire.pack(wire.Msg(wire.HEARTBEAT, load=rng.randint(0, 99)))
        return kind, prefixes + wire.frame(beat), "hold", []
    if kind == "huge-length":
        # Every declared length is above max-message-size (1 MiB by
        # default): the bridge ends the relay by itself.
        declared = rng.choice((0x7FFFFFFF, 0x40000000, 0x10000000, 0x01000000))
        rest = bytes(rng.getrandbits(8) for _ in range(rng.choice((0, 10, 1000, 65536))))
        return kind, struct.pack(">I", declared) + rest, "hold", []
    if kind == "nothing":
        return kind, b"", "close", []
    if kind == "silent-hold":
        return kind, b"", "linger", []
    if kind == "bad-body":
        # A whole frame whose body is no message: an unknown kind, or a
        # known kind without its fields.
        body = struct.pack(">i", rng.choice((5, 9, -7, 0x1000, 2))) + bytes(rng.randint(0, 3))
        return kind, wire.frame(body), "hold", []
    if kind == "short-body":
        return kind, wire.frame(sms[:rng.randint(4, len(sms) - 1)]), "hold", []
    return kind, b"", "reset", []


class HostileFrontends(BridgeTestCase):
    """A long run of front-ends that send garbage, cut frames, negative or
    huge declared lengths, bodies that are no message, or nothing at all,
    one after another, while a well-behaved front-end and the feeder keep
    their traffic going. Every hostile relay ends and has both connections
    closed; the good traffic never stalls; threads, descriptors and
    resident memory come back to where they were."""

    RSS_TOLERANCE_KB = 1024
    MAX_GAP = scaled(5.0)  # longest a good message may take through the bridge

    def test_hostile_frontends_in_a_row(self):
        rng = rng_for("hostile")
        b, feeder, _ = self.started(scratch_root=fast_scratch_root())
        fe, core_side = self.frontend(b)
        pid = b.proc.pid

        # The good traffic: the front-end sends an MT every 50 ms, the core
        # answers every second one with an MO, and a row goes into the insert
        # table every 300 ms.
        stop = threading.Event()
        lock = threading.Lock()
        mt_sent, mo_sent, rows_in = {}, {}, {}
        mt_lat, mo_lat, row_lat = [], [], []
        problems = []
        fe_send = fe.sock.dup()
        fe_send.settimeout(scaled(10))
        core_send = core_side.sock.dup()
        core_send.settimeout(scaled(10))
        self.addCleanup(fe_send.close)
        self.addCleanup(core_send.close)

        def arrived(pending, latencies, m, where):
            with lock:
                sent_at = pending.pop(marker_of(m.msgdata or b"?"), None)
                if m.kind != wire.SMS or sent_at is None:
                    problems.append("unexpected on %s: %r" % (where, m))
                else:
                    latencies.append(time.monotonic() - sent_at)

        def good_frontend():
            n = 0
            while not stop.wait(0.05):
                marker = "G%06d" % n
                n += 1
                with lock:
                    mt_sent[marker] = time.monotonic()
                try:
                    fe_send.sendall(wire.frame(wire.pack(wire.Msg(
                        wire.SMS, sender="+4711", receiver="+4722", msgdata=marker + "-good"))))
                except OSError as e:
                    problems.append("the good front-end could not send: %s" % e)
                    return

        def good_core():
            n = 0
            while not stop.is_set():
                m = core_side.recv(0.2)
                if m is None:
                    if core_side.closed:
                        problems.append("the good relay's core connection closed")
                        return
                    continue
                arrived(mt_sent, mt_lat, m, "the good relay's core connection")
                if n % 2 == 0:
                    mo = "P%06d" % (n // 2)
                    with lock:
                        mo_sent[mo] = time.monotonic()
                    try:
                        core_send.sendall(wire.frame(wire.pack(wire.Msg(
                            wire.SMS, sender="+4722", receiver="1234", sms_type=0,
                            msgdata=mo + "-answer"))))
                    except OSError as e:
                        problems.append("the core could not answer the good relay: %s" % e)
                        return
                n += 1

        def good_frontend_reader():
            while not stop.is_set():
                m = fe.recv(0.2)
                if m is None:
                    if fe.closed:
                        problems.append("the good front-end was disconnected")
                        return
                    continue
                arrived(mo_sent, mo_lat, m, "the good front-end")

        def good_feed():
            n = 0
            while not stop.wait(0.3):
                marker = "R%06d" % n
                n += 1
                with lock:
                    rows_in[marker] = time.monotonic()
                b.insert(receiver="+4733", msgdata=marker + "-row")

        def good_feeder_reader():
            while not stop.is_set():
                m = feeder.recv(0.2)
                if m is None:
                    if feeder.closed:
                        problems.append("the feeder connection closed")
                        return
                    continue
                arrived(rows_in, row_lat, m, "the feeder connection")

        workers = [threading.Thread(target=f, daemon=True) for f in
                   (good_frontend, good_core, good_frontend_reader, good_feed, good_feeder_reader)]
        for w in workers:
            w.start()
        self.addCleanup(stop.set)

        time.sleep(3)
        # The quiet state: a database transaction holds its journal open for
        # a moment, so a single sample may count a descriptor that is about
        # to go. The least of a second's samples is the state to come back to.
        samples = []
        for _ in range(20):
            samples.append(proc_status(pid))
            time.sleep(0.05)
        base = dict(samples[0], threads=min(s["threads"] for s in samples),
                    fds=min(s["fds"] for s in samples))
        san = sanitizer_runtime(pid)
        report("hostile: baseline threads %d, fds %d, VmRSS %d kB%s"
               % (base["threads"], base["fds"], base["rss_kb"],
                  " (%s build)" % san if san else ""))

        kinds = {}
        peak = dict(base)
        resets_relayed = 0

        def sample():
            now = proc_status(pid)
            for k in peak:
                peak[k] = max(peak[k], now[k])
            return now

        t0 = time.monotonic()
        for i in range(HOSTILE):
            kind, data, end, expect = hostile_plan(rng)
            kinds[kind] = kinds.get(kind, 0) + 1
            where = "hostile front-end %d (%s)" % (i, kind)
            sock = socket.create_connection(("127.0.0.1", b.textgate_port), timeout=scaled(5))
            if end == "reset":
                reset_close(sock)
                relay_core = self.core.next_conn(3)
                if relay_core is not None:
                    resets_relayed += 1
            else:
                relay_core = self.core.next_conn(8)
                self.assertIsNotNone(relay_core, "%s: not taken on\n%s"
                                     % (where, tail(b)))
                sample()  # the relay is alive now: two threads more
                try:
                    if data:
                        sock.sendall(data)
                    if end == "linger":
                        time.sleep(rng.uniform(0.1, 1.0))
                    if end != "hold":
                        sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass  # the bridge may already have dropped it
                # The bridge ends the relay and closes the front-end.
                sock.settimeout(scaled(8))
                try:
                    while sock.recv(65536):
                        pass
                except socket.timeout:
                    self.fail("%s: the bridge keeps the connection open" % where)
                except OSError:
                    pass
                sock.close()
            if relay_core is not None:
                self.assertTrue(relay_core.wait_closed(8), "%s: the relay's core connection "
                                "stays open" % where)
                if expect is not None:
                    self.assertEqual(relay_core.drained, expect, "%s: what reached the core"
                                     % where)
                relay_core.close()
                self.core.peers.remove(relay_core)
            self.assertIsNone(b.proc.poll(), "%s ended the bridge\n%s" % (where, b.output()))
            self.assertEqual(problems, [], where)
            now = sample()
            if (i + 1) % 100 == 0:
                report("hostile: %d done in %.0f s, threads %d, fds %d, VmRSS %d kB"
                       % (i + 1, time.monotonic() - t0, now["threads"], now["fds"],
                          now["rss_kb"]))
        elapsed = time.monotonic() - t0

        settled = wait_until(lambda: (lambda s: s if s["threads"] == base["threads"]
                                      and s["fds"] == base["fds"] else None)(proc_status(pid)), 10)
        after = settled or proc_status(pid)
        # The good traffic went on throughout and still does.
        time.sleep(1.5)
        stop.set()
        for w in workers:
            w.join(scaled(5))
        self.assertEqual(problems, [])
        with lock:
            stuck = [m for m, t in list(mt_sent.items()) + list(mo_sent.items()) +
                     list(rows_in.items()) if time.monotonic() - t > self.MAX_GAP]
        self.assertEqual(stuck, [], "good messages that never passed")
        worst = max(mt_lat + mo_lat + row_lat)
        report("hostile: %d front-ends in %.0f s (%s; %d of the resets still reached a relay)"
               % (HOSTILE, elapsed, ", ".join("%s %d" % kv for kv in sorted(kinds.items())),
                  resets_relayed))
        report("hostile: good traffic %d MT, %d MO, %d rows; worst latency MT %.3f s, MO %.3f s, "
               "row %.3f s" % (len(mt_lat), len(mo_lat), len(row_lat), max(mt_lat),
                              max(mo_lat), max(row_lat)))
        report("hostile: threads %d -> peak %d -> %d, fds %d -> peak %d -> %d, VmRSS %d kB -> "
               "peak %d kB -> %d kB" % (base["threads"], peak["threads"], after["threads"],
                                        base["fds"], peak["fds"], after["fds"], base["rss_kb"],
                                        peak["rss_kb"], after["rss_kb"]))
        self.assertLess(worst, self.MAX_GAP)
        self.assertEqual(after["threads"], base["threads"], "threads left behind")
        self.assertEqual(after["fds"], base["fds"], "descriptors left behind: %s"
                         % ", ".join(fd_targets(pid)))
        if san or WRAPPER:
            report("hostile: resident memory not checked: %s"
                   % ("the %s runtime keeps freed memory" % san if san else
                      "the bridge runs under %s" % WRAPPER[0]))
        else:
            self.assertLessEqual(after["rss_kb"], base["rss_kb"] + self.RSS_TOLERANCE_KB,
                                 "resident memory did not come back")
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)
        self.assertEqual([t for lv, t in b.lines() if lv == "PANIC"], [])


if __name__ == "__main__":
    unittest.main()
