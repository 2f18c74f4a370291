// Who a peer has shown itself to be beyond its address: the first name of
// its verified client certificate, and the user (of a client) whose
// CREDENTIALS it proved. Kept as the peer sent them; each place that shows
// them escapes them for where they go.
#pragma once

#include <string>

#include "text_parse.h"

namespace nym::gw {

struct PeerIdentity {
    std::string certificate;
    std::string user;
    std::string client;

    bool empty() const { return certificate.empty() && user.empty(); }
    // For a log line, after the peer's address: " with certificate N",
    // " as user U of client C", both, or nothing.
    std::string log_suffix() const {
        std::string text;
        if (!certificate.empty()) text += " with certificate " + printable(certificate);
        if (!user.empty()) text += " as user " + printable(user) + " of client " + printable(client);
        return text;
    }
    // For the monitoring port (not yet escaped): "certificate N", "user U
    // of client C", both, or empty.
    std::string text() const {
        std::string out;
        if (!certificate.empty()) out = "certificate " + certificate;
        if (!user.empty())
            out += (out.empty() ? "" : ", ") + std::string("user ") + user + " of client " + client;
        return out;
    }
};

}  // namespace nym::gw
