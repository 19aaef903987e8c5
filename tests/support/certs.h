// Throw-away certificates for the TLS unit tests, made by the openssl
// command in a scratch directory (EC P-256 keys, valid for two days).
#ifndef TESTS_SUPPORT_CERTS_H
#define TESTS_SUPPORT_CERTS_H

#include <string>

// A CA named `ca` in `dir`: `ca`.pem (self-signed) and `ca`.key.
bool make_test_ca(const std::string &dir, const std::string &ca);

// `name`.pem with key `name`.key in `dir` for the subject alternative
// names `san` (e.g. "DNS:localhost,IP:127.0.0.1"), signed by the CA `ca`
// of the same directory, and `name`.both holding the certificate and its
// key in one file, as a client presents them.
bool make_test_leaf(const std::string &dir, const std::string &name, const std::string &ca,
                    const std::string &san);

// `name`.pem with key `name`.key in `dir` for localhost, signed by the CA
// `ca`, whose validity ended in 2020.
bool make_test_expired(const std::string &dir, const std::string &name, const std::string &ca);

#endif
