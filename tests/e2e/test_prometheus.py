"""A real scraper: Debian's Prometheus server, run as a plain process with a
scratch data directory and a scrape interval of 1 s, scrapes a bridge that
is feeding; its own query API must show the tablegate_ series, the rows fed
as the fake core counted them, and the rate at which they went. The
alerting rules of contrib/ are checked with promtool, pass their own
`promtool test rules` cases, and are loaded by that server, where the rule
for rows waiting while none are sent goes pending on a bridge whose core
takes its rows and answers none."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import wire
from harness import BridgeTestCase, free_port, is_listening, scaled, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
CONTRIB = os.path.join(HERE, "..", "..", "contrib", "prometheus")
RULES = os.path.join(CONTRIB, "tablegate-alerts.yml")
RULE_TESTS = os.path.join(CONTRIB, "tablegate-alerts.test.yml")
SCRAPE = os.path.join(CONTRIB, "tablegate-scrape.yml")
PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")

# The feed: rows inserted in steps, for a steady rate the core can count.
ROWS_PER_STEP = 20
STEP_SECONDS = 0.1
FEED_SECONDS = 14.0
RATE_WINDOW = 8


ALERTS = {"TablegateDown", "TablegateFeederDisconnected", "TablegateQueueGrowing",
          "TablegateLogWriteFailures", "TablegateAcknowledgementsWithheld",
          "TablegateLogRowsRefused", "TablegateRowsWaitingNoneSent"}


@unittest.skipIf(PROMTOOL is None,
                 "promtool not installed (scripts/setup-deps installs prometheus): rule cases skipped")
class RuleCases(unittest.TestCase):
    def test_promtool_rule_cases_pass(self):
        # The cases name the rules file relative to themselves.
        out = subprocess.run([PROMTOOL, "test", "rules", os.path.basename(RULE_TESTS)],
                             cwd=CONTRIB, capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("SUCCESS", out.stdout + out.stderr)


@unittest.skipIf(PROMETHEUS is None or PROMTOOL is None,
                 "prometheus not installed (scripts/setup-deps installs it): scraper test skipped")
class RealScraper(BridgeTestCase):
    def query(self, port, expr):
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expr}))
        with urllib.request.urlopen(url, timeout=5) as r:
            answer = json.load(r)
        self.assertEqual(answer["status"], "success", answer)
        return answer["data"]["result"]

    def scalar(self, port, expr):
        result = self.query(port, expr)
        self.assertEqual(len(result), 1, "%s: %r" % (expr, result))
        return float(result[0]["value"][1])

    def start_prometheus(self, target_port):
        work = tempfile.mkdtemp(prefix="tablegate-prom-")
        self.addCleanup(shutil.rmtree, work, True)
        conf = os.path.join(work, "prometheus.yml")
        with open(conf, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "rule_files:\n  - %s\n"
                    "scrape_configs:\n  - job_name: tablegate\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % (os.path.abspath(RULES), target_port))
        port = free_port()
        log = open(os.path.join(work, "prometheus.log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen([PROMETHEUS, "--config.file=" + conf,
                                 "--storage.tsdb.path=" + os.path.join(work, "data"),
                                 "--web.listen-address=127.0.0.1:%d" % port],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def stop():
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.addCleanup(stop)

        def ready():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % port, timeout=1) as r:
                    return r.status == 200
            except OSError:
                return False
        if not wait_until(ready, 30, 0.2):
            self.fail("prometheus did not get ready:\n" + open(log.name).read())
        return port

    def rules(self, prom):
        with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/rules" % prom, timeout=5) as r:
            groups = json.load(r)["data"]["groups"]
        return {rule["name"]: rule for g in groups for rule in g["rules"]}

    def test_prometheus_scrapes_the_feed(self):
        for args in (["check", "rules", RULES], ["check", "config", SCRAPE]):
            out = subprocess.run([PROMTOOL] + args, capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

        status_port = free_port()
        b, feeder, _ = self.started(tg={"status-port": status_port, "save-mt": "false"})
        self.assertTrue(wait_until(lambda: is_listening(status_port), 5), b.output())
        prom = self.start_prometheus(status_port)

        arrivals = []  # monotonic times of the rows the core received
        stop = threading.Event()

        def read_core():
            while not stop.is_set():
                m = feeder.recv(0.2)
                if m is not None and m.kind == wire.SMS:
                    arrivals.append(time.monotonic())
        reader = threading.Thread(target=read_core, daemon=True)
        reader.start()
        self.addCleanup(stop.set)

        inserted = 0
        t_end = time.monotonic() + scaled(FEED_SECONDS)
        c = b.db()
        try:
            while time.monotonic() < t_end:
                c.executemany("INSERT INTO sms_insert (receiver, msgdata) VALUES (?, ?)",
                              [("+49%d" % (inserted + i), "feed") for i in range(ROWS_PER_STEP)])
                c.commit()
                inserted += ROWS_PER_STEP
                time.sleep(STEP_SECONDS)
            # The rate Prometheus computed against what the core saw in the
            # same window, while the feed still runs.
            now = time.monotonic()
            rate = self.scalar(prom, "rate(tablegate_feeder_rows_sent_total[%ds])" % RATE_WINDOW)
            seen = sum(1 for t in arrivals if now - RATE_WINDOW <= t <= now) / RATE_WINDOW
        finally:
            c.close()
        self.assertGreater(seen, 50, "the feed was too slow to compare rates\n" + b.output())
        self.assertLess(abs(rate - seen) / seen, 0.25, "Prometheus rate %.1f/s, core saw %.1f/s"
                        % (rate, seen))

        self.assertTrue(wait_until(lambda: len(arrivals) >= inserted, 20),
                        "the core got %d of %d rows" % (len(arrivals), inserted))
        self.assertEqual(len(arrivals), inserted)
        # Once the last rows are scraped, the series holds the core's count.
        got = wait_until(lambda: self.scalar(prom, "tablegate_feeder_rows_sent_total") == inserted,
                         10, 0.5)
        self.assertTrue(got, "tablegate_feeder_rows_sent_total is %s, the core saw %d"
                        % (self.scalar(prom, "tablegate_feeder_rows_sent_total"), inserted))

        names = {r["metric"]["__name__"] for r in self.query(prom, '{__name__=~"tablegate_.+"}')}
        for name in ("tablegate_core_connected", "tablegate_insert_table_rows",
                     "tablegate_relay_messages_total", "tablegate_log_rows_written_total",
                     "tablegate_build_info", "tablegate_process_resident_memory_bytes"):
            self.assertIn(name, names)
        # Every series the bridge exports is in the README's table of metrics.
        with open(os.path.join(HERE, "..", "..", "README.md")) as f:
            table = "".join(line for line in f if line.startswith("| `tablegate_"))
        undocumented = sorted(n for n in names if "`%s" % n not in table)
        self.assertEqual(undocumented, [], "metrics missing from README.md's table")
        self.assertEqual(self.scalar(prom, 'up{job="tablegate"}'), 1)
        self.assertEqual(self.scalar(prom, "tablegate_core_connected"), 1)

        # The contrib rules are loaded and evaluate; none fires on a healthy
        # bridge (the queue rule may be pending: the table held rows while
        # the feed ran), and the feeder's link is not in doubt.
        rules = self.rules(prom)
        self.assertEqual(set(rules), ALERTS)
        for name, rule in rules.items():
            self.assertEqual(rule.get("health"), "ok", (name, rule))
            self.assertNotEqual(rule.get("state"), "firing", (name, rule))
        for name in ("TablegateFeederDisconnected", "TablegateDown",
                     "TablegateRowsWaitingNoneSent"):
            self.assertEqual(rules[name]["state"], "inactive", (name, rules[name]))

    def test_rows_waiting_while_none_are_sent_is_pending(self):
        # The core takes the first window of rows and answers none: the feeder
        # stays connected, the store answers, the table holds every row and
        # nothing more is sent. The window goes out before Prometheus starts,
        # so that every sample it takes of the sent counter is the same.
        status_port = free_port()
        window, waiting = 5, 20
        b = self.bridge(tg={"status-port": status_port, "ack-window": window,
                            "limit-per-cycle": window, "save-mt": "false"})
        b.create_tables()
        for i in range(waiting):
            b.insert(receiver="+49%d" % i, msgdata="idle")
        feeder = b.start_and_connect(self.core)
        self.assertIsNotNone(feeder.recv(5), "no identify message\n" + b.output())
        sent = 0
        while sent < window:
            m = feeder.recv(5)
            self.assertIsNotNone(m, "the core got %d of %d rows\n%s" % (sent, window, b.output()))
            sent += m.kind == wire.SMS
        t_end = time.monotonic() + 1.0
        while time.monotonic() < t_end:
            m = feeder.recv(0.2)
            self.assertFalse(m is not None and m.kind == wire.SMS, "the feeder sent beyond its window")
        self.assertTrue(wait_until(lambda: is_listening(status_port), 5), b.output())

        prom = self.start_prometheus(status_port)
        rule = "TablegateRowsWaitingNoneSent"
        pending = wait_until(lambda: self.rules(prom)[rule]["state"] == "pending", scaled(20), 0.5)
        self.assertTrue(pending, "%s: %r\n%s" % (rule, self.rules(prom)[rule], b.output()))
        self.assertEqual(self.scalar(prom, "tablegate_insert_table_rows"), waiting)
        self.assertEqual(self.scalar(prom, "tablegate_feeder_rows_sent_total"), window)
        self.assertEqual(self.scalar(prom, "tablegate_core_connected"), 1)
        self.assertEqual(self.scalar(prom, "tablegate_store_up"), 1)
        # The core's side of the link stays quiet: no other rule is drawn in.
        for name, r in self.rules(prom).items():
            if name != rule:
                self.assertEqual(r["state"], "inactive", (name, r))


if __name__ == "__main__":
    unittest.main()
