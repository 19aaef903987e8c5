#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/.

msg_unpack/ holds message bodies: the fixed examples of the wire format, one
of each kind, and a few invalid bodies next to the valid ones. framed_reader/
holds framed streams in that target's input layout: a count byte n, n chunk
sizes (each meaning size + 1 bytes per write), then the stream. cfg_read/
holds configuration texts: up to four files (main, a, b, d/c) separated by
"@@\n", with "$D" standing for the scratch directory. octstr_url_decode/
holds texts to decode. octstr_parse_long/ holds a base byte, a position byte
and the text to parse.

The files are committed; run this again only to change the seeds. The
files named found_* beside them are inputs that long fuzzing runs found to
reach code the seeds do not; this script neither writes nor removes them.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

HEARTBEAT, ADMIN, SMS, ACK, WDP = range(5)
NULL = None
UUID_A = b"6ba7b810-9dad-41d1-80b4-00c04fd430c8"
UUID_B = b"0b0f5a5e-3c1d-4e8a-9f6b-2d7c1e4a5b60"


def integer(value):
    return struct.pack(">i", value)


def octstr(value):
    if value is None:
        return integer(-1)
    return integer(len(value)) + value


def body(kind, *fields):
    out = integer(kind)
    for f in fields:
        out += integer(f) if isinstance(f, int) else octstr(f)
    return out


def sms(sender=b"+358401234567", receiver=b"12345", udhdata=NULL, msgdata=b"hello",
        time=1700000000, sms_type=2, coding=0, validity=-1, deferred=-1, uuid=UUID_A):
    return body(SMS,
                sender, receiver, udhdata, msgdata, time,
                b"smsc1", NULL, NULL, b"default", NULL,   # smsc_id .. account
                uuid,                                      # id
                sms_type, -1, -1, coding, -1,              # sms_type .. compress
                validity, deferred, 31,                    # validity, deferred, dlr_mask
                b"http://localhost/dlr?id=%i",             # dlr_url
                -1, -1, -1,                                # pid, alt_dcs, rpi
                b"UTF-8", b"tablegate", NULL,              # charset, boxc_id, binfo
                -1,                                        # msg_left (split_parts not packed)
                0, -1, -1,                                 # priority, resend_try, resend_time
                b"?smpp?key=value")                        # meta_data


def frame(b):
    return integer(len(b)) + b


def framed(stream, sizes=()):
    return bytes([len(sizes)]) + bytes(s - 1 for s in sizes) + stream


heartbeat5 = bytes.fromhex("00000000 00000005")
admin_identify = bytes.fromhex("00000001 00000003 00000002 6162")
admin_shutdown = bytes.fromhex("00000001 00000000 ffffffff")
ack = body(ACK, 0, 1700000000, UUID_B)
assert len(heartbeat5) == 8 and len(ack) == 52
sms_mt = sms()
sms_dlr = sms(sender=b"12345", receiver=b"+358401234567", msgdata=b"id:1 stat:DELIVRD",
              sms_type=3, uuid=UUID_B.upper())
sms_ucs2 = sms(udhdata=bytes.fromhex("050003cc0201"), msgdata="h\u00e9".encode("utf-16-be"),
               coding=2, validity=1700003600, deferred=1700000600, time=2147483647)
wdp = body(WDP, b"10.0.0.1", 9200, b"10.0.0.2", 9201, bytes(range(16)))
# An sms whose body is exactly 300 bytes: its frame starts 00 00 01 2c.
pad = 300 - len(sms(msgdata=b""))
sms_300 = sms(msgdata=b"x" * pad)
assert len(sms_300) == 300

MSG_UNPACK = {
    "heartbeat": heartbeat5,
    "admin_identify": admin_identify,
    "admin_shutdown": admin_shutdown,
    "ack": ack,
    "sms_mt": sms_mt,
    "sms_dlr_upper_uuid": sms_dlr,
    "sms_ucs2_udh": sms_ucs2,
    "wdp_datagram": wdp,
    "heartbeat_trailing": heartbeat5 + b"\x01\x02\x03",
    "admin_cut_string": bytes.fromhex("00000001 00000003 0000000a 61626364"),
    "bad_short_heartbeat": heartbeat5[:7],
    "bad_unknown_kind": bytes.fromhex("00000007"),
    "bad_ack_uuid_35": body(ACK, 0, 0, UUID_B[:35]),
}

FRAMED_READER = {
    "heartbeat_whole": framed(frame(heartbeat5)),
    "heartbeat_ack_bytewise": framed(frame(heartbeat5) + frame(ack), sizes=(1,)),
    "admin_sms_chunks_3_7": framed(frame(admin_identify) + frame(sms_mt), sizes=(3, 7)),
    "negative_prefix_skipped": framed(integer(-1) + bytes.fromhex("80000000") + frame(heartbeat5),
                                      sizes=(2,)),
    "zero_length_frame": framed(frame(b"") + frame(admin_shutdown)),
    "partial_frame_left": framed(frame(heartbeat5) + integer(16) + b"\x00\x00", sizes=(5, 1)),
    "sms_300_bytes": framed(frame(sms_300) + frame(sms_dlr), sizes=(200, 4, 99)),
    "invalid_body_frame": framed(frame(bytes.fromhex("00000007")) + frame(wdp)),
}


def cfg(*files):
    return "@@\n".join(files).encode("latin-1")


CFG_READ = {
    "empty": b"",
    "core_numbers": cfg("group = core\nadmin-port = 13000\ntextgate-port = 0x32cd\n"
                        "log-level = 010\n"),
    "fuzz_values": cfg('group = fuzz\nquoted = "a \\"b\\" c\\\\d\\e"\nplain = a \\"b\\"\n'
                       "flag = YES\noff = Off\nodd = maybe\nnum = 12abc\nneg =  -0x10 \n"
                       "none =\nwords = \tone two\vthree  \nhash = a # b\n"),
    "include_mid_group": cfg("group = fuzz\nfirst = 1\ninclude = $D/a\nafter = 3\n",
                             "second = 2\n\ngroup = fuzz-single\nx = y\n"),
    "include_dir": cfg("group = smsc\nsmsc-id = one\n\ninclude = $D/d\n\n"
                       "group = smsc\nsmsc-id = three\nport = 2775\n",
                       "", "", "group = smsc\nsmsc-id = two\nhost = example.org\n"),
    "include_chain_quoted": cfg('include = "$D/a"\ngroup = core\nadmin-port = 1\n',
                                "include = $D/b\n",
                                "include = $D/d\n# comment\ngroup = textgate\n"
                                "corehub-port = 13001\n",
                                "group = sqlite3-connection\nid = db\ndatabase = /tmp/x\n"
                                "lock-timeout = 5\n"),
    "include_empty_subdir": cfg("group = fuzz\ninclude = $D/d/sub\nk = v\n"),
    "continuations": cfg("group = fuzz\nlong = one \\\ntwo \\\n three\n"
                         "kept = ends\\\\\nnext = 1\r\ncr = x\\\r\n"),
    "comments_and_blanks": cfg("# head\ngroup = core\n  # inside\nadmin-port = 1\n"
                               "   \t\n group = core \nadmin-port = 2\n\n"
                               "group = smsc\n\ngroup = smsc\nport = 3"),
    "missing_equals": cfg("group = fuzz\na = 1\nno equals here\ngroup = fuzz\n"),
    "rejected_groups": cfg("group = fuzz\nno-key = 1\n\ngroup = tablegate\nx = 1\n"),
    "no_group_key": cfg("k = v\nother = w\n\ngroup = fuzz\n"),
    "core_forbidden_key": cfg("group = core\nadmin_port = 13000\n"),
    "empty_key_and_value": cfg("group = fuzz-single\n = v\n"),
    "include_nul_target": cfg("group = fuzz\ninclude = $D/a\x00tail\n", "a = 1\n"),
    # Designed panics and targets outside the scratch directory: skipped.
    "skipped_recursive": cfg("include = $D/a\n", "include = $D/d\n", "", "include = $D/a\n"),
    "skipped_outside": cfg("group = fuzz\ninclude = /dev/zero\n"),
}

URL_DECODE = {
    "plus_and_escape": b"a+b%41",
    "corrupt_end": b"ab%4",
    "garbage": b"%zz1",
    "lone_escape": b"%2",
    "nul_escape": b"%00x%0a%FF",
    "nul_byte_ends": b"ab\x00%41",
    "percent_sign": b"100%25+sure%",
    "utf8_lower_hex": b"caf%c3%a9%C3%A9",
    "mixed_garbage": b"%4g%g4%%41%+1",
    "binary": bytes(range(256)),
    "marks": b"-_.!~*'() ~",
}


def parse_long(base, pos, text):
    return bytes([base, pos]) + text


PARSE_LONG = {
    "dec_12ab": parse_long(10, 0, b"12ab"),
    "base0_hex": parse_long(1, 0, b"0x1f"),
    "no_digits": parse_long(10, 0, b"abc"),
    "scan_base0": parse_long(1, 5, b" -42 17\t0x10 010 +7 0X 08"),
    "overflow": parse_long(10, 0, b"9223372036854775807 9223372036854775808 "
                                  b"-9223372036854775809"),
    "base36": parse_long(36, 2, b"zz-ZZ_10"),
    "base2": parse_long(2, 0, b"0b101 -1012"),
    "nul_ends": parse_long(10, 0, b"12\x0034"),
    "hex_min": parse_long(16, 0, b"-0x8000000000000000 0x 0xg"),
    "past_end": parse_long(8, 9, b"0777"),
    "blanks": parse_long(1, 1, b"\v\f\r\n +0"),
}


def write(target, files):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


write("msg_unpack", MSG_UNPACK)
write("framed_reader", FRAMED_READER)
write("cfg_read", CFG_READ)
write("octstr_url_decode", URL_DECODE)
write("octstr_parse_long", PARSE_LONG)
