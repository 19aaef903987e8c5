"""The bridge on PostgreSQL (run inside scripts/with-postgres, which sets
the PG* variables of a throw-away cluster): the store picked by the
connection group, the default and the acknowledged feed, MO and DLR
logging with their acks, the database's connections cut mid-feed, and
three bridges on one insert table, each with its own core: every row
reaches exactly one core, and with one bridge killed (SIGKILL) mid-feed
and restarted no row is lost and every duplicate is a row whose message
the killed bridge's core had read while its row was still in the table.

  TABLEGATE_PG_ROWS   rows of the three-bridge feeds (30,000)
"""

import collections
import os
import signal
import subprocess
import time
import unittest

import wire
from harness import AckingCore, BridgeTestCase, Bridge, FakeCore, free_port, wait_until

ROWS = int(os.environ.get("TABLEGATE_PG_ROWS") or 30000)
LOG_TABLE = "pg_log"
INSERT_TABLE = "pg_insert"

if not os.environ.get("PGHOST") and not os.environ.get("PGPORT"):
    raise unittest.SkipTest("no PostgreSQL server (PGHOST/PGPORT unset); run the file through "
                            "scripts/with-postgres")


def psql(sql, stdin=None):
    """Runs `sql` with psql on the server of the environment; the rows as
    lists of strings (NULL as None is not told apart from "": not needed)."""
    out = subprocess.run(["psql", "-X", "-q", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                          "-c", sql], input=stdin, capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError("psql %r: %s" % (sql, out.stderr))
    return [line.split("\t") for line in out.stdout.splitlines()]


def count(sql):
    return int(psql(sql)[0][0])


def drop_tables():
    psql("DROP TABLE IF EXISTS %s, %s" % (LOG_TABLE, INSERT_TABLE))


def insert_markers(markers):
    """Inserts one row per marker (receiver +marker, text marker-x)."""
    data = "".join("+%s\t%s-x\n" % (m, m) for m in markers)
    psql("COPY %s (receiver, msgdata) FROM STDIN" % INSERT_TABLE, stdin=data)


def table_markers():
    return {r[0].split("-")[0] for r in psql("SELECT msgdata FROM %s" % INSERT_TABLE)}


def pg_bridge(test, tg=None, db=None):
    """A Bridge on the PostgreSQL store; libpq's environment names the
    server unless `db` sets keys of the connection group."""
    port = test.core.port if tg is None or "corehub-port" not in tg else tg["corehub-port"]
    tg_keys = {
        "id": "pg", "corehub-host": "127.0.0.1", "corehub-port": port,
        "textgate-port": free_port(), "textgate-id": "tablegate-pg",
        "sql-log-table": LOG_TABLE, "sql-insert-table": INSERT_TABLE,
    }
    tg_keys.update(tg or {})
    db_keys = {"id": "pg", "max-connections": 4}
    db_keys.update(db or {})
    config = Bridge.group("tablegate", tg_keys) + "\n" + Bridge.group("pgsql-connection", db_keys)
    b = Bridge(core_port=port, config=config, textgate_port=int(tg_keys["textgate-port"]))
    test.addCleanup(test._cleanup_bridge, b)
    return b


class PgTestCase(BridgeTestCase):
    def setUp(self):
        super().setUp()
        drop_tables()

    def connect(self, b):
        feeder = b.start_and_connect(self.core, timeout=15)
        ident = feeder.recv(5)
        self.assertIsNotNone(ident, "no identify message\n" + b.output())
        return feeder


class StoreChoice(PgTestCase):
    def test_an_id_in_both_kinds_panics_and_an_unreachable_server_stops_the_start(self):
        b = pg_bridge(self)
        with open(b.conf_path, "a") as f:
            f.write("\ngroup = sqlite3-connection\nid = pg\ndatabase = %s\n" % b.db_path)
        b.start()
        self.assertExitStatus(b, 1)
        self.assertTrue(b.has_line("PANIC", "TABLEGATE: id 'pg' names both a "
                                   "'sqlite3-connection' and a 'pgsql-connection' group; it "
                                   "must name exactly one"), b.output())

        b = pg_bridge(self, db={"host": "127.0.0.1", "port": free_port()})
        b.start()
        self.assertExitStatus(b, 1, timeout=30)
        self.assertTrue(b.has_line("PANIC", "TABLEGATE: PgSQL: database pool has no "
                                   "connections!"), b.output())
        self.assertTrue(b.find_lines("ERROR", r"^PGSQL: could not connect to the database: "),
                        b.output())

    def test_explicit_keys_reach_libpq_and_the_password_is_masked(self):
        env = os.environ
        keys = {"host": env.get("PGHOST", "localhost"), "port": env.get("PGPORT", "5432"),
                "username": env.get("PGUSER", "postgres"), "password": env.get("PGPASSWORD", "x"),
                "database": env.get("PGDATABASE", "postgres")}
        b = pg_bridge(self, db=keys)
        self.connect(b)
        lines = b.find_lines("DEBUG", r"^PgSQL: host=")
        self.assertEqual(len(lines), 1, b.output())
        self.assertIn("password=******** dbname=%s" % keys["database"], lines[0])
        self.assertNotIn(keys["password"], b.output())
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)


class Feeds(PgTestCase):
    def test_default_mode_feeds_logs_and_answers_the_core(self):
        b = pg_bridge(self)
        feeder = self.connect(b)
        insert_markers(["D1", "D2", "D3"])
        got = [feeder.recv(5) for _ in range(3)]
        self.assertTrue(all(got), b.output())
        self.assertEqual([m.msgdata for m in got], [b"D1-x", b"D2-x", b"D3-x"])
        self.assertTrue(wait_until(lambda: count("SELECT count(*) FROM %s WHERE momt = 'MT'"
                                                 % LOG_TABLE) == 3, 5), b.output())
        self.assertEqual(count("SELECT count(*) FROM %s" % INSERT_TABLE), 0)
        # An MO and a DLR from the core: logged, then acknowledged.
        mo = wire.Msg(wire.SMS, sender="+4766", receiver="1234", msgdata=b"Hi & you")
        dlr = wire.Msg(wire.SMS, sender="1234", receiver="+4766", msgdata=b"DELIVRD",
                       sms_type=wire.DLR_SMS_TYPE)
        for m in (mo, dlr):
            feeder.send(m)
            a, _ = feeder.recv_where(lambda x: x.kind == wire.ACK, 5)
            self.assertIsNotNone(a, b.output())
            self.assertEqual(a.id, m.id)
        rows = psql("SELECT momt, sender, msgdata FROM %s WHERE momt <> 'MT' ORDER BY sql_id"
                    % LOG_TABLE)
        self.assertEqual(rows, [["MO", "+4766", "Hi+%26+you"], ["DLR", "1234", "DELIVRD"]])
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)

    def test_acknowledged_feed_survives_the_database_cutting_its_connections(self):
        # The server ends the bridge's connections three times during the
        # feed; statements fail, the pool reopens, no row is lost or sent
        # twice, and every row has exactly one MT log row.
        b = pg_bridge(self, tg={"ack-window": 200, "limit-per-cycle": 50,
                                "log-commit-interval": 50})
        feeder = self.connect(b)
        markers = ["C%05d" % i for i in range(3000)]
        insert_markers(markers)
        core = AckingCore(feeder)
        self.addCleanup(core.stop)
        cuts = 0
        for target in (500, 1200, 2000):
            wait_until(lambda: core.total() >= target, 20)
            cuts += count("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                          "application_name = 'tablegate'")
        self.assertGreaterEqual(cuts, 3)
        self.assertTrue(wait_until(lambda: count("SELECT count(*) FROM %s" % INSERT_TABLE) == 0,
                                   30), "rows left\n" + b.output()[-3000:])
        self.assertTrue(wait_until(lambda: count("SELECT count(*) FROM %s" % LOG_TABLE)
                                   == len(markers), 10),
                        "%d log rows\n" % count("SELECT count(*) FROM %s" % LOG_TABLE)
                        + b.output()[-3000:])
        self.assertEqual(sorted(core.seen), markers)
        self.assertEqual([m for m, n in core.seen.items() if n > 1], [])
        self.assertEqual(count("SELECT count(DISTINCT receiver) FROM %s WHERE momt = 'MT'"
                               % LOG_TABLE), len(markers))
        self.assertTrue(b.find_lines("ERROR", r"^PGSQL: "), "no statement failed: no cut seen")
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)


class ThreeBridges(PgTestCase):
    """Three bridges on one insert table, each with its own core."""

    TG = {"ack-window": 1000, "limit-per-cycle": 100, "log-commit-interval": 50}
    DB = {"claim-timeout": 3}

    def start_bridges(self):
        cores, bridges, acking = [], [], []
        for i in range(3):
            core = self.core if i == 0 else self._extra_core()
            b = pg_bridge(self, tg=dict(self.TG, **{"corehub-port": core.port}), db=self.DB)
            feeder = b.start_and_connect(core, timeout=15)
            self.assertIsNotNone(feeder.recv(5), "no identify\n" + b.output())
            cores.append(core)
            bridges.append(b)
            acking.append(AckingCore(feeder))
            self.addCleanup(acking[-1].stop)
        return cores, bridges, acking

    def _extra_core(self):
        core = FakeCore()
        self.addCleanup(core.close)
        return core

    def wait_empty(self, bridges, timeout=120):
        ok = wait_until(lambda: count("SELECT count(*) FROM %s" % INSERT_TABLE) == 0, timeout,
                        0.2)
        self.assertTrue(ok, "rows left in the table\n" + "\n".join(
            b.output()[-2000:] for b in bridges))

    def check_log(self, markers):
        """Exactly one MT log row per row, whatever was sent twice."""
        self.assertTrue(wait_until(lambda: count("SELECT count(*) FROM %s" % LOG_TABLE)
                                   >= len(markers), 10))
        self.assertEqual(count("SELECT count(*) FROM %s WHERE momt = 'MT'" % LOG_TABLE),
                         len(markers))
        self.assertEqual(count("SELECT count(DISTINCT receiver) FROM %s" % LOG_TABLE),
                         len(markers))

    def test_every_row_reaches_exactly_one_core(self):
        markers = ["T%06d" % i for i in range(ROWS)]
        cores, bridges, acking = self.start_bridges()
        t0 = time.monotonic()
        insert_markers(markers)
        self.wait_empty(bridges)
        elapsed = time.monotonic() - t0
        seen = collections.Counter()
        for a in acking:
            seen.update(a.seen)
        per_core = [a.total() for a in acking]
        print("three bridges: %d rows in %.1f s (%.0f rows/s), per core %s"
              % (ROWS, elapsed, ROWS / elapsed, per_core), flush=True)
        self.assertEqual(set(seen), set(markers), "rows lost")
        self.assertEqual([m for m, n in seen.items() if n > 1], [], "rows sent twice")
        for n in per_core:
            self.assertGreater(n, ROWS // 20, "a bridge got almost nothing: %s" % per_core)
        self.check_log(markers)
        for b in bridges:
            b.signal(signal.SIGINT)
            self.assertExitStatus(b, 0)

    def test_a_bridge_killed_mid_feed_loses_nothing_and_its_duplicates_are_explained(self):
        markers = ["K%06d" % i for i in range(ROWS)]
        cores, bridges, acking = self.start_bridges()
        insert_markers(markers)
        self.assertTrue(wait_until(lambda: acking[0].total() >= ROWS // 6, 60, 0.01),
                        bridges[0].output()[-2000:])
        bridges[0].kill()
        killed_at = time.monotonic()
        # The rows still in the table when the bridge died: among them, the
        # ones whose messages its core read are the only possible duplicates.
        left_at_kill = table_markers()
        claimed = count("SELECT count(*) FROM %s WHERE tablegate_claim_until > now()"
                        % INSERT_TABLE)
        self.assertTrue(acking[0].peer.wait_closed(5))
        acking[0].stop()
        seen_by_killed = set(acking[0].seen)

        # Restarted, it gets a new connection from its core.
        b0 = bridges[0]
        feeder = b0.start_and_connect(cores[0], timeout=15)
        self.assertIsNotNone(feeder.recv(5))
        acking.append(AckingCore(feeder))
        self.addCleanup(acking[-1].stop)
        self.wait_empty(bridges)

        seen = collections.Counter()
        for a in acking:
            seen.update(a.seen)
        dups = {m for m, n in seen.items() if n > 1}
        expected = seen_by_killed & left_at_kill
        print("kill -9: %d rows in the table at the kill (%d claimed), the killed bridge's core "
              "had read %d rows, %d of them still in the table: %d duplicates; table empty "
              "%.1f s after the kill"
              % (len(left_at_kill), claimed, len(seen_by_killed), len(expected), len(dups),
                 time.monotonic() - killed_at), flush=True)
        self.assertEqual(set(seen), set(markers), "rows lost")
        self.assertEqual(max(seen.values()), 2 if dups else 1)
        self.assertEqual(dups, expected, "duplicates other than rows read by the killed "
                         "bridge's core while still in the table")
        # Within one run no bridge sent a row twice.
        for a in acking:
            self.assertEqual([m for m, n in a.seen.items() if n > 1], [])
        self.check_log(markers)
        for b in bridges:
            b.signal(signal.SIGINT)
            self.assertExitStatus(b, 0)


if __name__ == "__main__":
    unittest.main()
