// Certificates that a TLS test makes while it runs, with OpenSSL: a client
// certificate of the test CA that ends a few seconds from now, and a
// certificate file padded with junk certificates named like the test CA (what
// a peer sends to make the gateway's check of its chain expensive).
#pragma once

#include <ctime>
#include <string>

namespace nym::gw::test {

struct MadeCert {
    std::string cert_file;
    std::string key_file;
    std::time_t not_after = 0;
};

// A client certificate signed by test_certs().ca(), subject CN cn and DNS
// name dns, valid from a minute ago until seconds from now; written as
// dir/name.pem and dir/name.key. Throws std::runtime_error when OpenSSL fails.
MadeCert make_client_cert(const std::string &dir, const std::string &name, const std::string &cn,
                          const std::string &dns, long seconds);

// The end of the first certificate's validity in the PEM file, and the
// same as the gateway writes it ("2026-12-15T20:30:00Z").
std::time_t not_after_of(const std::string &cert_file);
std::string utc_text(std::time_t when);

// Writes to path the certificates of cert_file followed by count self-signed
// junk certificates whose subject and issuer are the test CA's name. Gives
// their size in DER, as they travel in the TLS handshake.
std::size_t write_padded_chain(const std::string &cert_file, const std::string &path, int count);

}  // namespace nym::gw::test
