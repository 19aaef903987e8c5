"""The gateway message body and its length frame, written independently of
the C++ code so that the end-to-end tests check the bridge against the
format itself rather than against our own encoder.

A body is the kind code followed by the kind's fields in declaration order:
integers as 4 bytes big-endian two's complement (low 32 bits), octet strings
as such a length (-1 for "not set") followed by the bytes, UUIDs as a
36-byte string holding the lower-case text form. On a connection each body
travels after a 4-byte big-endian length.
"""

import socket
import struct
import time
import uuid as uuidlib

HEARTBEAT, ADMIN, SMS, ACK, WDP_DATAGRAM = range(5)
KIND_NAMES = {HEARTBEAT: "heartbeat", ADMIN: "admin", SMS: "sms", ACK: "ack",
              WDP_DATAGRAM: "wdp_datagram"}

INT, STR, UUID = "int", "str", "uuid"

# Fields of each kind, in wire order. The sms kind's opaque split_parts
# pointer (between msg_left and priority) never travels and is left out.
FIELDS = {
    HEARTBEAT: [("load", INT)],
    ADMIN: [("command", INT), ("boxc_id", STR)],
    SMS: [
        ("sender", STR), ("receiver", STR), ("udhdata", STR), ("msgdata", STR),
        ("time", INT), ("smsc_id", STR), ("smsc_number", STR), ("foreign_id", STR),
        ("service", STR), ("account", STR), ("id", UUID), ("sms_type", INT),
        ("mclass", INT), ("mwi", INT), ("coding", INT), ("compress", INT),
        ("validity", INT), ("deferred", INT), ("dlr_mask", INT), ("dlr_url", STR),
        ("pid", INT), ("alt_dcs", INT), ("rpi", INT), ("charset", STR),
        ("boxc_id", STR), ("binfo", STR), ("msg_left", INT), ("priority", INT),
        ("resend_try", INT), ("resend_time", INT), ("meta_data", STR),
    ],
    ACK: [("nack", INT), ("time", INT), ("id", UUID)],
    WDP_DATAGRAM: [
        ("source_address", STR), ("source_port", INT), ("destination_address", STR),
        ("destination_port", INT), ("user_data", STR),
    ],
}

ADMIN_SHUTDOWN = 0
ADMIN_IDENTIFY = 3
ADMIN_RESTART = 4
DLR_SMS_TYPE = 3


class WireError(Exception):
    """A body that is not a valid message."""


class Msg:
    """One gateway message: a kind and the fields of that kind.

    Integers default to -1, strings to None (bytes otherwise), UUIDs to a
    fresh uuid.UUID. Fields are plain attributes.
    """

    def __init__(self, kind, **fields):
        if kind not in FIELDS:
            raise ValueError("unknown kind %r" % (kind,))
        self.kind = kind
        for name, cls in FIELDS[kind]:
            if cls == INT:
                setattr(self, name, -1)
            elif cls == STR:
                setattr(self, name, None)
            else:
                setattr(self, name, uuidlib.uuid4())
        for name, value in fields.items():
            if name not in self.field_names():
                raise AttributeError("%s has no field %s" % (KIND_NAMES[kind], name))
            if isinstance(value, str):
                value = value.encode("utf-8")
            setattr(self, name, value)

    def field_names(self):
        return [name for name, _ in FIELDS[self.kind]]

    def fields(self):
        return {name: getattr(self, name) for name in self.field_names()}

    def __eq__(self, other):
        return isinstance(other, Msg) and self.kind == other.kind and self.fields() == other.fields()

    def __repr__(self):
        shown = []
        for name, cls in FIELDS[self.kind]:
            v = getattr(self, name)
            if (cls == INT and v == -1) or (cls == STR and v is None):
                continue
            shown.append("%s=%r" % (name, v))
        return "Msg(%s %s)" % (KIND_NAMES[self.kind], " ".join(shown))


def _int(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def pack(msg):
    """The body of `msg` as bytes."""
    out = [_int(msg.kind)]
    for name, cls in FIELDS[msg.kind]:
        v = getattr(msg, name)
        if cls == INT:
            out.append(_int(v))
        elif cls == STR:
            if v is None:
                out.append(_int(-1))
            else:
                if isinstance(v, str):
                    v = v.encode("utf-8")
                out.append(_int(len(v)))
                out.append(bytes(v))
        else:
            text = str(v).encode("ascii")
            assert len(text) == 36
            out.append(_int(36))
            out.append(text)
    return b"".join(out)


def unpack(body):
    """A Msg from `body`; raises WireError when it is not a valid message.

    Bytes after the kind's last field are ignored; a string whose length
    runs past the end is cut there (a field after it is then too short).
    """
    pos = 0

    def read_int():
        nonlocal pos
        if len(body) - pos < 4:
            raise WireError("packet too short")
        (v,) = struct.unpack_from(">i", body, pos)
        pos += 4
        return v

    def read_str():
        nonlocal pos
        n = read_int()
        if n == -1:
            return None
        if n < -1:
            raise WireError("negative string length %d" % n)
        data = bytes(body[pos:pos + n])
        pos += len(data)
        return data

    kind = read_int()
    if kind not in FIELDS:
        raise WireError("unknown message type %d" % kind)
    msg = Msg(kind)
    for name, cls in FIELDS[kind]:
        if cls == INT:
            setattr(msg, name, read_int())
        elif cls == STR:
            setattr(msg, name, read_str())
        else:
            text = read_str()
            if text is None or len(text) != 36:
                raise WireError("bad uuid field %r" % (text,))
            try:
                value = uuidlib.UUID(text.decode("ascii"))
            except ValueError as e:
                raise WireError("bad uuid %r" % (text,)) from e
            if str(value).encode("ascii") != text.lower():
                raise WireError("bad uuid %r" % (text,))
            setattr(msg, name, value)
    return msg


def frame(body):
    """`body` behind its 4-byte big-endian length."""
    return struct.pack(">I", len(body)) + body


class Peer:
    """One TCP connection that carries framed bodies, read with time-outs.

    Reads buffer partial frames; `closed` becomes true once the other side
    has closed (or reset) the connection and the buffer holds no whole frame.
    """

    def __init__(self, sock, name="peer"):
        self.sock = sock
        self.name = name
        self.buf = bytearray()
        self.off = 0  # start of the unread part of buf
        self.eof = False
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    # -- writing --
    def send_body(self, body):
        self.sock.sendall(frame(body))

    def send(self, msg):
        self.send_body(pack(msg))

    def send_raw(self, data):
        self.sock.sendall(data)

    # -- reading --
    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(262144)
        except socket.timeout:
            return False
        except (ConnectionResetError, OSError):
            data = b""
        if not data:
            self.eof = True
            return False
        if self.off > 65536 and self.off * 2 > len(self.buf):
            del self.buf[:self.off]
            self.off = 0
        self.buf += data
        return True

    def _take_frame(self):
        avail = len(self.buf) - self.off
        if avail < 4:
            return None
        (n,) = struct.unpack_from(">I", self.buf, self.off)
        if avail < 4 + n:
            return None
        body = bytes(self.buf[self.off + 4:self.off + 4 + n])
        self.off += 4 + n
        return body

    def recv_body(self, timeout=5.0):
        """Next body, or None when none came within `timeout` seconds or the
        connection ended."""
        deadline = time.monotonic() + timeout
        while True:
            body = self._take_frame()
            if body is not None:
                return body
            if self.eof or not self._fill(deadline):
                return None

    def recv(self, timeout=5.0):
        """Next message (WireError for a bad body), or None as recv_body."""
        body = self.recv_body(timeout)
        return None if body is None else unpack(body)

    def recv_where(self, pred, timeout=5.0):
        """First message satisfying `pred` within `timeout`, skipping others;
        returns (msg, skipped) with msg None when none came."""
        deadline = time.monotonic() + timeout
        skipped = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None, skipped
            m = self.recv(left)
            if m is None:
                return None, skipped
            if pred(m):
                return m, skipped
            skipped.append(m)

    def recv_all(self, quiet=1.0):
        """Every message that arrives until `quiet` seconds pass without one."""
        out = []
        while True:
            m = self.recv(quiet)
            if m is None:
                return out
            out.append(m)

    def wait_closed(self, timeout=5.0):
        """True when the other side closed within `timeout`; messages that
        arrive meanwhile are collected in self.drained."""
        deadline = time.monotonic() + timeout
        self.drained = []
        while not self.eof:
            body = self._take_frame()
            if body is not None:
                self.drained.append(body)
                continue
            if not self._fill(deadline) and not self.eof:
                return False
        while True:
            body = self._take_frame()
            if body is None:
                break
            self.drained.append(body)
        return True

    @property
    def closed(self):
        return self.eof

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def connect(port, host="127.0.0.1", timeout=5.0, name="client"):
    sock = socket.create_connection((host, port), timeout=timeout)
    return Peer(sock, name)


# ---- Self-check of the codec against the format's fixed examples -----------

def _self_check():
    assert pack(Msg(HEARTBEAT, load=5)) == bytes.fromhex("00000000 00000005")
    assert pack(Msg(ADMIN, command=3, boxc_id=b"ab")) == bytes.fromhex("00000001 00000003 00000002 6162")
    assert pack(Msg(ADMIN, command=0)) == bytes.fromhex("00000001 00000000 FFFFFFFF")
    assert len(pack(Msg(ACK, nack=0, time=1))) == 52
    m = Msg(SMS, sender=b"a", msgdata=b"", time=4294967296, validity=-1)
    back = unpack(pack(m))
    assert back.time == 0 and back.validity == -1 and back.msgdata == b"" and back.receiver is None
    assert back.id == m.id


_self_check()
