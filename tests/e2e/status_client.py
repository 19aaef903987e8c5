"""Reading the bridge's status port: a scrape with urllib and a parser of
the Prometheus text exposition format (version 0.0.4) that checks every
line as it goes."""

import re
import urllib.error
import urllib.request

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
SAMPLE = re.compile(r"^(%s)(\{(.*)\})? (-?[0-9.eE+-]+|NaN|[+-]Inf)$" % NAME)
LABEL = re.compile(r'(%s)="((?:[^"\\]|\\.)*)"' % r"[a-zA-Z_][a-zA-Z0-9_]*")
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}


class FormatError(AssertionError):
    pass


def get(port, path, timeout=5.0, source=None):
    """(status, content type, body text) of GET `path`."""
    url = "http://127.0.0.1:%d%s" % (port, path)
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode("utf-8")


def parse(text):
    """{(name, frozenset of label pairs): value}; raises FormatError naming
    the line that breaks the format: a sample without its # HELP and # TYPE
    lines first, a family announced twice, a counter without _total, a name
    without the tablegate_ prefix, a duplicate sample or a bad value."""
    if not text.endswith("\n"):
        raise FormatError("the exposition does not end with a newline")
    samples = {}
    helped, typed = {}, {}
    current = None
    for n, line in enumerate(text.split("\n")[:-1], 1):
        where = "line %d %r" % (n, line)
        if line.startswith("# HELP "):
            parts = line.split(" ", 3)
            if len(parts) < 4 or not re.fullmatch(NAME, parts[2]) or not parts[3]:
                raise FormatError("bad HELP " + where)
            if parts[2] in helped:
                raise FormatError("second HELP for the family, " + where)
            helped[parts[2]] = parts[3]
            current = parts[2]
            continue
        if line.startswith("# TYPE "):
            parts = line.split(" ")
            if len(parts) != 4 or parts[3] not in TYPES or parts[2] != current:
                raise FormatError("TYPE without its HELP just before, " + where)
            if parts[2] in typed:
                raise FormatError("second TYPE for the family, " + where)
            typed[parts[2]] = parts[3]
            continue
        if line.startswith("#") or not line:
            raise FormatError("unexpected " + where)
        m = SAMPLE.match(line)
        if not m:
            raise FormatError("not a sample, " + where)
        name, labels, value = m.group(1), m.group(3), m.group(4)
        if name != current or name not in typed:
            raise FormatError("sample outside its family's HELP/TYPE block, " + where)
        if not name.startswith("tablegate_"):
            raise FormatError("name without the tablegate_ prefix, " + where)
        if (typed[name] == "counter") != name.endswith("_total"):
            raise FormatError("counter names end in _total and only they, " + where)
        pairs = []
        if labels:
            rest = labels
            while rest:
                lm = LABEL.match(rest)
                if not lm:
                    raise FormatError("bad labels, " + where)
                pairs.append((lm.group(1), lm.group(2)))
                rest = rest[lm.end():]
                if rest.startswith(","):
                    rest = rest[1:]
                elif rest:
                    raise FormatError("bad labels, " + where)
        key = (name, frozenset(pairs))
        if key in samples:
            raise FormatError("duplicate sample, " + where)
        try:
            samples[key] = float(value)
        except ValueError:
            raise FormatError("bad value, " + where)
    return samples


def scrape(port, timeout=5.0):
    """The parsed /metrics of the bridge on `port` (checked as parse does,
    and for its status and content type)."""
    status, ctype, body = get(port, "/metrics", timeout)
    if status != 200:
        raise FormatError("/metrics answered %d: %s" % (status, body))
    if not ctype or not ctype.startswith("text/plain") or "version=0.0.4" not in ctype:
        raise FormatError("content type %r" % ctype)
    return parse(body)


def value(samples, name, **labels):
    """The sample `name` with exactly `labels`; KeyError when absent."""
    return samples[(name, frozenset((k, str(v)) for k, v in labels.items()))]
