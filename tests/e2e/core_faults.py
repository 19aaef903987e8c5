"""The core's side of the fault tests of the acknowledged feed, shared by
the SQLite file (test_core_faults.py) and the server stores
(server_stores.py): a fake core that stops listening and listens again, a
core that answers only part of a connection's rows, and the run that cuts
the feeder's connection again and again and checks what reached the core.
"""

import collections
import socket
import time

import status_client as sc
import wire
from harness import TABLEGATE, WRAPPER, AckingCore, FakeCoreAt, reset_close, tail, wait_until


def sanitizer_build():
    """True when the tablegate under test carries a sanitizer runtime."""
    try:
        with open(TABLEGATE, "rb") as f:
            exe = f.read()
    except OSError:
        return False
    return any(("__%s_init" % n).encode() in exe for n in ("asan", "tsan")) or \
        b"libasan" in exe or b"libtsan" in exe


# A bridge under valgrind or a sanitizer: the fault tests scale themselves down.
SLOW = bool(WRAPPER) or sanitizer_build()


def health(port):
    """(status, body) of /health, or (None, None) when it does not answer."""
    try:
        status, _, body = sc.get(port, "/health", timeout=2)
        return status, body
    except OSError:
        return None, None


class Listener(FakeCoreAt):
    """A fake core on a fixed port that can stop listening (connections are
    then refused) and listen again."""

    def stop_listening(self):
        self._stop = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # ends the listening at once
        except OSError:
            pass
        self.sock.close()
        self._thread.join(5)


MODES = ("close", "reset", "oversized")
UNAVAILABLE = '{"status":"unavailable","reason":"feeder not connected to the core"}\n'


def cut_the_core_link(test, b, core_port, status_port, faults, window, left, rng,
                      modes=MODES):
    """Starts bridge `b` (acknowledged mode, ack-window `window`, its core
    on `core_port`, /health on `status_port`) and drops its feeder's
    connection `faults` times, each in one of `modes` chosen by `rng`: an
    orderly close, a reset, or a frame above max-message-size. Each
    connection's core answers a random share of what is left (`left()`:
    the rows still in the insert table) and reads on without answering,
    so a full window is in flight at each fault; the core then stays away
    for a moment. After each fault the process is alive and /health says
    503 with its reason; once the core listens again the feeder connects,
    identifies itself and /health says 200. The last connection feeds the
    rest, until `left()` is 0. Returns the markers each connection's core
    saw, in order, and per fault (number, mode, rows on its connection,
    seconds to the 503)."""
    core = Listener(core_port, tls=test.core_tls())
    test.addCleanup(core.close)
    b.start()
    runs = []
    figures = []
    for fault in range(faults + 1):
        peer = core.next_conn(40)
        test.assertIsNotNone(peer, "connection %d: the feeder did not connect\n%s"
                             % (fault, tail(b)))
        ident = peer.recv(5)
        test.assertEqual((ident.kind, ident.command) if ident else None,
                         (wire.ADMIN, wire.ADMIN_IDENTIFY), tail(b))
        test.assertTrue(wait_until(lambda: health(status_port)[0] == 200, 5),
                        "connection %d: /health not 200 after the identify: %r\n%s"
                        % (fault, health(status_port), tail(b)))
        if fault < faults:
            # The core takes a random share of what is left, then reads on
            # without answering until the fault; so every connection feeds,
            # and the table never runs out before the last one.
            rest = left()
            budget = rng.randint(1, max(1, 2 * rest // (faults - fault + 1)))
            budget = max(1, min(budget, rest - 1))
        else:
            budget = None
        acking = AckingCore(peer, budget)
        if fault == faults:
            # The last connection feeds what is left.
            test.assertTrue(wait_until(lambda: left() == 0, 60),
                            "rows left after the last fault: %d\n%s" % (left(), tail(b)))
            acking.stop()
            runs.append(list(acking.order))
            break
        got = wait_until(lambda: acking.acked >= budget, 30)
        test.assertTrue(got, "connection %d: the feed stalled after %d of %d rows\n%s"
                        % (fault, acking.acked, budget, tail(b)))
        # The rows past the budget are in flight at the fault.
        wait_until(lambda: acking.total() >= min(budget + window, rest), 2)
        mode = modes[rng.randrange(len(modes))]
        core.stop_listening()
        acking.stop()
        if mode == "oversized":
            # A length prefix above max-message-size.
            peer.send_raw(b"\x7f\xff\xff\xff")
            test.assertTrue(peer.wait_closed(10), "the bridge kept a connection that "
                            "announced an oversized frame\n" + tail(b))
        if mode == "reset":
            reset_close(peer.sock)
        else:
            peer.close()
        runs.append(list(acking.order))
        t_fault = time.monotonic()
        away = wait_until(lambda: (lambda h: h if h[0] == 503 else None)(health(status_port)), 5)
        test.assertTrue(away, "fault %d (%s): /health not 503: %r, the bridge %s\n%s"
                        % (fault, mode, health(status_port),
                           "alive" if b.proc.poll() is None else "ended: %s" % b.proc.poll(),
                           tail(b)))
        test.assertEqual(away[1], UNAVAILABLE)
        test.assertIsNone(b.proc.poll(), "fault %d (%s): the bridge ended\n%s"
                          % (fault, mode, tail(b)))
        core = Listener(core_port, tls=test.core_tls())
        test.addCleanup(core.close)
        figures.append((fault + 1, mode, len(runs[-1]), "%.2f" % (time.monotonic() - t_fault)))
    test.assertIsNone(b.proc.poll(), "the bridge ended\n" + tail(b))
    return runs, figures


def check_deliveries(test, runs, markers, window, faults):
    """Every marker reached the core; a row seen twice was in flight (among
    the last `window` sent) on the connection where the core saw it first.
    Returns the number of duplicates."""
    seen = collections.Counter(m for r in runs for m in r)
    test.assertEqual(set(seen), set(markers), "rows never delivered: %s"
                     % sorted(set(markers) - set(seen))[:10])
    first_run = {}
    for i, r in enumerate(runs):
        for m in r:
            if m in first_run:
                j = first_run[m]
                test.assertIn(m, set(runs[j][-window:]),
                              "row %s sent again on connection %d but not in flight at "
                              "the end of connection %d" % (m, i, j))
            else:
                first_run[m] = i
    dups = sum(n - 1 for n in seen.values())
    test.assertLessEqual(dups, faults * window)
    return dups


def check_one_loss_line_each(test, b, faults):
    """One warning per lost connection, and a failed write at most once per
    connection, never once per message."""
    losses = b.find_lines("WARNING", r"^Feeder lost its connection to corehub")
    test.assertEqual(len(losses), faults, "one line per lost connection:\n%s" % losses)
    writes = [t for lv, t in b.lines() if lv == "ERROR"
              and t.startswith("Couldn't write Msg to box <feeder>")]
    test.assertLessEqual(len(writes), faults, "write failures logged more than once per "
                         "connection")
    test.assertEqual([t for lv, t in b.lines() if lv == "PANIC"], [])
