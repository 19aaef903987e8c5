"""The bridge on PostgreSQL (run inside scripts/with-postgres, which sets
the PG* variables of a throw-away cluster): the store picked by the
connection group, the default and the acknowledged feed, MO and DLR
logging with their acks, the database's connections cut mid-feed, SIGINT
and the log while the server is gone, and three bridges on one insert
table, each with its own core: every row reaches exactly one core, and
with one bridge killed (SIGKILL) mid-feed and restarted no row is lost
and every duplicate is a row whose message the killed bridge's core had
read while its row was still in the table; the bounds on database
waits, a claim whose answer was lost and one table for inserts and logs
refused, the core dropping the
feeder's connection again and again during an acknowledged feed, the
starts that could only idle refused (missing columns, tables and
privileges) and README.md's least-privilege account,
and bytes that stay bytes both ways (server_stores.py).

  TABLEGATE_PG_ROWS   rows of the three-bridge feeds (30,000)
"""

import os
import signal
import subprocess
import time
import unittest

import wire
from harness import (TABLEGATE, AckingCore, BridgeTestCase, Bridge, free_port, sanitizer_runtime,
                     wait_until)
from server_stores import (BadStartsOfTheStore, BadValuesOfTheStore, BytesOfTheStore,
                           CoreFaultsOfTheStore, DatabaseWaitsOfTheStore, DefaultFeedOfTheStore,
                           FirstRunOfTheStore, ServerGoneOfTheStore, StatusOfTheStore,
                           ThreeBridgesOnOneTable)

ROWS = int(os.environ.get("TABLEGATE_PG_ROWS") or 30000)
LOG_TABLE = "pg_log"
INSERT_TABLE = "pg_insert"

if not os.environ.get("PGHOST") and not os.environ.get("PGPORT"):
    raise unittest.SkipTest("no PostgreSQL server (PGHOST/PGPORT unset); run the file through "
                            "scripts/with-postgres")


def psql(sql, stdin=None, database=None):
    """Runs `sql` with psql on the server of the environment (or the
    statements on `stdin` when `sql` is None); the rows as lists of strings
    (NULL as None is not told apart from "": not needed)."""
    cmd = ["psql", "-X", "-q", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1"]
    if database is not None:
        cmd += ["-d", database]
    if sql is not None:
        cmd += ["-c", sql]
    out = subprocess.run(cmd, input=stdin, capture_output=True, text=True)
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
    # What the tests shared by the server stores (server_stores.py) need.
    INSERT_TABLE = INSERT_TABLE
    LOG_TABLE = LOG_TABLE
    ROWS = ROWS
    CLAIMED_SQL = "SELECT count(*) FROM %s WHERE tablegate_claim_until > now()" % INSERT_TABLE
    AGE_SQL = ("UPDATE %s SET \"time\" = extract(epoch FROM now())::bigint - 600"
               % INSERT_TABLE)
    run_sql = staticmethod(psql)
    count = staticmethod(count)
    insert_markers = staticmethod(insert_markers)
    table_markers = staticmethod(table_markers)
    drop_tables = staticmethod(drop_tables)
    SERVER_ADDRESS = (os.environ.get("PGHOST") or "localhost", int(os.environ.get("PGPORT") or 5432))
    DRIVER = "PGSQL"
    DRIVER_NAME = "PgSQL"
    HEX = "encode(convert_to(%s, 'UTF8'), 'hex')"
    NUL_HEX = "6162efbfbd6364"
    BYTES_HEX = "encode(%s, 'hex')"
    BYTES_LITERAL = "decode('%s', 'hex')"

    CLAIM_PATTERNS = [b"SET tablegate_claim = $1"]

    def bridge_for(self, tg, db):
        return pg_bridge(self, tg=tg, db=db)

    def hold_table_lock(self):
        """Another session holds an exclusive lock on the insert table until
        clean-up."""
        env = dict(os.environ, PGAPPNAME="tg_locker")
        locker = subprocess.Popen(["psql", "-X", "-q", "-c", "BEGIN; LOCK TABLE %s IN ACCESS "
                                   "EXCLUSIVE MODE; SELECT pg_sleep(300)" % INSERT_TABLE],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def release():
            psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                 "application_name = 'tg_locker'")
            locker.wait(10)
        self.addCleanup(release)
        held = ("SELECT count(*) FROM pg_locks WHERE granted AND mode = 'AccessExclusiveLock' "
                "AND relation = '%s'::regclass" % INSERT_TABLE)
        self.assertTrue(wait_until(lambda: count(held) == 1, 10), "the lock was not taken")

    def server_pids(self):
        """The postmaster and every server process."""
        data = psql("SHOW data_directory")[0][0]
        with open(os.path.join(data, "postmaster.pid")) as f:
            pids = {int(f.readline())}
        pids |= {int(r[0]) for r in psql("SELECT pid FROM pg_stat_activity WHERE pid <> "
                                         "pg_backend_pid()")}
        return sorted(pids)

    def case_folds(self):
        # The bridge quotes both names as identifiers: case is kept.
        return False

    def drop_named_table(self, name):
        psql('DROP TABLE IF EXISTS "%s"' % name)

    def setUp(self):
        super().setUp()
        drop_tables()

    # What BadStartsOfTheStore needs: the environment's account is the
    # cluster's superuser.
    admin_sql = staticmethod(psql)
    LAYOUT_SQL = ("SELECT table_name, column_name FROM information_schema.columns WHERE "
                  "table_schema = current_schema() AND table_name IN ('%s', '%s') ORDER BY 1, 2"
                  % (INSERT_TABLE, LOG_TABLE))
    EXTRA_BAD_STARTS = [
        ("no USAGE on the log table's sequence", True, [],
         {"create": False, "insert": "SELECT, UPDATE, DELETE", "log": "INSERT", "sequence": False},
         "TABLEGATE: PgSQL: the account {account} has no USAGE privilege on sequence "
         "public.%s_sql_id_seq of log table '%s'" % (LOG_TABLE, LOG_TABLE)),
    ]

    @staticmethod
    def drop_account():
        psql("DO $$ BEGIN IF EXISTS (SELECT FROM pg_roles WHERE rolname = 'tg_lim') THEN "
             "EXECUTE 'DROP OWNED BY tg_lim'; EXECUTE 'DROP ROLE tg_lim'; END IF; END $$")

    def make_account(self, grants):
        self.drop_account()
        self.addCleanup(self.drop_account)
        stmts = ["CREATE ROLE tg_lim LOGIN PASSWORD 'tg-lim-pw'"]
        if grants["create"]:
            stmts.append("GRANT CREATE ON SCHEMA public TO tg_lim")
        for key, table in (("insert", INSERT_TABLE), ("log", LOG_TABLE)):
            if not grants[key] or count("SELECT count(*) FROM pg_tables WHERE tablename = '%s'"
                                      % table) == 0:
                continue
            stmts.append("GRANT %s ON %s TO tg_lim" % (grants[key], table))
            if key == "log" and "INSERT" in grants[key] and grants.get("sequence", True):
                stmts.append("GRANT USAGE ON SEQUENCE %s_sql_id_seq TO tg_lim" % table)
        psql("; ".join(stmts))
        return {"username": "tg_lim", "password": "tg-lim-pw"}, "'tg_lim'"

    # What FirstRunOfTheStore needs: the account of README.md in its
    # database, which a start makes its tables in (its own schema).
    README_SERVER = "PostgreSQL"

    @staticmethod
    def run_readme_sql(sql):
        for stmt in ("DROP DATABASE IF EXISTS tablegate", "DROP ROLE IF EXISTS tablegate"):
            psql(stmt)
        psql(None, stdin=sql)

    def readme_bridge(self):
        return pg_bridge(self, db={"username": "tablegate", "password": "change-me",
                                   "database": "tablegate"})

    @staticmethod
    def readme_insert(markers):
        psql("COPY tablegate.%s (receiver, msgdata) FROM STDIN" % INSERT_TABLE,
             stdin="".join("+%s\t%s-x\n" % (m, m) for m in markers), database="tablegate")

    @staticmethod
    def readme_count(momt):
        return int(psql("SELECT count(*) FROM tablegate.%s WHERE momt = '%s'" % (LOG_TABLE, momt),
                        database="tablegate")[0][0])

    @staticmethod
    def readme_clear():
        psql("DELETE FROM tablegate.%s" % LOG_TABLE, database="tablegate")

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
        lines = b.find_lines("DEBUG", r"^TABLEGATE: PgSQL: host=")
        self.assertEqual(len(lines), 1, b.output())
        self.assertIn("password=******** dbname=%s" % keys["database"], lines[0])
        self.assertNotIn(keys["password"], b.output())
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)


class Feeds(DefaultFeedOfTheStore, PgTestCase):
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


class Notifications(PgTestCase):
    """notify-channel: the feeder LISTENs and reads the insert table as soon
    as the trigger notifies, whatever empty-table-wait says; the trigger is
    made only on request (and a check only says so); without it the table
    is read after every wait."""

    TRIGGERS = ("SELECT count(*) FROM pg_trigger WHERE tgrelid = '%s'::regclass AND tgname = "
                "'tablegate_notify'" % INSERT_TABLE)

    @staticmethod
    def bound(b):
        """Seconds a row may take from its commit to the core: a fifth of the
        old second (twice that on a sanitizer build)."""
        return 0.2 * (2 if sanitizer_runtime(b.proc.pid) else 1)

    def latencies(self, b, feeder, rows):
        """Seconds from each row's commit (psql returned) to the core."""
        got = []
        for n in range(rows):
            time.sleep(0.11 + 0.09 * n)
            insert_markers(["N%d" % n])
            committed = time.monotonic()
            m, _ = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)
            self.assertIsNotNone(m, "row %d never came\n%s" % (n, b.output()[-3000:]))
            got.append(time.monotonic() - committed)
            self.assertEqual(m.msgdata, b"N%d-x" % n)
        return got

    def test_rows_wake_the_feeder_through_the_trigger_made_on_request(self):
        keys = {"notify-channel": "tg_rows", "notify-trigger": "true"}
        # Tables first, from a start without the keys: the check then looks
        # at an insert table without the trigger.
        b = pg_bridge(self)
        self.connect(b)
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)
        check = pg_bridge(self, db=keys)
        check.start(argv=[TABLEGATE, "--check", check.conf_path])
        self.assertExitStatus(check, 0)
        self.assertTrue(check.find_lines("INFO", r"a start creates the trigger tablegate_notify "
                                         r'on "%s" that notifies channel .tg_rows.' % INSERT_TABLE),
                        check.output())
        self.assertEqual(count(self.TRIGGERS), 0, "--check made the trigger")

        # The default empty-table-wait (one read a second): only the
        # notification can bring a row within the bound.
        b = pg_bridge(self, tg={"ack-window": 100}, db=keys)
        feeder = self.connect(b)
        self.assertEqual(count(self.TRIGGERS), 1, b.output())
        self.assertTrue(b.find_lines("INFO", r"the feeder listens on channel 'tg_rows'"),
                        b.output())
        got = self.latencies(b, feeder, 6)
        self.assertLess(max(got), self.bound(b), ["%.3f" % g for g in got])
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)
        # The bridge never drops the trigger.
        self.assertEqual(count(self.TRIGGERS), 1)

    def test_without_the_trigger_the_table_is_read_after_every_wait(self):
        b = pg_bridge(self, tg={"empty-table-wait": 20}, db={"notify-channel": "tg_rows"})
        feeder = self.connect(b)
        self.assertTrue(b.find_lines("WARNING", r'no trigger on "%s" notifies channel .tg_rows.: '
                                     r"the feeder reads the insert table every 20 ms"
                                     % INSERT_TABLE), b.output())
        self.assertEqual(count("SELECT count(*) FROM pg_trigger WHERE tgrelid = '%s'::regclass "
                               "AND NOT tgisinternal" % INSERT_TABLE), 0)
        got = self.latencies(b, feeder, 4)
        self.assertLess(max(got), self.bound(b), ["%.3f" % g for g in got])
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)

    def test_a_channel_that_is_not_a_plain_name_and_a_trigger_without_channel_are_refused(self):
        cases = [({"notify-channel": "rows; DROP TABLE x"},
                  "Bad value 'rows; DROP TABLE x' for 'notify-channel' in group "
                  "'pgsql-connection' (line %d of %s): not a plain SQL name (letters, digits and "
                  "'_', not starting with a digit)"),
                 ({"notify-trigger": "true"},
                  "'notify-trigger' in group 'pgsql-connection' needs 'notify-channel'")]
        for keys, panic in cases:
            for args in ([], ["--check"]):
                with self.subTest(keys=keys, args=args):
                    b = pg_bridge(self, db=keys)
                    line = panic
                    if "%d" in panic:
                        with open(b.conf_path) as f:
                            n = [i for i, l in enumerate(f, 1) if l.startswith("notify-channel")][0]
                        line = panic % (n, b.conf_path)
                    b.start(argv=[TABLEGATE] + args + [b.conf_path])
                    self.assertExitStatus(b, 1)
                    self.assertEqual([t for lv, t in b.lines() if lv == "PANIC"], [line],
                                     b.output())


class BadValues(BadValuesOfTheStore, PgTestCase):
    pass


class ServerGone(ServerGoneOfTheStore, PgTestCase):
    pass


class DatabaseWaits(DatabaseWaitsOfTheStore, PgTestCase):
    pass


class CoreFaults(CoreFaultsOfTheStore, PgTestCase):
    pass


class Status(StatusOfTheStore, PgTestCase):
    pass


class ThreeBridges(ThreeBridgesOnOneTable, PgTestCase):
    pass


class BadStarts(BadStartsOfTheStore, PgTestCase):
    pass


class FirstRun(FirstRunOfTheStore, PgTestCase):
    pass


class Bytes(BytesOfTheStore, PgTestCase):
    pass


if __name__ == "__main__":
    unittest.main()
