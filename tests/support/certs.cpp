/*
 * Runs the openssl command line to write keys and certificates, with the files in the given
 * directory as the only state the calls share. The CA has to be made first, because both signing
 * functions read its .pem and .key from that directory. Signing takes two steps: a key with a
 * request, then a certificate made from that request.
 */
#include "tests/support/certs.h"

#include <cstdlib>
#include <fstream>

#include "tests/support/testutil.h"

namespace {

// openssl's output is discarded, so a failed command shows only as false.
bool sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

} // namespace

bool make_test_ca(const std::string &dir, const std::string &ca)
{
    const std::string at = dir + "/" + ca;
    return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
              " -subj /CN=" +
              ca + " -keyout " + at + ".key -out " + at + ".pem");
}

bool make_test_leaf(const std::string &dir, const std::string &name, const std::string &ca,
                    const std::string &san)
{
    const std::string at = dir + "/" + name, by = dir + "/" + ca;
    // The temporary stream is closed at the end of the statement, so openssl finds the complete
    // file.
    std::ofstream(at + ".ext") << "subjectAltName=" << san << "\n";
    bool made =
        sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
           " -keyout " + at + ".key -out " + at + ".csr") &&
        sh("openssl x509 -req -days 2 -in " + at + ".csr -CA " + by + ".pem -CAkey " + by +
           ".key -CAcreateserial -extfile " + at + ".ext -out " + at + ".pem");
    std::ofstream(at + ".both") << read_file(at + ".pem") << read_file(at + ".key");
    return made;
}

bool make_test_expired(const std::string &dir, const std::string &name, const std::string &ca)
{
    const std::string at = dir + "/" + name, by = dir + "/" + ca;
    // openssl ca accepts explicit start and end dates, while -days counts from now; in exchange it
    // needs this configuration, a database and a serial file.
    std::ofstream(at + ".cnf") << "[ca]\ndefault_ca=c\n[c]\ndatabase=" << at
                               << ".index\nnew_certs_dir=" << dir << "\nserial=" << at
                               << ".serial\ndefault_md=sha256\npolicy=p\nx509_extensions=e\n"
                                  "[p]\ncommonName=supplied\n[e]\nsubjectAltName=DNS:localhost\n";
    // Opening the stream creates the empty database that openssl ca expects to exist.
    std::ofstream(at + ".index");
    std::ofstream(at + ".serial") << "01\n";
    return sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" +
              name + " -keyout " + at + ".key -out " + at + ".csr") &&
           sh("openssl ca -batch -config " + at + ".cnf -cert " + by + ".pem -keyfile " + by +
              ".key -in " + at + ".csr -out " + at + ".pem" +
              " -startdate 20200101000000Z -enddate 20200102000000Z");
}
