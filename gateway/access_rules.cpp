/*
 * Turns the text of an access file into AccessRules and answers from them who may register or call
 * a program ID. Each line goes through apply_line, which takes two words off its front and passes
 * the rest to for_each_item as a comma list; a rule is added only once its whole line has passed.
 * Grants and tls-only rules are kept apart: a grant needs one matching identity, while a tls-only
 * rule can only refuse. With no matching grant the answer is no.
 */
#include "access_rules.h"

#include "program_filter.h"
#include "text_parse.h"
#include "users.h"

namespace nym::gw {
namespace {

constexpr std::string_view kRuleForm = "expected PROGRAM_PATTERN register|call IDENTITY[, IDENTITY...]";
constexpr std::string_view kTlsOnlyForm = "expected PROGRAM_PATTERN tls-only register|call[, register|call]";

// Blanks, control characters and bytes from 0x7f up are refused, as is an empty text; the length
// is counted in bytes.
bool is_visible(std::string_view text, std::size_t max_length) {
    if (text.empty() || text.size() > max_length) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// The next blank-separated word of line, taken off its front.
std::string_view take_word(std::string_view &line) {
    // Trimming first keeps the search from stopping at a leading blank, which would give an empty
    // word. From "Z_A call any" it returns "Z_A" and leaves "call any"; on the last word line
    // becomes empty.
    line = trim(line);
    const auto end = line.find_first_of(" \t");
    const std::string_view word = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view{} : trim(line.substr(end));
    return word;
}

// Parses one identity into identity; returns an error text, empty when all is well.
std::string parse_identity(std::string_view text, AccessIdentity &identity) {
    // The text comes from the file, so it passes through printable() before any error message
    // quotes it.
    const auto quoted = "\"" + printable(text) + "\"";
    if (text == "any") {
        identity.kind = AccessIdentity::Kind::any;
        return {};
    }
    if (text.starts_with("addr:")) {
        const auto rule = parse_address_rule(text.substr(5));
        if (!rule) return "not an address or ADDRESS/PREFIX in " + quoted;
        identity.kind = AccessIdentity::Kind::address;
        identity.network = *rule;
        return {};
    }
    if (text.starts_with("user:")) {
        const std::string_view both = text.substr(5);
        // The first slash divides the two names, so a client cannot hold one but a user can:
        // user:a/b/c is client a and user b/c.
        const auto slash = both.find('/');
        if (slash == std::string_view::npos) return "expected user:CLIENT/USER, not " + quoted;
        const auto client = both.substr(0, slash), user = both.substr(slash + 1);
        if (!is_visible(client, kMaxUserNameLength) || !is_visible(user, kMaxUserNameLength))
            return "client and user must be 1 to " + std::to_string(kMaxUserNameLength) +
                   " visible characters in " + quoted;
        identity.kind = AccessIdentity::Kind::user;
        identity.client = client;
        identity.name = user;
        return {};
    }
    if (text.starts_with("cert:")) {
        const std::string_view name = text.substr(5);
        if (!is_visible(name, kMaxCertNameLength))
            return "certificate name must be 1 to " + std::to_string(kMaxCertNameLength) +
                   " visible characters in " + quoted;
        identity.kind = AccessIdentity::Kind::cert;
        identity.name = name;
        return {};
    }
    return "unknown identity " + quoted + " (expected any, addr:CIDR, user:CLIENT/USER or cert:NAME)";
}

// Calls take(item) for each item of a list split at commas, blanks around
// each allowed; the first error it returns, or one for an empty item.
template <class Take>
std::string for_each_item(std::string_view list, std::string_view what, Take &&take) {
    while (true) {
        // Without a comma, npos makes substr take the whole rest, and the loop ends after this
        // item. A trailing comma leaves an empty rest, so "any," is reported as an empty item.
        const auto comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        if (item.empty()) return "empty " + std::string(what) + " in the list";
        if (auto error = take(item); !error.empty()) return error;
        if (comma == std::string_view::npos) return {};
        list.remove_prefix(comma + 1);
    }
}

// Asked before a rule is added, so exactly kMaxAccessRules fit and the next is refused. Both kinds
// of rule count towards the limit.
std::string too_many(const AccessRules &rules) {
    if (rules.size() < kMaxAccessRules) return {};
    return "more than " + std::to_string(kMaxAccessRules) + " rules";
}

// The tls-only rule of a line whose first two words have been taken.
std::string apply_tls_only(AccessRules &rules, std::string_view pattern, std::string_view actions) {
    TlsRequirement requirement{std::string(pattern)};
    // The return type is spelled out because the empty braces at the end give the compiler nothing
    // to deduce it from. Naming an action twice just sets its flag again.
    auto error = for_each_item(actions, "action", [&](std::string_view action) -> std::string {
        if (action == "register")
            requirement.register_program = true;
        else if (action == "call")
            requirement.call = true;
        else
            return "expected register or call after tls-only, not \"" + printable(action) + "\"";
        return {};
    });
    if (!error.empty()) return error;
    if (auto full = too_many(rules); !full.empty()) return full;
    rules.add(std::move(requirement));
    return {};
}

// Adds the rule of one line; returns an error text, empty when all is well.
std::string apply_line(AccessRules &rules, std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return {};
    AccessRule rule;
    const std::string_view pattern = take_word(line);
    const std::string_view action = take_word(line);
    // Both words and something after them are needed: "Z_A call" leaves line empty and gets the
    // form text. The tls-only word picks the form that fits it.
    if (action.empty() || line.empty()) return std::string(action == "tls-only" ? kTlsOnlyForm : kRuleForm);
    // Checked before the two kinds of rule part, so it covers the pattern of a tls-only line as
    // well.
    if (!is_visible(pattern, kMaxProgramIdLength))
        return "program ID pattern must be 1 to " + std::to_string(kMaxProgramIdLength) +
               " visible characters";
    rule.pattern = pattern;
    if (action == "tls-only") return apply_tls_only(rules, pattern, line);
    if (action == "register")
        rule.action = AccessAction::register_program;
    else if (action == "call")
        rule.action = AccessAction::call;
    else
        return "expected register or call, not \"" + printable(action) + "\"";
    // Identities gather in the local rule, so a fault in a later one drops the whole line and the
    // earlier ones grant nothing.
    auto error = for_each_item(line, "identity", [&](std::string_view item) {
        AccessIdentity identity;
        auto fault = parse_identity(item, identity);
        if (fault.empty()) rule.identities.push_back(std::move(identity));
        return fault;
    });
    if (!error.empty()) return error;
    if (auto full = too_many(rules); !full.empty()) return full;
    rules.add(std::move(rule));
    return {};
}

bool has_identity(const AccessIdentity &identity, const AccessPeer &peer) {
    switch (identity.kind) {
        case AccessIdentity::Kind::any:
            return true;
        case AccessIdentity::Kind::address:
            return identity.network.matches(peer.address);
        case AccessIdentity::Kind::user:
            // An empty user means that no logon was proved, so it must not match, even against an
            // identity whose names are empty.
            return !peer.user.empty() && peer.client == identity.client && peer.user == identity.name;
        case AccessIdentity::Kind::cert:
            // Names are compared byte for byte: case matters and a star has no special meaning
            // here.
            for (const auto &name : peer.cert_names)
                if (name == identity.name) return true;
            return false;
    }
    return false;
}

}  // namespace

bool AccessRules::grants(std::string_view program, AccessAction action, const AccessPeer &peer) const {
    // Comes before the grants so that no identity, not even any, lets a plain connection past a
    // tls-only rule.
    if (!peer.tls && requires_tls(program, action)) return false;
    for (const auto &rule : rules_) {
        if (rule.action != action || !matches_pattern(rule.pattern, program)) continue;
        // One matching identity is enough, and a rule without one does not refuse: the search goes
        // on, so the order of rules does not matter.
        for (const auto &identity : rule.identities)
            if (has_identity(identity, peer)) return true;
    }
    return false;
}

bool AccessRules::requires_tls(std::string_view program, AccessAction action) const {
    for (const auto &requirement : tls_only_) {
        // One requirement may name both actions, so the flag for the action asked about decides
        // whether it applies.
        const bool named =
            action == AccessAction::register_program ? requirement.register_program : requirement.call;
        if (named && matches_pattern(requirement.pattern, program)) return true;
    }
    return false;
}

// Looks at the rules alone, not at a peer or at TLS, so true does not mean that a logon will be
// granted.
bool AccessRules::names_user(std::string_view program, AccessAction action) const {
    for (const auto &rule : rules_) {
        if (rule.action != action || !matches_pattern(rule.pattern, program)) continue;
        for (const auto &identity : rule.identities)
            if (identity.kind == AccessIdentity::Kind::user) return true;
    }
    return false;
}

Checked<AccessRules> check_access_rules(std::string_view text, std::string_view file_name) {
    Checked<AccessRules> checked;
    // The lambda adds good rules to checked.value while the returned faults go to errors, so a
    // result with errors still holds the rules of the sound lines.
    checked.errors = faults_of_each_line(
        text, file_name, [&](std::string_view line, int) { return apply_line(checked.value, line); });
    return checked;
}

Checked<AccessRules> check_access_file(const std::string &path) {
    // Passes check_access_rules on as the parser, so a file and a text in memory follow the same
    // line rules.
    return check_small_file<AccessRules>(path, kMaxAccessFileBytes, "access file", check_access_rules);
}

AccessResult parse_access_rules(std::string_view text, std::string_view file_name) {
    // Reduces the outcome of the check to one variant, so a caller gets either rules or an error
    // and not both.
    return first_fault_or_value<AccessResult>(check_access_rules(text, file_name));
}

AccessResult load_access_rules(const std::string &path) {
    return first_fault_or_value<AccessResult>(check_access_file(path));
}

}  // namespace nym::gw
