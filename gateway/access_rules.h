// Who may register and who may call each program ID: the rules of the
// gateway's access file (access_file in its configuration). One rule a
// line, "PROGRAM_PATTERN register|call IDENTITY[, IDENTITY...]", or
// "PROGRAM_PATTERN tls-only register|call[, register|call]" for program IDs
// that may be registered or called over TLS only; '#' starts a comment
// line. When the file is set, a REGISTER or OPEN that no rule grants, or
// that comes over plain TCP where a tls-only rule names it, is refused; the
// address rules (allow_servers, allow_callers) are checked before these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "address_rule.h"
#include "text_parse.h"

namespace nym::gw {

// An access file is a few hundred lines; anything far larger is a mistake.
inline constexpr std::size_t kMaxAccessFileBytes = 1024 * 1024;
inline constexpr std::size_t kMaxAccessRules = 10000;
// Longest NAME of a cert:NAME identity (a DNS name has at most 253).
inline constexpr std::size_t kMaxCertNameLength = 255;

enum class AccessAction { register_program, call };

// One identity a rule grants to.
struct AccessIdentity {
    enum class Kind {
        any,      // every peer
        address,  // addr:CIDR, a peer address in the network
        user,     // user:CLIENT/USER, a logon checked against the users file
        cert,     // cert:NAME, a verified client certificate naming NAME
    };
    Kind kind = Kind::any;
    AddressRule network;  // address
    std::string client;   // user
    std::string name;     // user: the user; cert: the certificate's name
};

struct AccessRule {
    std::string pattern;  // of program IDs: '*' any run of characters, '?' one
    AccessAction action = AccessAction::call;
    std::vector<AccessIdentity> identities;
};

// A tls-only rule: what it names of a matching program ID is taken over
// TLS only. It grants nothing by itself.
struct TlsRequirement {
    std::string pattern;
    bool register_program = false;
    bool call = false;
};

// What the gateway knows of a peer when it checks the rules.
struct AccessPeer {
    IpAddress address;
    // A user this connection has proved (CREDENTIALS); both empty when none.
    std::string client;
    std::string user;
    // The CN and DNS names of a verified client certificate; empty
    // without one.
    std::vector<std::string> cert_names;
    // Whether the connection is a TLS one.
    bool tls = false;
};

class AccessRules {
public:
    // Whether some rule for action whose pattern matches program names an
    // identity the peer has, and the peer comes over TLS where a tls-only
    // rule asks for it.
    bool grants(std::string_view program, AccessAction action, const AccessPeer &peer) const;
    // Whether a tls-only rule whose pattern matches program names action.
    bool requires_tls(std::string_view program, AccessAction action) const;
    // Whether some rule for action whose pattern matches program names a
    // user: a peer that proves one might be granted.
    bool names_user(std::string_view program, AccessAction action) const;

    void add(AccessRule rule) { rules_.push_back(std::move(rule)); }
    void add(TlsRequirement requirement) { tls_only_.push_back(std::move(requirement)); }
    // The rules of both kinds.
    std::size_t size() const { return rules_.size() + tls_only_.size(); }

private:
    std::vector<AccessRule> rules_;
    std::vector<TlsRequirement> tls_only_;
};

// Either the rules or an error "FILE:LINE: reason".
using AccessResult = std::variant<AccessRules, std::string>;

// Every faulty line is reported; the rules of the others are read.
Checked<AccessRules> check_access_rules(std::string_view text, std::string_view file_name);
// Reads and checks the file (at most kMaxAccessFileBytes).
Checked<AccessRules> check_access_file(const std::string &path);
// As the two above, stopping at the first fault.
AccessResult parse_access_rules(std::string_view text, std::string_view file_name);
AccessResult load_access_rules(const std::string &path);

}  // namespace nym::gw
