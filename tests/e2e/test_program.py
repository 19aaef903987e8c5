"""Program entry, settings and shutdown: start-up panics with their texts
and exit status 1, options, the default configuration file and port, the
log file, the signals, and a core that cannot be reached."""

import os
import shutil
import signal
import socket
import time
import unittest

import wire
from harness import (BridgeTestCase, FakeCore, INSERT_TABLE, LOG_TABLE, TABLEGATE, free_port,
                     is_listening, wait_until)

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
    ("tablegate", "ack-window", "-1", COUNT, None),
    ("tablegate", "ack-window", "1 000", COUNT, None),
    ("tablegate", "ack-timeout", "0", POSITIVE, None),
    ("tablegate", "ack-timeout", "30s", POSITIVE, None),
    ("tablegate", "log-commit-interval", "-5", COUNT, None),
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

    def test_odd_boolean_word_warns_naming_key_and_line(self):
        b = self.bridge(tg={"save-mo": "maybe"})
        b.create_tables()
        b.start_and_connect(self.core)
        self.assertLine(b, "WARNING", "bool variable 'save-mo' in group 'tablegate' (%s) set to "
                        "strange value 'maybe', assuming 'true'" % line_of(b, "save-mo"))
        self.assertFalse(b.has_line("WARNING",
                                    "bool variable set to strange value, assuming 'true'"))
        self.assertEqual(b.stop(), 0, b.output())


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
                # The tables are made, as a start would make them.
                self.assertEqual(b.insert_count(), 0)
                self.assertFalse(os.path.exists(os.path.join(tempfile_dir(self), "tg.log")))


def tempfile_dir(test):
    if not hasattr(test, "_scratch"):
        import tempfile
        test._scratch = tempfile.mkdtemp(prefix="tablegate-e2e-check-")
        test.addCleanup(shutil.rmtree, test._scratch, True)
    return test._scratch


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


if __name__ == "__main__":
    unittest.main()
