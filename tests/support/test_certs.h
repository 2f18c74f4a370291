// Certificates for the TLS tests, made once per test program by
// make-test-certs.sh with the openssl command. Every file is PEM.
#pragma once

#include <string>

struct TestCerts {
    std::string dir;
    // The CA the tests trust, and a second one they do not.
    std::string ca() const { return dir + "/ca.pem"; }
    std::string other_ca() const { return dir + "/other-ca.pem"; }
    // NAME.pem and NAME.key of a certificate: "gateway" (localhost and
    // 127.0.0.1, signed by ca), "wrong-host" (elsewhere.example), "expired"
    // (localhost, no longer valid), "other-gateway" (localhost, signed by
    // other-ca), "soon" (localhost, ends 5 days after it was made), and the
    // client certificates "filer" (CN filer-a, DNS filer-a.example), "rogue"
    // (CN rogue), "stranger" (CN filer-a, but signed by other-ca) and "deep"
    // (CN deep-filer, signed by the CA "intermediate" below ca; deep.pem
    // holds the chain, the client's certificate first).
    std::string cert(const std::string &name) const { return dir + "/" + name + ".pem"; }
    std::string key(const std::string &name) const { return dir + "/" + name + ".key"; }
};

// The certificates under the build tree's scratch folder, made on the first
// call of the test program (a few hundred milliseconds). Throws
// std::runtime_error when openssl fails.
const TestCerts &test_certs();
