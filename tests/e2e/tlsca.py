"""A throw-away certificate authority for the TLS tests, made with the
`openssl` command in a temporary directory.

`certs()` returns one Certs record per test process: the first call makes
every file (EC P-256 keys, a few tens of milliseconds each), later calls
return the same record, and the directory is removed when the process ends.
It is safe to call from several threads.

What the record holds (every field a path to a PEM file):
  ca_cert, ca_key              the authority the tests trust
  server_cert, server_key      signed by it, for IP 127.0.0.1 and DNS localhost
  client_cert, client_key      signed by it, for client authentication
  client_certkey               client_cert followed by client_key in one file
  expired_cert, expired_key    a server certificate for 127.0.0.1/localhost
                               whose validity ended in 2021
  wronghost_cert, wronghost_key  a valid server certificate for another name
                               (DNS other.invalid) only
  stray_key                    a key that matches none of the certificates
  other_ca_cert, other_ca_key  a second authority, trusted by nobody
  other_server_cert, other_server_key
                               a server certificate for 127.0.0.1/localhost
                               signed by the second one
  other_client_cert, other_client_key, other_client_certkey
                               a client certificate signed by the second one
"""

import atexit
import collections
import os
import shutil
import subprocess
import tempfile
import threading

OPENSSL = os.environ.get("OPENSSL", "openssl")

Certs = collections.namedtuple("Certs", [
    "dir",
    "ca_cert", "ca_key",
    "server_cert", "server_key",
    "client_cert", "client_key", "client_certkey",
    "expired_cert", "expired_key",
    "wronghost_cert", "wronghost_key",
    "stray_key",
    "other_ca_cert", "other_ca_key",
    "other_server_cert", "other_server_key",
    "other_client_cert", "other_client_key", "other_client_certkey",
])

# Extension sections, one per kind of certificate.
_EXTENSIONS = """\
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
subjectAltName = IP:127.0.0.1, DNS:localhost

[wronghost_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
subjectAltName = DNS:other.invalid

[client_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""

# `openssl ca` is the one signing command of OpenSSL 3.0 that takes explicit
# start and end dates, which the expired certificate needs; the others use it
# too so that every leaf is made the same way.
_CA_CONFIG = """\
[ca]
default_ca = signer

[signer]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none

[anything]
commonName = supplied
"""

_lock = threading.Lock()
_made = None


def _run(*args, cwd):
    proc = subprocess.run([OPENSSL, *args], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed (%d):\n%s" %
                           (" ".join(args), proc.returncode, proc.stdout))


def _key(path, cwd):
    _run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-out", path, cwd=cwd)


def _make_ca(d, name, cn):
    """A self-signed authority `name`.pem/`name`.key with its own signing
    directory `name`.db."""
    key = os.path.join(d, name + ".key")
    cert = os.path.join(d, name + ".pem")
    _key(key, d)
    _run("req", "-x509", "-new", "-key", key, "-out", cert, "-subj", "/CN=" + cn,
         "-days", "30", "-sha256", "-config", os.path.join(d, "ext.cnf"),
         "-extensions", "ca_ext", cwd=d)
    db = os.path.join(d, name + ".db")
    os.mkdir(db)
    open(os.path.join(db, "index.txt"), "w").close()
    with open(os.path.join(db, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(db, "ca.cnf"), "w") as f:
        f.write(_CA_CONFIG.format(dir=db))
    return cert, key, db


def _make_leaf(d, ca, name, cn, ext, start=None, end=None):
    """A key and a certificate `name` signed by `ca` (cert, key, db) with the
    extension section `ext`; `start`/`end` as YYYYMMDDHHMMSSZ, else valid
    from now for 30 days."""
    ca_cert, ca_key, db = ca
    key = os.path.join(d, name + ".key")
    csr = os.path.join(d, name + ".csr")
    cert = os.path.join(d, name + ".pem")
    _key(key, d)
    _run("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + cn, cwd=d)
    dates = ["-startdate", start, "-enddate", end] if start else ["-days", "30"]
    _run("ca", "-batch", "-notext", "-config", os.path.join(db, "ca.cnf"),
         "-cert", ca_cert, "-keyfile", ca_key, "-in", csr, "-out", cert,
         "-extfile", os.path.join(d, "ext.cnf"), "-extensions", ext, *dates, cwd=d)
    os.unlink(csr)
    return cert, key


def _combine(d, name, cert, key):
    path = os.path.join(d, name)
    with open(path, "w") as out:
        for part in (cert, key):
            with open(part) as f:
                out.write(f.read())
    return path


def make(directory):
    """Makes every file of a Certs record in `directory` (which must exist)
    and returns the record."""
    d = directory
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        # `req` reads a distinguished-name section from its configuration.
        f.write("[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n\n" + _EXTENSIONS)
    ca = _make_ca(d, "ca", "tablegate test CA")
    other = _make_ca(d, "other-ca", "tablegate other CA")
    server = _make_leaf(d, ca, "server", "127.0.0.1", "server_ext")
    client = _make_leaf(d, ca, "client", "test client", "client_ext")
    expired = _make_leaf(d, ca, "expired", "127.0.0.1", "server_ext",
                         start="20200101000000Z", end="20210101000000Z")
    wronghost = _make_leaf(d, ca, "wronghost", "other.invalid", "wronghost_ext")
    other_client = _make_leaf(d, other, "other-client", "other client", "client_ext")
    other_server = _make_leaf(d, other, "other-server", "127.0.0.1", "server_ext")
    stray_key = os.path.join(d, "stray.key")
    _key(stray_key, d)
    return Certs(
        dir=d,
        ca_cert=ca[0], ca_key=ca[1],
        server_cert=server[0], server_key=server[1],
        client_cert=client[0], client_key=client[1],
        client_certkey=_combine(d, "client-certkey.pem", *client),
        expired_cert=expired[0], expired_key=expired[1],
        wronghost_cert=wronghost[0], wronghost_key=wronghost[1],
        stray_key=stray_key,
        other_ca_cert=other[0], other_ca_key=other[1],
        other_server_cert=other_server[0], other_server_key=other_server[1],
        other_client_cert=other_client[0], other_client_key=other_client[1],
        other_client_certkey=_combine(d, "other-client-certkey.pem", *other_client),
    )


def certs():
    """The Certs record of this process, made on the first call."""
    global _made
    with _lock:
        if _made is None:
            d = tempfile.mkdtemp(prefix="tablegate-tls-")
            atexit.register(shutil.rmtree, d, True)
            try:
                _made = make(d)
            except BaseException:
                shutil.rmtree(d, True)
                raise
        return _made
