"""Program entry, settings and shutdown: start-up panics with their texts
and exit status 1, options, the default configuration file and port, the
log file, the signals, and a core that cannot be reached."""

import os
import signal
import socket
import time
import unittest

import wire
from harness import (BridgeTestCase, FakeCore, INSERT_TABLE, LOG_TABLE, TABLEGATE, free_port,
                     is_listening, wait_until)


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
