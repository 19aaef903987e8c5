"""The bridge on MySQL/MariaDB (run inside scripts/with-mariadb, which sets
the TABLEGATE_MYSQL_* variables of a throw-away server): the store picked
by the connection group, a server that cannot be reached or refuses the
login, the default and the acknowledged feed, MO, DLR and relay logging,
the server killing the bridge's connections mid-feed, and three bridges on
one insert table, each with its own core: every row reaches exactly one
core, and with one bridge killed (SIGKILL) mid-feed and restarted no row is
lost and every duplicate is a row whose message the killed bridge's core
had read while its row was still in the table; the bounds on database
waits, a claim whose answer was lost and one table for inserts and logs
refused, the core dropping the
feeder's connection again and again during an acknowledged feed, the
starts that could only idle refused (missing columns, tables and
privileges) and README.md's least-privilege account on the server's
socket,
and bytes that stay bytes both ways (server_stores.py).

The tests talk to the server with the `mariadb` command-line client; the
password travels in MYSQL_PWD, never on a command line.

  TABLEGATE_MYSQL_ROWS   rows of the three-bridge feeds (30,000)
"""

import os
import signal
import subprocess
import unittest

import wire
from harness import AckingCore, Bridge, BridgeTestCase, free_port, wait_until
from server_stores import (BadStartsOfTheStore, BadValuesOfTheStore, BytesOfTheStore,
                           CoreFaultsOfTheStore, DatabaseWaitsOfTheStore, DefaultFeedOfTheStore,
                           FirstRunOfTheStore, ServerGoneOfTheStore, StatusOfTheStore,
                           ThreeBridgesOnOneTable)

ROWS = int(os.environ.get("TABLEGATE_MYSQL_ROWS") or 30000)
LOG_TABLE = "my_log"
INSERT_TABLE = "my_insert"
# Rows per INSERT statement when filling the insert table.
INSERT_CHUNK = 1000

SERVER = {k: os.environ.get("TABLEGATE_MYSQL_" + k.upper())
          for k in ("host", "port", "user", "password", "database")}
if not all(SERVER.values()):
    raise unittest.SkipTest("no MySQL server (TABLEGATE_MYSQL_HOST, _PORT, _USER, _PASSWORD, "
                            "_DATABASE unset); run the file through scripts/with-mariadb")

SOCKET = os.environ.get("TABLEGATE_MYSQL_SOCKET") or ""

# Claims are compared with NOW(6) in UTC, as the bridge's sessions do.
UTC = "SET time_zone = '+00:00'; "


def mariadb(sql=None, stdin=None, force=False):
    """Runs `sql` (or the statements on `stdin`) with the mariadb client on
    the server of the environment; returns (rows as lists of strings, the
    client's standard error). With `force` the client goes on after a
    failed statement and a failure is not raised."""
    cmd = ["mariadb", "--no-defaults", "-h", SERVER["host"], "-P", SERVER["port"],
           "-u", SERVER["user"], SERVER["database"], "-N", "-B"]
    if force:
        cmd.append("--force")
    if sql is not None:
        cmd += ["-e", sql]
    out = subprocess.run(cmd, input=stdin, capture_output=True, text=True,
                         env=dict(os.environ, MYSQL_PWD=SERVER["password"]))
    if out.returncode != 0 and not force:
        raise AssertionError("mariadb %r: %s" % (sql if sql is not None else stdin[:200],
                                                 out.stderr))
    return [line.split("\t") for line in out.stdout.splitlines()], out.stderr


def admin(sql, database=None):
    """Runs `sql` as the server's root account (through the socket, as the
    system's root); the rows as lists of strings."""
    cmd = ["mariadb", "--no-defaults", "--socket", SOCKET, "-u", "root", "-N", "-B", "-e", sql]
    if database is not None:
        cmd.append(database)
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError("mariadb (root) %r: %s" % (sql[:200], out.stderr))
    return [line.split("\t") for line in out.stdout.splitlines()]


def query(sql):
    return mariadb(sql)[0]


def count(sql):
    return int(query(sql)[0][0])


def drop_tables():
    query("DROP TABLE IF EXISTS %s, %s" % (LOG_TABLE, INSERT_TABLE))


def insert_markers(markers):
    """Inserts one row per marker (receiver +marker, text marker-x), in
    multi-row INSERT statements fed to one client."""
    stmts = []
    for i in range(0, len(markers), INSERT_CHUNK):
        values = ",".join("('+%s','%s-x')" % (m, m) for m in markers[i:i + INSERT_CHUNK])
        stmts.append("INSERT INTO %s (receiver, msgdata) VALUES %s;\n" % (INSERT_TABLE, values))
    mariadb(stdin="".join(stmts))


def table_markers():
    return {r[0].split("-")[0] for r in query("SELECT msgdata FROM %s" % INSERT_TABLE)}


def kill_connections():
    """Kills every connection of the test user but the killing one's own;
    returns how many were killed."""
    ids = [r[0] for r in query("SELECT id FROM information_schema.processlist WHERE user = '%s' "
                               "AND id <> CONNECTION_ID()" % SERVER["user"])]
    if not ids:
        return 0
    _, err = mariadb(stdin="".join("KILL CONNECTION %s;\n" % i for i in ids), force=True)
    # A connection that ended between the listing and its KILL.
    gone = err.count("ERROR 1094")
    return len(ids) - gone


def my_bridge(test, tg=None, db=None):
    """A Bridge on the MySQL store of the environment's server; `db` adds
    or overrides keys of the connection group (None removes one)."""
    port = test.core.port if tg is None or "corehub-port" not in tg else tg["corehub-port"]
    tg_keys = {
        "id": "my", "corehub-host": "127.0.0.1", "corehub-port": port,
        "textgate-port": free_port(), "textgate-id": "tablegate-my",
        "sql-log-table": LOG_TABLE, "sql-insert-table": INSERT_TABLE,
    }
    tg_keys.update(tg or {})
    db_keys = {"id": "my", "host": SERVER["host"], "port": SERVER["port"],
               "username": SERVER["user"], "password": SERVER["password"],
               "database": SERVER["database"], "max-connections": 4}
    db_keys.update(db or {})
    db_keys = {k: v for k, v in db_keys.items() if v is not None}
    config = Bridge.group("tablegate", tg_keys) + "\n" + Bridge.group("mysql-connection", db_keys)
    b = Bridge(core_port=port, config=config, textgate_port=int(tg_keys["textgate-port"]))
    test.addCleanup(test._cleanup_bridge, b)
    return b


class MyTestCase(BridgeTestCase):
    # What the tests shared by the server stores (server_stores.py) need.
    INSERT_TABLE = INSERT_TABLE
    LOG_TABLE = LOG_TABLE
    ROWS = ROWS
    CLAIMED_SQL = (UTC + "SELECT count(*) FROM %s WHERE tablegate_claim_until > NOW(6)"
                   % INSERT_TABLE)
    AGE_SQL = "UPDATE %s SET `time` = UNIX_TIMESTAMP() - 600" % INSERT_TABLE
    run_sql = staticmethod(query)
    count = staticmethod(count)
    insert_markers = staticmethod(insert_markers)
    table_markers = staticmethod(table_markers)
    drop_tables = staticmethod(drop_tables)
    SERVER_ADDRESS = (SERVER["host"], int(SERVER["port"]))
    DRIVER = "MYSQL"
    DRIVER_NAME = "MySQL"
    HEX = "LOWER(HEX(%s))"
    NUL_HEX = "6162006364"
    BYTES_HEX = "LOWER(HEX(%s))"
    BYTES_LITERAL = "X'%s'"

    # A claim's UPDATE, prepared once per connection, and its execution
    # (COM_STMT_EXECUTE, 0x17, the first command byte after the packet's
    # 3-byte length and sequence number 0), which runs on its own: the
    # connection is cut right after the claim went out.
    CLAIM_PATTERNS = [b"SET tablegate_claim = ?", b"\x00\x17"]

    def bridge_for(self, tg, db):
        return my_bridge(self, tg=tg, db=db)

    def hold_table_lock(self):
        """Another session holds a write lock on the insert table until
        clean-up."""
        cmd = ["mariadb", "--no-defaults", "-h", SERVER["host"], "-P", SERVER["port"],
               "-u", SERVER["user"], SERVER["database"], "-e",
               "LOCK TABLES %s WRITE; SELECT SLEEP(300)" % INSERT_TABLE]
        locker = subprocess.Popen(cmd, env=dict(os.environ, MYSQL_PWD=SERVER["password"]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sleeping = ("SELECT id FROM information_schema.processlist WHERE info = "
                    "'SELECT SLEEP(300)'")

        def release():
            for r in query(sleeping):
                mariadb("KILL CONNECTION %s" % r[0], force=True)
            locker.wait(10)
        self.addCleanup(release)
        self.assertTrue(wait_until(lambda: query(sleeping), 10), "the lock was not taken")

    def server_pids(self):
        with open(query("SELECT @@pid_file")[0][0]) as f:
            return [int(f.read().split()[0])]

    def case_folds(self):
        return query("SELECT @@lower_case_table_names")[0][0] != "0"

    def drop_named_table(self, name):
        query("DROP TABLE IF EXISTS `%s`" % name)

    def setUp(self):
        super().setUp()
        drop_tables()

    # What BadStartsOfTheStore needs.
    LAYOUT_SQL = ("SELECT table_name, column_name FROM information_schema.columns WHERE "
                  "table_schema = DATABASE() AND table_name IN ('%s', '%s') ORDER BY 1, 2"
                  % (INSERT_TABLE, LOG_TABLE))

    @staticmethod
    def admin_sql(sql):
        return admin(sql, SERVER["database"])

    @staticmethod
    def drop_account():
        admin("DROP USER IF EXISTS 'tg_lim'@'127.0.0.1'")

    def make_account(self, grants):
        """The account on TCP from 127.0.0.1; privileges on a table that does
        not exist yet are granted on the whole database."""
        self.drop_account()
        self.addCleanup(self.drop_account)
        db = SERVER["database"]
        stmts = ["CREATE USER 'tg_lim'@'127.0.0.1' IDENTIFIED BY 'tg-lim-pw'"]
        if grants["create"]:
            stmts.append("GRANT CREATE ON `%s`.* TO 'tg_lim'@'127.0.0.1'" % db)
        whole = []
        for key, table in (("insert", INSERT_TABLE), ("log", LOG_TABLE)):
            if not grants[key]:
                continue
            if count("SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                     "DATABASE() AND table_name = '%s'" % table):
                stmts.append("GRANT %s ON `%s`.`%s` TO 'tg_lim'@'127.0.0.1'"
                             % (grants[key], db, table))
            else:
                whole.append(grants[key])
        if whole:
            stmts.append("GRANT %s ON `%s`.* TO 'tg_lim'@'127.0.0.1'" % (", ".join(whole), db))
        admin("; ".join(stmts))
        return {"username": "tg_lim", "password": "tg-lim-pw"}, "'tg_lim'@'127.0.0.1'"

    # What FirstRunOfTheStore needs: the account of README.md, on the
    # server's socket.
    README_SERVER = "MariaDB"

    @staticmethod
    def run_readme_sql(sql):
        admin("DROP DATABASE IF EXISTS tablegate; DROP USER IF EXISTS 'tablegate'@'localhost'")
        admin(sql)

    def readme_bridge(self):
        return my_bridge(self, db={"socket": SOCKET, "host": None, "port": None,
                                   "username": "tablegate", "password": "change-me",
                                   "database": "tablegate"})

    @staticmethod
    def readme_insert(markers):
        admin("INSERT INTO %s (receiver, msgdata) VALUES %s"
              % (INSERT_TABLE, ",".join("('+%s','%s-x')" % (m, m) for m in markers)),
              "tablegate")

    @staticmethod
    def readme_count(momt):
        return int(admin("SELECT count(*) FROM %s WHERE momt = '%s'" % (LOG_TABLE, momt),
                         "tablegate")[0][0])

    @staticmethod
    def readme_clear():
        admin("DELETE FROM %s" % LOG_TABLE, "tablegate")

    def connect(self, b):
        feeder = b.start_and_connect(self.core, timeout=15)
        ident = feeder.recv(5)
        self.assertIsNotNone(ident, "no identify message\n" + b.output())
        return feeder


class StoreChoice(MyTestCase):
    def test_an_id_in_two_kinds_of_connection_group_panics(self):
        for kind in ("sqlite3-connection", "pgsql-connection"):
            with self.subTest(kind=kind):
                b = my_bridge(self)
                keys = {"sqlite3-connection": "database = %s" % b.db_path,
                        "pgsql-connection": "host = 127.0.0.1\nport = %d" % free_port()}[kind]
                with open(b.conf_path, "a") as f:
                    f.write("\ngroup = %s\nid = my\n%s\n" % (kind, keys))
                b.start()
                self.assertExitStatus(b, 1)
                self.assertTrue(b.has_line("PANIC", "TABLEGATE: id 'my' names both a '%s' and a "
                                           "'mysql-connection' group; it must name exactly one"
                                           % kind), b.output())

    def test_a_server_out_of_reach_or_refusing_the_login_stops_the_start(self):
        wrong = "wrong-%s" % os.urandom(6).hex()
        for case, db in (("free port", {"port": free_port()}),
                         ("wrong password", {"password": wrong})):
            with self.subTest(case=case):
                b = my_bridge(self, db=db)
                b.start()
                self.assertExitStatus(b, 1, timeout=30)
                self.assertTrue(b.has_line("PANIC", "TABLEGATE: MySQL: database pool has no "
                                           "connections!"), b.output())
                self.assertTrue(b.find_lines("ERROR", r"^MYSQL: could not connect to the "
                                             r"database: "), b.output())
                self.assertNotIn(SERVER["password"], b.output())
                self.assertNotIn(wrong, b.output())

    def test_the_keys_reach_the_server_the_password_is_masked_and_the_tables_made(self):
        b = my_bridge(self)
        self.connect(b)
        lines = b.find_lines("DEBUG", r"^TABLEGATE: MySQL: host=")
        self.assertEqual(len(lines), 1, b.output())
        self.assertTrue(lines[0].startswith("TABLEGATE: MySQL: host=%s" % SERVER["host"]), lines[0])
        self.assertIn("port=%s user=%s password=******** database=%s"
                      % (SERVER["port"], SERVER["user"], SERVER["database"]), lines[0])
        self.assertNotIn(SERVER["password"], b.output())
        # Both tables, transactional and in full Unicode.
        tables = query("SELECT table_name, engine, table_collation FROM information_schema.tables "
                       "WHERE table_schema = DATABASE() ORDER BY table_name")
        self.assertEqual([r[:2] for r in tables], sorted([[LOG_TABLE, "InnoDB"],
                                                          [INSERT_TABLE, "InnoDB"]]))
        for r in tables:
            self.assertTrue(r[2].startswith("utf8mb4"), tables)
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)


class Feeds(DefaultFeedOfTheStore, MyTestCase):
    def test_relay_logs_what_passes_both_ways(self):
        b = my_bridge(self)
        self.connect(b)
        fe, core = self.frontend(b)
        mt = wire.Msg(wire.SMS, sender="+4711", receiver="+4722", msgdata=b"out & about",
                      boxc_id=b"fe-1")
        mo = wire.Msg(wire.SMS, sender="+4733", receiver="1234", msgdata=b"back in")
        fe.send(mt)
        self.assertEqual(core.recv(5), mt, b.output())
        core.send(mo)
        self.assertEqual(fe.recv(5), mo, b.output())
        sql = "SELECT momt, sender, receiver, msgdata FROM %s ORDER BY momt" % LOG_TABLE
        self.assertTrue(wait_until(lambda: len(query(sql)) == 2, 5), b.output())
        self.assertEqual(query(sql), [["MO", "+4733", "1234", "back+in"],
                                      ["MT", "+4711", "+4722", "out+%26+about"]])
        self.assertEqual(query("SELECT boxc_id FROM %s WHERE momt = 'MT'" % LOG_TABLE),
                         [["fe-1"]])
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)

    def test_acknowledged_feed_survives_the_server_killing_its_connections(self):
        # The server kills the bridge's connections three times during the
        # feed; statements fail, the pool reopens, no row is lost or sent
        # twice, and every row has exactly one MT log row.
        b = my_bridge(self, tg={"ack-window": 200, "limit-per-cycle": 50,
                                "log-commit-interval": 50})
        feeder = self.connect(b)
        claim = query("SELECT column_name, data_type, datetime_precision FROM "
                      "information_schema.columns WHERE table_schema = DATABASE() AND "
                      "table_name = '%s' AND column_name IN ('tablegate_claim', "
                      "'tablegate_claim_until') ORDER BY column_name" % INSERT_TABLE)
        self.assertEqual(claim, [["tablegate_claim", "varchar", "NULL"],
                                 ["tablegate_claim_until", "datetime", "6"]])
        markers = ["C%05d" % i for i in range(3000)]
        insert_markers(markers)
        core = AckingCore(feeder)
        self.addCleanup(core.stop)
        cuts = 0
        for target in (500, 1200, 2000):
            wait_until(lambda: core.total() >= target, 20)
            cuts += kill_connections()
        self.assertGreaterEqual(cuts, 3)
        self.assertTrue(wait_until(lambda: count("SELECT count(*) FROM %s" % INSERT_TABLE) == 0,
                                   30), "rows left\n" + b.output()[-3000:])
        self.assertTrue(wait_until(lambda: count("SELECT count(*) FROM %s" % LOG_TABLE)
                                   == len(markers), 10))
        self.assertEqual(sorted(core.seen), markers)
        self.assertEqual([m for m, n in core.seen.items() if n > 1], [])
        self.assertEqual(count("SELECT count(DISTINCT receiver) FROM %s WHERE momt = 'MT'"
                               % LOG_TABLE), len(markers))
        self.assertTrue(b.find_lines("ERROR", r"^MYSQL: "), "no statement failed: no cut seen")
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)


class BadValues(BadValuesOfTheStore, MyTestCase):
    pass


class ServerGone(ServerGoneOfTheStore, MyTestCase):
    pass


class Status(StatusOfTheStore, MyTestCase):
    pass


class ThreeBridges(ThreeBridgesOnOneTable, MyTestCase):
    pass


class DatabaseWaits(DatabaseWaitsOfTheStore, MyTestCase):
    pass


class CoreFaults(CoreFaultsOfTheStore, MyTestCase):
    pass


class BadStarts(BadStartsOfTheStore, MyTestCase):
    pass


class FirstRun(FirstRunOfTheStore, MyTestCase):
    pass


class Bytes(BytesOfTheStore, MyTestCase):
    pass


if __name__ == "__main__":
    unittest.main()
