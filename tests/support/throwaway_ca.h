// A throw-away certificate authority for the unit tests of TLS settings
// and links: CA certificates, leaf certificates signed by them for the
// host names given, and files holding a certificate with its key, all
// made with the openssl command (tests/support/certs.h) in a scratch
// directory of one test suite.
// Death tests run the program again in a child (test_main.cpp): the child
// takes the directory its parent made, named in an environment variable,
// instead of making certificates of its own.
// Threads: the thread that sets the suite up.
#ifndef TESTS_SUPPORT_THROWAWAY_CA_H
#define TESTS_SUPPORT_THROWAWAY_CA_H

#include <string>

class ThrowawayCa {
public:
    // A fresh scratch directory for the files, named in the environment
    // variable `env` for the death tests' children; in such a child, the
    // parent's directory. False when none can be made.
    bool open(const std::string &tag, const char *env);
    // True when open made the directory: the certificates are to be made.
    bool fresh() const { return fresh_; }
    // Removes the directory with everything in it (not in a child).
    void remove();

    const std::string &dir() const { return dir_; }
    // The path of the file `name` in the directory.
    std::string path(const std::string &name) const;

    // A CA `ca` (ca.pem, ca.key) with a self-signed certificate.
    bool make_ca(const std::string &ca);
    // A certificate `name`.pem with its key `name`.key for the names in
    // `san` ("DNS:localhost,IP:127.0.0.1"), signed by the CA `ca`, and
    // `name`.both holding the certificate and the key together.
    bool make_leaf(const std::string &name, const std::string &ca, const std::string &san);
    // Writes `text` into the file `name`.
    void write(const std::string &name, const std::string &text) const;

private:
    std::string dir_;
    bool fresh_ = false;
};

#endif
