"""Program entry, settings and shutdown: start-up panics with their texts
and exit status 1, options, the default configuration file and port, the
log file, the signals, a core that cannot be reached, and daemon mode (the
parent's exit status, the PID file)."""

import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import time
import unittest

import wire
from harness import (BridgeTestCase, CREATE_TABLE, FakeCore, INSERT_TABLE, LOG_TABLE, TABLEGATE,
                     WRAPPER, free_port, is_listening, scaled, wait_until)

# The columns of both tables, in order.
TABLE_COLUMNS = ["sql_id", "momt", "sender", "receiver", "udhdata", "msgdata", "time",
                 "smsc_id", "service", "account", "id", "sms_type", "mclass", "mwi", "coding",
                 "compress", "validity", "deferred", "dlr_mask", "dlr_url", "pid", "alt_dcs",
                 "rpi", "charset", "boxc_id", "binfo", "meta_data"]


class StartupPanics(BridgeTestCase):
    def run_to_panic(self, bridge, text, args=None, timeout=10.0):
        if args is not None:
            bridge.start(argv=[TABLEGATE] + args)
        else:
            bridge.start()
        self.assertExitStatus(bridge, 1, timeout)
        panics = [t for lv, t in bridge.lines() if lv == "PANIC"]
        self.assertEqual(panics, [text], bridge.output())
        return bridge

    def test_configuration_panics(self):
        cases = [
            # (what, tablegate keys, sqlite3-connection keys, panic text)
            ("no corehub-port", {"corehub-port": None}, {},
             "Missing or bad 'corehub-port' in tablegate group"),
            ("corehub-port not a number", {"corehub-port": "core"}, {},
             "Missing or bad 'corehub-port' in tablegate group"),
            ("no store id", {"id": None}, {},
             "TABLEGATE: Sqlite3: directive 'id' is not specified!"),
            ("no matching store group", {"id": "other"}, {},
             "TABLEGATE: Sqlite3: connection settings for id 'other' are not specified!"),
            ("store group without id", {}, {"id": None},
             "TABLEGATE: Sqlite3: connection settings for id 'tgdb' are not specified!"),
            ("no database", {}, {"database": None},
             "TABLEGATE: Sqlite3: directive 'database' is not specified!"),
        ] + [("max-message-size %s" % v, {"max-message-size": v}, {},
              "Bad 'max-message-size' in tablegate group: a positive number of bytes")
             for v in ("0", "-5", "big")]
        for what, tg, db, text in cases:
            with self.subTest(what):
                self.run_to_panic(self.bridge(tg=tg, db=db), text)

    def test_missing_table_names_panic_naming_the_key(self):
        for key in ("sql-log-table", "sql-insert-table"):
            with self.subTest(key):
                b = self.bridge(tg={key: None})
                b.start()
                self.assertExitStatus(b, 1)
                panics = [t for lv, t in b.lines() if lv == "PANIC"]
                self.assertEqual(len(panics), 1, b.output())
                self.assertIn("'%s'" % key, panics[0])

    def test_file_level_panics(self):
        b = self.bridge(config="group = sqlite3-connection\nid = tgdb\ndatabase = x.db\n")
        self.run_to_panic(b, "No 'tablegate' group in configuration")

        b = self.bridge(tg={"not-a-key": "1"})
        self.run_to_panic(b, "Couldn't read configuration from `%s'." % b.conf_path)
        self.assertTrue(b.has_line("ERROR", "Group 'tablegate' may not contain field 'not-a-key'."),
                        b.output())

        b = self.bridge()
        missing = os.path.join(b.dir, "missing.conf")
        self.run_to_panic(b, "Failed to load main configuration file `%s'. Aborting!" % missing,
                          args=[missing])

    def test_port_in_use(self):
        holder = socket.socket()
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        b = self.bridge(textgate_port=port)
        b.create_tables()
        self.run_to_panic(b, "Could not open tablegate port %d" % port)

    def test_unknown_option(self):
        b = self.bridge()
        self.run_to_panic(b, "Option parsing failed", args=["--no-such-option", b.conf_path])
        self.assertIn("Unknown option --no-such-option, exiting.", b.output())


def line_of(bridge, key):
    """'line N of FILE' of the line setting `key` in the bridge's configuration."""
    with open(bridge.conf_path) as f:
        for n, line in enumerate(f, 1):
            if line.split("=")[0].strip() == key:
                return "line %d of %s" % (n, bridge.conf_path)
    raise AssertionError("no line for %s" % key)


PORT = "not a port number (1-65535)"
COUNT = "not a whole number of 0 or more"
POSITIVE = "not a whole number of 1 or more"
LEVEL = "not a log level (0 debug, 1 info, 2 warning, 3 error, 4 panic)"
MS = "not a number of milliseconds (0-2147483647)"
CORE_PANIC = "Missing or bad 'corehub-port' in tablegate group"
SIZE_PANIC = "Bad 'max-message-size' in tablegate group: a positive number of bytes"
MAXCONN_PANIC = "TABLEGATE: Sqlite3: directive 'max-connections' must not be negative, got %s!"
SQL_NAME = "not a plain SQL name (letters, digits and '_', not starting with a digit)"

# (group, key, value, what it is not, panic text of its own or None). A
# present and bad value stops the start with a line naming the key, the
# value and its line; where the key has a panic text of its own, that line
# is an error line before it.
BAD_VALUES = [
    ("tablegate", "textgate-port", "99999", PORT, None),
    ("tablegate", "textgate-port", "abc", PORT, None),
    ("tablegate", "textgate-port", "0", PORT, None),
    ("tablegate", "textgate-port", "", PORT, None),
    ("tablegate", "corehub-port", "23001x", PORT, CORE_PANIC),
    ("tablegate", "corehub-port", "0x10", PORT, CORE_PANIC),
    ("tablegate", "corehub-port", "65536", PORT, CORE_PANIC),
    ("tablegate", "limit-per-cycle", "0", POSITIVE, None),
    ("tablegate", "limit-per-cycle", "ten", POSITIVE, None),
    ("tablegate", "log-level", "info", LEVEL, None),
    ("tablegate", "log-level", "5", LEVEL, None),
    ("tablegate", "log-level", "-1", LEVEL, None),
    ("tablegate", "empty-table-wait", "0", POSITIVE, None),
    ("tablegate", "empty-table-wait", "10ms", POSITIVE, None),
    ("tablegate", "ack-window", "-1", COUNT, None),
    ("tablegate", "ack-window", "1 000", COUNT, None),
    ("tablegate", "ack-timeout", "0", POSITIVE, None),
    ("tablegate", "ack-timeout", "30s", POSITIVE, None),
    ("tablegate", "log-commit-interval", "-5", COUNT, None),
    ("tablegate", "frontend-idle-timeout", "-1", COUNT, None),
    ("tablegate", "frontend-idle-timeout", "2m", COUNT, None),
    ("tablegate", "log-commit-interval", "99999999999999999999", COUNT, None),
    ("tablegate", "max-message-size", "1MB", POSITIVE, SIZE_PANIC),
    ("tablegate", "max-message-size", "0", POSITIVE, SIZE_PANIC),
    ("sqlite3-connection", "max-connections", "two", COUNT, None),
    ("sqlite3-connection", "max-connections", "-3", COUNT, MAXCONN_PANIC % "-3"),
    ("sqlite3-connection", "lock-timeout", "5s", MS, None),
    ("sqlite3-connection", "lock-timeout", "-1", MS, None),
    ("tablegate", "sql-log-table", "log; DROP TABLE x", SQL_NAME, None),
    ("tablegate", "sql-insert-table", "2send", SQL_NAME, None),
]


class BadConfigurations(BridgeTestCase):
    """Each bad configuration stops a start and a --check alike, with status
    1, without a core connection and without the front-end port."""

    def assert_refused(self, b, panic, errors, args):
        b.start(argv=[TABLEGATE] + args + [b.conf_path])
        self.assertExitStatus(b, 1)
        lines = b.lines()
        self.assertEqual([t for lv, t in lines if lv == "PANIC"], [panic], b.output())
        for e in errors:
            self.assertIn(("ERROR", e), lines, b.output())
        self.assertIsNone(self.core.next_conn(0.2), "the bridge connected to the core")
        self.assertNotIn("configuration ok", b.output())

    def test_bad_values_name_key_value_and_line(self):
        for group, key, value, expected, own_panic in BAD_VALUES:
            for args in ([], ["--check"]):
                with self.subTest(key=key, value=value, args=args):
                    keys = {key: value}
                    b = self.bridge(tg=keys if group == "tablegate" else None,
                                    db=keys if group != "tablegate" else None)
                    line = "Bad value '%s' for '%s' in group '%s' (%s): %s" % (
                        value, key, group, line_of(b, key), expected)
                    if own_panic is None:
                        self.assert_refused(b, line, [], args)
                    else:
                        self.assert_refused(b, own_panic, [line], args)

    def test_tables_and_database_file(self):
        cases = [
            ("one table for both", {"sql-log-table": "sms", "sql-insert-table": "SMS"}, None,
             "'sql-insert-table' and 'sql-log-table' in group 'tablegate' name the same table "
             "'SMS': the bridge would send its own log rows"),
            ("insert table of other columns", {}, "CREATE TABLE %s (sql_id INTEGER PRIMARY KEY, "
             "receiver, text)" % INSERT_TABLE,
             "TABLEGATE: Sqlite3: insert table '%s' has no column 'momt'" % INSERT_TABLE),
            ("log table without meta_data", {}, "CREATE TABLE %s (%s)" % (
                LOG_TABLE, ", ".join(c for c in TABLE_COLUMNS if c != "meta_data")),
             "TABLEGATE: Sqlite3: log table '%s' has no column 'meta_data'" % LOG_TABLE),
            ("not a database", {}, b"not an SQLite file\n" * 20, None),
        ]
        for what, tg, schema, panic in cases:
            for args in ([], ["-t"]):
                with self.subTest(what, args=args):
                    b = self.bridge(tg=tg)
                    if isinstance(schema, bytes):
                        with open(b.db_path, "wb") as f:
                            f.write(schema)
                        panic = ("TABLEGATE: Sqlite3: database `%s': file is not a database"
                                 % b.db_path)
                    elif schema is not None:
                        with b.db() as c:
                            c.execute(schema)
                    self.assert_refused(b, panic, [], args)

    def test_files_that_cannot_be_written(self):
        def tables_then(*modes):
            # (path attribute or None for the directory, mode) applied after
            # the tables are made.
            def prepare(b):
                b.create_tables()
                chmod(b, modes)
            return prepare

        def chmod(b, modes):
            for attr, mode in modes:
                os.chmod(getattr(b, attr) if attr else b.dir, mode)

        def other_table_then_read_only(b):
            with b.db() as c:
                c.execute("CREATE TABLE other (x)")
            os.chmod(b.db_path, 0o444)

        def read_only_log(b):
            b.create_tables()
            with open(os.path.join(b.dir, "tg.log"), "w"):
                pass
            os.chmod(os.path.join(b.dir, "tg.log"), 0o444)

        log_panic = "Cannot open 'log-file' `%s' in group 'tablegate' (%s) for appending: %s"
        cases = [
            # (what, tablegate keys, sqlite3-connection keys, prepare(b),
            #  panic(b), whether file permissions make the case)
            ("read-only database", {}, {}, tables_then(("db_path", 0o444)),
             lambda b: "TABLEGATE: Sqlite3: database `%s' cannot be written: Permission denied"
             % b.db_path, True),
            ("read-only database without the tables", {}, {}, other_table_then_read_only,
             lambda b: "TABLEGATE: Sqlite3: database `%s' cannot be written: Permission denied"
             % b.db_path, True),
            ("database in a read-only directory", {}, {},
             tables_then(("db_path", 0o666), (None, 0o555)),
             lambda b: "TABLEGATE: Sqlite3: database `%s' cannot be written: no journal can be "
             "created in its directory `%s': Permission denied" % (b.db_path, b.dir), True),
            ("new database in a read-only directory", {}, {},
             lambda b: chmod(b, [(None, 0o555)]),
             lambda b: "TABLEGATE: Sqlite3: database `%s' cannot be created: directory `%s': "
             "Permission denied" % (b.db_path, b.dir), True),
            ("lock file that cannot be written", {}, {},
             lambda b: (b.create_tables(), os.mkdir(b.db_path + ".tablegate-lock")),
             lambda b: "TABLEGATE: Sqlite3: lock file `%s.tablegate-lock' cannot be written: "
             "Is a directory" % b.db_path, False),
            ("database in a missing directory", {}, {"database": "@DIR@/gone/tg.db"}, None,
             lambda b: "TABLEGATE: Sqlite3: database `%s/gone/tg.db' cannot be created: "
             "directory `%s/gone': No such file or directory" % (b.dir, b.dir), False),
            ("log-file in a missing directory", {"log-file": "@DIR@/gone/tg.log"}, {},
             tables_then(),
             lambda b: log_panic % (b.dir + "/gone/tg.log", line_of(b, "log-file"),
                                    "directory `%s/gone': No such file or directory" % b.dir),
             False),
            ("log-file that is a directory", {"log-file": "@DIR@"}, {}, tables_then(),
             lambda b: log_panic % (b.dir, line_of(b, "log-file"), "Is a directory"), False),
            ("read-only log-file", {"log-file": "@DIR@/tg.log"}, {}, read_only_log,
             lambda b: log_panic % (b.dir + "/tg.log", line_of(b, "log-file"),
                                    "Permission denied"), True),
        ]
        for what, tg, db, prepare, panic, by_permissions in cases:
            for args in ([], ["--check"]):
                with self.subTest(what, args=args):
                    b = self.bridge(tg=tg, db=db)
                    with open(b.conf_path) as f:
                        conf = f.read().replace("@DIR@", b.dir)
                    with open(b.conf_path, "w") as f:
                        f.write(conf)
                    # The harness writes the bridge's output into the
                    # directory, which may become read-only.
                    open(b.out_path, "wb").close()
                    self.addCleanup(os.chmod, b.dir, 0o700)
                    if prepare is not None:
                        prepare(b)
                    user = as_other_user(self, b) if by_permissions else []
                    before = directory_state(b)
                    self.assert_refused(b, panic(b), [], user + args)
                    if args:
                        self.assertEqual(directory_state(b), before, "the check changed files")

    def test_odd_boolean_word_warns_naming_key_and_line(self):
        b = self.bridge(tg={"save-mo": "maybe"})
        b.create_tables()
        b.start_and_connect(self.core)
        self.assertLine(b, "WARNING", "bool variable 'save-mo' in group 'tablegate' (%s) set to "
                        "strange value 'maybe', assuming 'true'" % line_of(b, "save-mo"))
        self.assertFalse(b.has_line("WARNING",
                                    "bool variable set to strange value, assuming 'true'"))
        self.assertEqual(b.stop(), 0, b.output())


class ConfigurationLines(BridgeTestCase):
    """A rejected configuration names the line to mend, in the bridge's own
    grammar: a bad key at its line, a group cut off by a blank line at that
    blank line, an unknown group at its `group` line; a second `tablegate`
    group stops the start naming both."""

    def test_errors_name_the_line_to_mend(self):
        base = self.bridge()
        with open(base.conf_path) as f:
            good = f.read().splitlines()
        tg_end = good.index("")  # the blank line after the tablegate group
        cases = [
            # (what, lines, error lines in order, line and hint's shape)
            ("typo'd key", good[:2] + ["limit-per-cyle = 5"] + good[2:],
             ["Line 3 of file {f} sets 'limit-per-cyle', which is not a key of group "
              "'tablegate' (the group that began on line 1 of file {f}).",
              "Group 'tablegate' may not contain field 'limit-per-cyle'.",
              "Error found on line 3 of file `{f}'."]),
            ("blank line inside the group", good[:3] + [""] + good[3:],
             ["The blank line on line 4 of file {f} ended the group that began on line 1 of "
              "file {f}; the lines from line 5 of file {f} on form a group of their own.",
              "Group does not contain variable 'group'.",
              "Error found on line 4 of file `{f}'."]),
            ("misspelt group", ["group = tablegat"] + good[1:],
             ["Line 1 of file {f} names the group 'tablegat', which is not known.",
              "Group 'tablegat' may not contain field 'group'.",
              "Error found on line 1 of file `{f}'."]),
        ]
        for what, lines, errors in cases:
            with self.subTest(what):
                b = self.bridge(config="\n".join(lines) + "\n")
                b.start()
                self.assertExitStatus(b, 1)
                f = os.path.realpath(b.conf_path)
                got = [t for lv, t in b.lines() if lv == "ERROR"]
                self.assertEqual(got, [e.format(f=f) for e in errors], b.output())
                self.assertEqual([t for lv, t in b.lines() if lv == "PANIC"],
                                 ["Couldn't read configuration from `%s'." % f], b.output())

        b = self.bridge(config="\n".join(good + [""] + good[:tg_end]) + "\n")
        b.start()
        self.assertExitStatus(b, 1)
        f = os.path.realpath(b.conf_path)
        self.assertEqual([t for lv, t in b.lines() if lv == "PANIC"],
                         ["A second 'tablegate' group begins on line %d of file %s; the first "
                          "began on line 1 of file %s, and there may be only one."
                          % (len(good) + 2, f, f)], b.output())
        self.assertIsNone(self.core.next_conn(0.2), "the bridge connected to the core")


def directory_state(b):
    """{name: (size, mtime)} of the files in the bridge's directory but its
    output."""
    out = {}
    for name in os.listdir(b.dir):
        if name != os.path.basename(b.out_path):
            st = os.stat(os.path.join(b.dir, name))
            out[name] = (st.st_size, st.st_mtime_ns)
    return out


def as_other_user(test, b):
    """The arguments that make the bridge meet file permissions. Root passes
    every permission, so as root the bridge runs as `nobody` (-u) in a
    directory opened to that user; otherwise it runs as it is."""
    if os.geteuid() != 0:
        return []
    mode = os.stat(b.dir).st_mode & 0o777
    os.chmod(b.dir, mode | 0o555)
    os.chmod(b.conf_path, 0o644)
    if subprocess.run(["test", "-r", b.conf_path], user="nobody").returncode != 0:
        test.skipTest("user nobody cannot reach %s" % b.dir)
    return ["-u", "nobody"]


class HelpAndCheck(BridgeTestCase):
    def test_help_prints_usage_and_exits_0(self):
        for opt in ("--help", "-h"):
            with self.subTest(opt):
                b = self.bridge()
                b.start(argv=[TABLEGATE, opt])
                self.assertExitStatus(b, 0)
                out = b.output()
                self.assertTrue(out.startswith("Usage: %s [options] [configuration-file]\n"
                                               % TABLEGATE), out)
                for text in ("--check", "--help", "--verbosity", "man 8 tablegate"):
                    self.assertIn(text, out)
                self.assertNotIn("Unknown option", out)

    def test_check_of_a_good_configuration(self):
        for opt in ("--check", "-t"):
            with self.subTest(opt):
                b = self.bridge(tg={"log-file": os.path.join(tempfile_dir(self), "tg.log")})
                # The core's port is not even listened on: a check never
                # connects.
                b.start(argv=[TABLEGATE, opt, b.conf_path])
                self.assertExitStatus(b, 0)
                out = b.output()
                # Standard output and the log on standard error share the file.
                self.assertEqual(out.splitlines().count("configuration ok"), 1, out)
                self.assertFalse([t for lv, t in b.lines() if lv in ("PANIC", "ERROR")], out)
                self.assertIsNone(self.core.next_conn(0.2), "the check connected to the core")
                self.assertFalse(is_listening(b.textgate_port))
                self.assertFalse(b.find_lines("INFO", "listening for front-ends"), out)
                # Nothing is made: a start makes the database, its tables
                # and the log file; the check says so.
                self.assertEqual(sorted(os.listdir(b.dir)), ["stderr.log", "tablegate.conf"])
                self.assertIn(("INFO", "TABLEGATE: Sqlite3: database `%s' does not exist yet: a "
                               "start creates it with both tables" % b.db_path), b.lines(), out)
                self.assertFalse(os.path.exists(os.path.join(tempfile_dir(self), "tg.log")))

    def test_check_makes_no_table_and_takes_no_lock(self):
        b = self.bridge()
        with b.db() as c:
            c.execute(CREATE_TABLE % INSERT_TABLE)
            c.execute("INSERT INTO %s (receiver) VALUES ('+1')" % INSERT_TABLE)
        before = directory_state(b)
        b.start(argv=[TABLEGATE, "--check", b.conf_path])
        self.assertExitStatus(b, 0)
        self.assertEqual(b.output().splitlines().count("configuration ok"), 1, b.output())
        self.assertEqual(directory_state(b), before, "the check changed files")
        with b.db() as c:
            tables = [r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type = "
                                              "'table' AND name NOT LIKE 'sqlite%' ORDER BY name")]
        self.assertEqual(tables, [INSERT_TABLE])
        self.assertEqual(b.insert_count(), 1)
        self.assertIn(("INFO", "TABLEGATE: Sqlite3: log table '%s' does not exist yet: a start "
                       "creates it" % LOG_TABLE), b.lines(), b.output())


def tempfile_dir(test):
    if not hasattr(test, "_scratch"):
        import tempfile
        test._scratch = tempfile.mkdtemp(prefix="tablegate-e2e-check-")
        test.addCleanup(shutil.rmtree, test._scratch, True)
    return test._scratch


ACK_MODE = {"ack-window": "10"}


class OneBridgePerFile(BridgeTestCase):
    """A second bridge on a database file that a running one uses stops at
    start-up, whichever of the two modes either runs in; a check beside it
    names it and passes."""

    ROWS = 60

    def feed_once(self, first, feeder, acking):
        """Takes every row of the insert table through `feeder`, answering
        each in the acknowledged mode; returns the receivers in the order
        they came."""
        got = []
        while len(got) < self.ROWS:
            m, _ = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)
            self.assertIsNotNone(m, "the feed stalled after %d rows\n%s" % (len(got),
                                                                           first.output()))
            got.append(m.receiver)
            if acking:
                feeder.send(wire.Msg(wire.ACK, nack=0, time=m.time, id=m.id))
        return got

    def test_second_bridge_on_one_file_stops_in_either_mode(self):
        for first_keys, second_keys, what in [({}, ACK_MODE, "default, then acknowledged"),
                                              (ACK_MODE, {}, "acknowledged, then default"),
                                              ({}, {}, "both default")]:
            with self.subTest(what):
                first, feeder, _ = self.started(tg=first_keys)
                with first.db() as c:
                    c.executemany("INSERT INTO %s (receiver, msgdata) VALUES (?, 'x')"
                                  % INSERT_TABLE, [("+%d" % i,) for i in range(self.ROWS)])
                second = self.bridge(tg=second_keys, db={"database": first.db_path})
                second.start()
                self.assertExitStatus(second, 1)
                self.assertEqual(second.find_lines("PANIC", "."), [
                    "TABLEGATE: Sqlite3: database `%s' is used by another tablegate (lock file "
                    "`%s.tablegate-lock' held by process %d)"
                    % (first.db_path, first.db_path, first.proc.pid)], second.output())
                # Only the first feeds, each row once.
                got = self.feed_once(first, feeder, "ack-window" in first_keys)
                self.assertEqual(sorted(got), sorted(b"+%d" % i for i in range(self.ROWS)))
                self.assertIsNone(self.core.next_conn(0.3), "the second bridge reached the core")
                self.assertTrue(wait_until(lambda: first.insert_count() == 0, 5))
                self.assertEqual(first.stop(), 0, first.output())

    def test_check_beside_a_running_bridge(self):
        for keys, what in [(ACK_MODE, "acknowledged"), ({}, "default")]:
            with self.subTest(what):
                first, feeder, _ = self.started(tg=keys)
                lock = first.db_path + ".tablegate-lock"
                with open(lock) as f:
                    held = f.read()
                check = self.bridge(tg=keys, db={"database": first.db_path})
                check.start(argv=[TABLEGATE, "--check", check.conf_path])
                self.assertExitStatus(check, 0)
                self.assertEqual(check.output().splitlines().count("configuration ok"), 1,
                                 check.output())
                self.assertEqual(check.find_lines("INFO", "running tablegate"), [
                    "TABLEGATE: Sqlite3: database `%s' is in use by a running tablegate (lock "
                    "file `%s' held by process %d); checking it without the lock"
                    % (first.db_path, lock, first.proc.pid)], check.output())
                self.assertFalse([t for lv, t in check.lines() if lv in ("PANIC", "ERROR")],
                                 check.output())
                # The running bridge goes on as it was, still holding the lock.
                with open(lock) as f:
                    self.assertEqual(f.read(), held)
                self.assertEqual(held, "%d\n" % first.proc.pid)
                first.insert(receiver="+9", msgdata="after+the+check")
                m, _ = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)
                self.assertEqual(m.msgdata if m else None, b"after the check", first.output())
                refused = self.bridge(tg=keys, db={"database": first.db_path})
                refused.start()
                self.assertExitStatus(refused, 1)
                self.assertEqual(first.stop(), 0, first.output())


class StartupSettings(BridgeTestCase):
    def test_default_configuration_file_and_own_options(self):
        b = self.bridge()
        b.create_tables()
        b.start(argv=[TABLEGATE, "-H", "--tryhttp"])  # no file: ./tablegate.conf
        feeder = self.core.next_conn(10)
        self.assertIsNotNone(feeder, b.output())
        ident = feeder.recv(5)
        self.assertEqual((ident.kind, ident.command, ident.boxc_id),
                         (wire.ADMIN, wire.ADMIN_IDENTIFY, b"tablegate-e2e"))
        self.assertEqual(b.stop(), 0, b.output())

    def test_start_up_lines_an_operator_reads(self):
        log = os.path.join(tempfile_dir(self), "tg.log")
        b, _, _ = self.started(tg={"log-file": log})
        self.assertLine(b, "INFO", "listening for front-ends on port %d" % b.textgate_port)
        self.assertLine(b, "INFO", "Feeder identified itself to corehub at 127.0.0.1:%d as "
                        "'tablegate-e2e'" % self.core.port)
        # No -F: the first line does not claim there is no log file.
        self.assertIn(("INFO", "Debug_lvl = -1, no -F log file"), b.lines(), b.output())
        self.assertNotIn("log_file = <none>", b.output())
        self.assertEqual(b.stop(), 0, b.output())

    def test_default_front_end_port(self):
        if is_listening(13005):
            self.skipTest("port 13005 is taken on this machine")
        b = self.bridge(tg={"textgate-port": None})
        b.textgate_port = 13005
        b.create_tables()
        b.start_and_connect(self.core)
        fe, core = self.frontend(b)
        fe.send(wire.Msg(wire.HEARTBEAT, load=4))
        self.assertEqual(core.recv(5), wire.Msg(wire.HEARTBEAT, load=4))
        self.assertEqual(b.stop(), 0)

    def test_tables_are_created_and_existing_rows_kept(self):
        columns = ["sql_id", "momt", "sender", "receiver", "udhdata", "msgdata", "time",
                   "smsc_id", "service", "account", "id", "sms_type", "mclass", "mwi", "coding",
                   "compress", "validity", "deferred", "dlr_mask", "dlr_url", "pid", "alt_dcs",
                   "rpi", "charset", "boxc_id", "binfo", "meta_data"]
        b, _, _ = self.started(create_tables=False)
        c = b.db()
        for table in (LOG_TABLE, INSERT_TABLE):
            got = [r["name"] for r in c.execute("PRAGMA table_info(%s)" % table)]
            self.assertEqual(got, columns, table)
        c.execute("INSERT INTO %s (momt, sender) VALUES ('MO', 'kept')" % LOG_TABLE)
        c.commit()
        c.close()
        self.assertEqual(b.stop(), 0)
        # A second start on the same file leaves the rows alone.
        core2 = FakeCore()
        self.addCleanup(core2.close)
        with open(b.conf_path) as f:
            conf = f.read().replace("corehub-port = %d" % self.core.port,
                                    "corehub-port = %d" % core2.port)
        with open(b.conf_path, "w") as f:
            f.write(conf)
        b.start_and_connect(core2)
        self.assertEqual([r["sender"] for r in b.log_rows()], ["kept"])
        self.assertEqual(b.stop(), 0)

    def test_log_file_defaults_to_debug_and_ssl_keys_warn(self):
        b = self.bridge(tg={"log-file": "LOGFILE", "ssl-server-cert-file": "/nonexistent.pem"})
        log = os.path.join(b.dir, "tablegate.log")
        with open(b.conf_path) as f:
            conf = f.read().replace("LOGFILE", log)
        with open(b.conf_path, "w") as f:
            f.write(conf)
        b.create_tables()
        b.start_and_connect(self.core)
        self.assertTrue(b.has_line("INFO", "Starting to log to file %s level 0" % log), b.output())
        self.assertTrue(wait_until(lambda: any(lv == "DEBUG" for lv, _ in b.lines(log))),
                        "the log file gets no debug lines")
        warn = b.find_lines("WARNING", "ssl-server-cert-file")
        self.assertEqual(len(warn), 1, b.output())
        self.assertIn("plain TCP", warn[0])
        self.assertEqual(b.stop(), 0)

    def test_log_level_and_core_unreachable(self):
        dead = free_port()
        b = self.bridge(core_port=dead, tg={"log-file": "LOGFILE", "log-level": "2"})
        log = os.path.join(b.dir, "tablegate.log")
        with open(b.conf_path) as f:
            conf = f.read().replace("LOGFILE", log)
        with open(b.conf_path, "w") as f:
            f.write(conf)
        b.create_tables()
        b.start()
        # Without a core the feeder ends quietly; the bridge runs on.
        self.assertTrue(wait_until(lambda: is_listening(b.textgate_port), 10), b.output())
        s = socket.create_connection(("127.0.0.1", b.textgate_port), timeout=5)
        fe = wire.Peer(s, "fe")
        self._peers.append(fe)
        self.assertTrue(fe.wait_closed(5), "a front-end without a core is not closed")
        time.sleep(1)
        self.assertIsNone(b.proc.poll(), "the bridge ended without a core\n" + b.output())
        levels = {lv for lv, _ in b.lines(log)}
        self.assertTrue(levels, "nothing reached the log file")
        self.assertFalse(levels & {"DEBUG", "INFO"}, "log-level 2 lets %s through" % levels)
        self.assertEqual(b.stop(), 0, b.output())


class Signals(BridgeTestCase):
    def test_sigint_once_then_ignored(self):
        b, feeder, _ = self.started()
        t0 = time.monotonic()
        b.signal(signal.SIGINT)
        time.sleep(0.1)
        if b.proc.poll() is None:
            b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0, timeout=8)
        self.assertLess(time.monotonic() - t0, 5.0)
        self.assertEqual(b.count_lines("ERROR", "SIGINT received, aborting program..."), 1,
                         b.output())
        self.assertTrue(feeder.wait_closed(2))

    def test_sigint_and_sigterm_shut_down_and_remove_the_pid_file(self):
        for sig, text in ((signal.SIGINT, "SIGINT received, aborting program..."),
                          (signal.SIGTERM, "SIGTERM received, aborting program...")):
            with self.subTest(signal=sig.name):
                b = self.bridge()
                pid_file = os.path.join(b.dir, "tablegate.pid")
                b.args = ["-p", pid_file]
                b.create_tables()
                feeder = b.start_and_connect(self.core)
                self.assertIsNotNone(feeder.recv(5), b.output())
                with open(pid_file) as f:
                    self.assertEqual(f.read(), "%d\n" % b.proc.pid)
                t0 = time.monotonic()
                b.signal(sig)
                self.assertExitStatus(b, 0, timeout=8)
                self.assertLess(time.monotonic() - t0, 5.0)
                self.assertEqual(b.count_lines("ERROR", text), 1, b.output())
                # The orderly shutdown closes the feeder's connection.
                self.assertTrue(feeder.wait_closed(2))
                self.assertFalse(os.path.exists(pid_file), b.output())

    def test_sighup_reopens_the_log_and_sigquit_reports(self):
        b = self.bridge(tg={"log-file": "LOGFILE"})
        log = os.path.join(b.dir, "tablegate.log")
        with open(b.conf_path) as f:
            conf = f.read().replace("LOGFILE", log)
        with open(b.conf_path, "w") as f:
            f.write(conf)
        b.create_tables()
        feeder = b.start_and_connect(self.core)
        self.assertIsNotNone(feeder.recv(5))
        os.rename(log, log + ".old")
        b.signal(signal.SIGHUP)
        self.assertLine(b, "WARNING", "SIGHUP received, catching and re-opening logs")
        self.assertTrue(wait_until(lambda: os.path.exists(log), 5), "the log file was not reopened")
        b.signal(signal.SIGQUIT)
        self.assertLine(b, "WARNING", "SIGQUIT received, reporting memory usage.", path=log)
        self.assertFalse(b.has_line("WARNING", "SIGQUIT received, reporting memory usage.",
                                    path=log + ".old"))
        # Neither signal stops the work.
        b.insert(receiver="+1", msgdata="after+signals")
        m, _ = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)
        self.assertEqual(m.msgdata if m else None, b"after signals")
        self.assertIsNone(b.proc.poll())
        self.assertEqual(b.stop(), 0)


class ArgumentsAfterTheFile(BridgeTestCase):
    def test_arguments_after_the_configuration_file_stop_the_start(self):
        for what, before, after in [
                # (what, arguments before the file, after it)
                ("daemon options", [], ["-d", "-p", "x.pid"]),
                ("a second file", ["-v", "0"], ["other.conf"]),
                ("end of options", [], ["--", "-d"]),
        ]:
            with self.subTest(what):
                b = self.bridge()
                b.create_tables()
                b.start(argv=[TABLEGATE] + before + [b.conf_path] + after)
                self.assertExitStatus(b, 1)
                panics = [t for lv, t in b.lines() if lv == "PANIC"]
                self.assertEqual(panics, ["Argument `%s' after the configuration file: options "
                                          "must come before the configuration file" % after[0]],
                                 b.output())
                # Nothing was applied: no PID file, no connection to the core.
                self.assertFalse(os.path.exists(os.path.join(b.dir, "x.pid")))
                self.assertIsNone(self.core.next_conn(0.2))


def process_state(pid):
    """The state letter of process `pid` from /proc ("R", "S", "Z", ...), or
    None when there is no such process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def alive(pid):
    return process_state(pid) not in (None, "Z", "X")


class DaemonTestCase(BridgeTestCase):
    """`-d`: the parent started by the test stays until the daemon reports,
    and its exit status and standard error tell how the start-up went. The
    daemon works from "/", so every path given to it is absolute."""

    def setUp(self):
        super().setUp()
        self._daemons = []
        self.addCleanup(self._kill_daemons)

    def _kill_daemons(self):
        for pidfile in self._daemons:
            try:
                with open(pidfile) as f:
                    pid = int(f.read())
            except (OSError, ValueError):
                continue
            if alive(pid):
                try:
                    os.killpg(pid, signal.SIGKILL)
                except OSError:
                    pass

    def start_daemon(self, b, pidfile, args=None, timeout=15.0):
        """Starts `tablegate -d -p PIDFILE ARGS` (ARGS: the configuration
        file by default) and waits for the parent; returns its exit status
        and how long it took."""
        self._daemons.append(pidfile)
        t0 = time.monotonic()
        b.start(argv=[TABLEGATE, "-d", "-p", pidfile] + (args or [b.conf_path]))
        rc = b.wait_exit(timeout)
        took = time.monotonic() - t0
        self.assertIsNotNone(rc, "the parent did not exit; output:\n" + b.output())
        return rc, took

    def pid_in(self, pidfile):
        with open(pidfile) as f:
            return int(f.read())

    def stop_daemon(self, pidfile):
        pid = self.pid_in(pidfile)
        os.kill(pid, signal.SIGINT)
        self.assertTrue(wait_until(lambda: not os.path.exists(pidfile), 10),
                        "the daemon left its PID file")
        self.assertTrue(wait_until(lambda: not alive(pid), 10), "the daemon did not end")


class Daemonised(DaemonTestCase):

    def test_good_start_ends_the_parent_once_the_daemon_serves(self):
        for extra in ([], ["-P"]):
            with self.subTest(extra=extra):
                b = self.bridge()
                b.create_tables()
                pidfile = os.path.join(b.dir, "tg.pid")
                rc, took = self.start_daemon(b, pidfile, extra + [b.conf_path])
                # Checked at once: the parent ends only after the port listens.
                listening = is_listening(b.textgate_port)
                self.assertEqual(rc, 0, b.output())
                self.assertTrue(listening, "the parent ended before the port listened")
                self.assertLess(took, scaled(5))
                # The parent shows the start-up's warnings, nothing else.
                self.assertEqual({lv for lv, _ in b.lines()}, {"WARNING"}, b.output())
                self.assertEqual(len(b.find_lines("WARNING", "accepts front-ends from every")), 1,
                                 b.output())
                pid = self.pid_in(pidfile)
                self.assertNotEqual(pid, b.proc.pid)
                self.assertTrue(alive(pid))
                if not WRAPPER:
                    with open("/proc/%d/comm" % pid) as f:
                        self.assertEqual(f.read().strip(), "tablegate")
                self.assertEqual(os.getsid(pid), pid, "the daemon leads no session of its own")
                # It serves: the feeder identifies itself, a front-end is relayed.
                feeder = self.core.next_conn(10)
                self.assertIsNotNone(feeder)
                self._peers.append(feeder)
                self.assertEqual(feeder.recv(5).boxc_id, b"tablegate-e2e")
                fe, core = self.frontend(b)
                fe.send(wire.Msg(wire.HEARTBEAT, load=2))
                self.assertEqual(core.recv(5), wire.Msg(wire.HEARTBEAT, load=2))
                self.stop_daemon(pidfile)

    def test_start_up_failures_end_the_parent_with_the_panic(self):
        holder = socket.socket()
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        taken = holder.getsockname()[1]
        bad_port = {"tg": {"corehub-port": "core"}}
        cases = [
            # (what, bridge settings, arguments after -d -p PIDFILE, panic lines)
            ("bad configuration", bad_port, lambda b: [b.conf_path],
             ["Missing or bad 'corehub-port' in tablegate group"]),
            ("bad configuration under a supervisor", bad_port, lambda b: ["-P", b.conf_path],
             ["Missing or bad 'corehub-port' in tablegate group"]),
            ("port in use", {"textgate_port": taken}, lambda b: [b.conf_path],
             ["Could not open tablegate port %d" % taken]),
            # A relative name is taken in the directory the command started
            # from, and the panic says which file that is.
            ("relative configuration path of a missing file", {}, lambda b: ["missing.conf"],
             lambda b: ["Failed to load main configuration file `%s'. Aborting!"
                        % os.path.join(os.path.realpath(b.dir), "missing.conf")]),
            ("argument after the file", {}, lambda b: [b.conf_path, "extra"],
             ["Argument `extra' after the configuration file: options must come before the "
              "configuration file"]),
        ]
        for what, settings, args, panics in cases:
            with self.subTest(what):
                b = self.bridge(**settings)
                b.create_tables()
                pidfile = os.path.join(b.dir, "tg.pid")
                rc, took = self.start_daemon(b, pidfile, args(b))
                self.assertEqual(rc, 1, b.output())
                if callable(panics):
                    panics = panics(b)
                self.assertEqual([t for lv, t in b.lines() if lv == "PANIC"], panics, b.output())
                self.assertLess(took, scaled(5))
                # The daemon wrote its PID file and removed it on the way out.
                self.assertTrue(wait_until(lambda: not os.path.exists(pidfile), 5),
                                "the PID file of a failed start stayed")

    def test_second_start_on_one_pid_file_fails_and_leaves_the_first(self):
        b = self.bridge()
        b.create_tables()
        pidfile = os.path.join(b.dir, "tg.pid")
        self.assertEqual(self.start_daemon(b, pidfile)[0], 0, b.output())
        first = self.pid_in(pidfile)
        rc, _ = self.start_daemon(b, pidfile)
        self.assertEqual(rc, 1, b.output())
        self.assertEqual([t for lv, t in b.lines() if lv == "PANIC"],
                         ["Could not open pid-file `%s'" % pidfile,
                          "System error 17: File exists"], b.output())
        self.assertEqual(self.pid_in(pidfile), first)
        self.assertTrue(alive(first))
        self.assertTrue(is_listening(b.textgate_port))
        self.stop_daemon(pidfile)

    def test_stale_pid_file_is_replaced_with_a_warning(self):
        sleeper = subprocess.Popen(["sleep", "60"])
        self.addCleanup(lambda: (sleeper.kill(), sleeper.wait()))
        self.assertTrue(wait_until(lambda: process_state(sleeper.pid) is not None))
        for what in ("daemon killed with SIGKILL", "live process of another program"):
            with self.subTest(what):
                if WRAPPER and what == "live process of another program":
                    self.skipTest("under a wrapper the bridge's own name is the wrapper's")
                b = self.bridge()
                b.create_tables()
                pidfile = os.path.join(b.dir, "tg.pid")
                if what == "live process of another program":
                    old = sleeper.pid
                    with open(pidfile, "w") as f:
                        f.write("%d\n" % old)
                    reasons = ["process %d is `sleep', not `tablegate'" % old]
                else:
                    self.assertEqual(self.start_daemon(b, pidfile)[0], 0, b.output())
                    old = self.pid_in(pidfile)
                    os.kill(old, signal.SIGKILL)
                    self.assertTrue(wait_until(lambda: not alive(old), 5))
                    self.assertTrue(os.path.exists(pidfile), "kill -9 removed the PID file")
                    self.core.next_conn(5)
                    # Whether the killed daemon is reaped yet depends on the
                    # process that inherited it.
                    reasons = ["process %d does not exist" % old, "process %d has ended" % old]
                rc, _ = self.start_daemon(b, pidfile)
                self.assertEqual(rc, 0, b.output())
                warnings = b.find_lines("WARNING", "pid-file")
                self.assertIn(warnings, [["Replacing stale pid-file `%s': %s." % (pidfile, r)]
                                         for r in reasons], b.output())
                new = self.pid_in(pidfile)
                self.assertNotEqual(new, old)
                self.assertTrue(alive(new))
                self.assertTrue(is_listening(b.textgate_port))
                self.stop_daemon(pidfile)


class RelativePaths(DaemonTestCase):
    """Relative file names on the command line and in the configuration are
    taken in the directory the command was started from, with and without
    -d (which changes the daemon to "/"), and the start-up lines show them
    absolute."""

    def test_relative_files_are_made_where_the_operator_meant(self):
        for daemon in (True, False):
            with self.subTest(daemon=daemon):
                # Names of this run only, so that a file the daemon put
                # under "/" is seen (and removed) without doubt.
                tag = os.path.basename(tempfile_dir(self)) + ("-d" if daemon else "")
                names = {k: "%s-%s" % (tag, k) for k in ("tg.log", "cli.log", "tg.pid", "tg.db")}
                for n in names.values():
                    self.addCleanup(lambda p="/" + n: os.path.exists(p) and os.remove(p))
                b = self.bridge(tg={"log-file": names["tg.log"]},
                                db={"database": "./" + names["tg.db"]})
                here = os.path.realpath(b.dir)
                at = {k: os.path.join(here, n) for k, n in names.items()}
                b.db_path = at["tg.db"]
                b.create_tables()
                args = ["-p", names["tg.pid"], "-F", names["cli.log"], "tablegate.conf"]
                if daemon:
                    self._daemons += [at["tg.pid"], "/" + names["tg.pid"]]
                    b.start(argv=[TABLEGATE, "-d"] + args)
                    self.assertEqual(b.wait_exit(15), 0, b.output())
                else:
                    b.start(argv=[TABLEGATE] + args)
                feeder = self.core.next_conn(10)
                self.assertIsNotNone(feeder, b.output())
                self._peers.append(feeder)
                self.assertEqual(feeder.recv(5).kind, wire.ADMIN)
                # The rows come from the database file beside the
                # configuration.
                b.insert(receiver="+4700", msgdata="here")
                m = feeder.recv(5)
                self.assertIsNotNone(m, b.output())
                self.assertEqual((m.kind, m.msgdata), (wire.SMS, b"here"))
                for k in ("tg.log", "cli.log", "tg.pid"):
                    self.assertTrue(os.path.exists(at[k]), "%s not made in %s" % (k, here))
                for n in names.values():
                    self.assertFalse(os.path.exists("/" + n), "%s made under /" % n)
                lines = b.lines(at["cli.log"])
                for text in ("Debug_lvl = -1, log_file = %s, log_lvl = 0" % at["cli.log"],
                             "Starting to log to file %s level 0" % at["tg.log"]):
                    self.assertIn(("INFO", text), lines, b.output())
                self.assertTrue(b.find_lines("DEBUG", "^TABLEGATE: Sqlite3: database `%s'"
                                             % re.escape(at["tg.db"]), at["cli.log"]),
                                b.output())
                self.assertIn(("INFO", "listening for front-ends on port %d" % b.textgate_port),
                              b.lines(at["tg.log"]))
                if daemon:
                    self.stop_daemon(at["tg.pid"])
                else:
                    self.assertEqual(b.stop(), 0, b.output())
                    self.assertFalse(os.path.exists(at["tg.pid"]))


class DaemonisedSlowStart(DaemonTestCase):
    def test_start_up_slower_than_30_seconds_ends_the_parent_and_not_the_daemon(self):
        # A lock held on the database keeps the store from opening; the lock
        # timeout is longer than the parent's bound.
        b = self.bridge(db={"lock-timeout": "120000"})
        b.create_tables()
        lock = sqlite3.connect(b.db_path, isolation_level=None)
        self.addCleanup(lock.close)
        lock.execute("BEGIN EXCLUSIVE")
        pidfile = os.path.join(b.dir, "tg.pid")
        rc, took = self.start_daemon(b, pidfile, timeout=60)
        self.assertEqual(rc, 1, b.output())
        self.assertGreaterEqual(took, 30)
        self.assertLess(took, scaled(33))
        pid = self.pid_in(pidfile)
        self.assertEqual(b.find_lines("ERROR", "start-up"),
                         ["Daemon process with PID (%d) did not complete its start-up within 30 "
                          "seconds; it keeps running." % pid], b.output())
        self.assertTrue(alive(pid))
        self.assertFalse(is_listening(b.textgate_port))
        # Once the lock goes, the daemon completes its start-up and serves.
        lock.execute("COMMIT")
        self.assertTrue(wait_until(lambda: is_listening(b.textgate_port), 10))
        self.assertIsNotNone(self.core.next_conn(10))
        self.assertTrue(alive(pid))
        self.stop_daemon(pidfile)


if __name__ == "__main__":
    unittest.main()
