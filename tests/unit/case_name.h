// Test names for tables of cases: the case's description with every
// character that GoogleTest does not allow in a name turned into '_'.
#pragma once

#include <cctype>
#include <string>

inline std::string case_name(const char *description) {
    std::string name;
    for (const char *p = description; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// For INSTANTIATE_TEST_SUITE_P over structs with a `name` member.
struct CaseName {
    template <class Info>
    std::string operator()(const Info &info) const {
        return case_name(info.param.name);
    }
};
