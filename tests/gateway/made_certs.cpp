/*
 * Makes X.509 certificates with OpenSSL at run time and writes them as PEM files. A certificate is
 * built in a fixed order: new_cert fills the common fields, the caller adds a subject and
 * extensions, and X509_sign comes last because the signature covers the rest. make_client_cert
 * signs with the test CA's key, while write_padded_chain signs its junk with a key of its own.
 * Failures checked on the way go through check, which throws, and the unique_ptr aliases then
 * release what was already made.
 */
#include "made_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "support/test_certs.h"

namespace nym::gw::test {
namespace {

struct FileClose {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
struct X509Free {
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using File = std::unique_ptr<std::FILE, FileClose>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("cannot make a test certificate: ") + what);
}

File open_file(const std::string &path, const char *mode) {
    File file(std::fopen(path.c_str(), mode));
    check(file != nullptr, path.c_str());
    return file;
}

// PEM_read_X509 stops after one certificate, so for a file holding a chain this gives the first
// one.
Cert read_cert(const std::string &path) {
    File file = open_file(path, "r");
    Cert cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "reading a certificate");
    return cert;
}

Key read_key(const std::string &path) {
    File file = open_file(path, "r");
    Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "reading a key");
    return key;
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "a new key");
    return key;
}

// A certificate for key from issuer_name, valid from a minute ago until
// seconds from now, with a random serial number.
Cert new_cert(EVP_PKEY *key, const X509_NAME *issuer_name, long seconds) {
    Cert cert(X509_new());
    check(cert != nullptr, "a new certificate");
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "a serial number");
    // Clears the top bit, so the serial stays below 2^63 and fits in eight bytes of DER without a
    // leading zero byte: 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())), "a serial number");
    BN_free(number);
    // Extensions need version 3. Both times are offsets in seconds from now, and the start lies 60
    // seconds back so that the certificate is already valid when first used.
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds) &&
              X509_set_pubkey(cert.get(), key) == 1 && X509_set_issuer_name(cert.get(), issuer_name) == 1,
          "the certificate's fields");
    return cert;
}

void add_extension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Extensions that depend on the issuer or the subject take them from this context; for a
    // self-signed certificate the caller passes the same one twice.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "an extension");
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

std::time_t end_of(const X509 *cert) {
    std::tm parts{};
    check(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &parts) == 1, "the end of validity");
    // timegm takes the parts as UTC, as ASN1_TIME_to_tm gives them; mktime would shift them by the
    // local time zone.
    return timegm(&parts);
}

}  // namespace

MadeCert make_client_cert(const std::string &dir, const std::string &name, const std::string &cn,
                          const std::string &dns, long seconds) {
    const auto &certs = test_certs();
    const Cert ca = read_cert(certs.ca());
    const Key ca_key = read_key(certs.dir + "/ca.key");
    const Key key = new_key();
    const Cert cert = new_cert(key.get(), X509_get_subject_name(ca.get()), seconds);
    // Points into the certificate, so the entry added below changes it directly and the name must
    // not be freed.
    X509_NAME *subject = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0) == 1,
          "the subject");
    add_extension(cert.get(), ca.get(), NID_subject_alt_name, ("DNS:" + dns).c_str());
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing");
    MadeCert made{dir + "/" + name + ".pem", dir + "/" + name + ".key", end_of(cert.get())};
    // The temporary File is closed at the end of the statement, so the PEM is flushed before the
    // function returns.
    check(PEM_write_X509(open_file(made.cert_file, "w").get(), cert.get()) == 1, "writing");
    check(PEM_write_PrivateKey(open_file(made.key_file, "w").get(), key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) == 1,
          "writing");
    return made;
}

std::time_t not_after_of(const std::string &cert_file) {
    return end_of(read_cert(cert_file).get());
}

std::string utc_text(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    // The text takes 20 characters and a terminating zero, as in 2026-12-15T20:30:00Z.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::size_t write_padded_chain(const std::string &cert_file, const std::string &path, int count) {
    const Cert ca = read_cert(test_certs().ca());
    const Cert own = read_cert(cert_file);
    const File out = open_file(path, "w");
    check(PEM_write_X509(out.get(), own.get()) == 1, "writing");
    // With a null output i2d_X509 writes nothing and just returns the DER length, which is smaller
    // than the PEM text in the file.
    std::size_t bytes = static_cast<std::size_t>(i2d_X509(own.get(), nullptr));
    // One key serves all the junk, which differs by its random serials. The junk bears the CA's
    // name but not its key, so it cannot verify the signature on a certificate the CA issued. A
    // count of 3 gives four PEM blocks, a count of 0 just the first.
    const Key junk_key = new_key();
    for (int i = 0; i < count; ++i) {
        const Cert junk = new_cert(junk_key.get(), X509_get_subject_name(ca.get()), 86400);
        check(X509_set_subject_name(junk.get(), X509_get_subject_name(ca.get())) == 1, "the subject");
        add_extension(junk.get(), junk.get(), NID_basic_constraints, "critical,CA:TRUE");
        check(X509_sign(junk.get(), junk_key.get(), EVP_sha256()) > 0, "signing");
        check(PEM_write_X509(out.get(), junk.get()) == 1, "writing");
        bytes += static_cast<std::size_t>(i2d_X509(junk.get(), nullptr));
    }
    return bytes;
}

}  // namespace nym::gw::test
