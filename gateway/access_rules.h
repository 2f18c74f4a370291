// Who may register and who may call each program ID: the rules of the
// gateway's access file (access_file in its configuration). One rule a
// line, "PROGRAM_PATTERN register|call IDENTITY[, IDENTITY...]"; '#' starts
// a comment line. When the file is set, a REGISTER or OPEN that no rule
// grants is refused; the address rules (allow_servers, allow_callers) are
// checked before these.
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

// What the gateway knows of a peer when it checks the rules.
struct AccessPeer {
    IpAddress address;
    // A user this connection has proved (CREDENTIALS); both empty when none.
    std::string client;
    std::string user;
    // The CN and DNS names of a verified client certificate; empty
    // without one.
    std::vector<std::string> cert_names;
};

class AccessRules {
public:
    // Whether some rule for action whose pattern matches program names an
    // identity the peer has.
    bool grants(std::string_view program, AccessAction action, const AccessPeer &peer) const;
    // Whether some rule for action whose pattern matches program names a
    // user: a peer that proves one might be granted.
    bool names_user(std::string_view program, AccessAction action) const;

    void add(AccessRule rule) { rules_.push_back(std::move(rule)); }
    std::size_t size() const { return rules_.size(); }

private:
    std::vector<AccessRule> rules_;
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
