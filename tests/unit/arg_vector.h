// An argument vector for tests: owns its texts, gives a null-ended char**.
#pragma once

#include <string>
#include <vector>

class ArgVector {
public:
    ArgVector(std::initializer_list<std::string> arguments) : texts_(arguments) { rebuild(); }
    explicit ArgVector(std::vector<std::string> arguments) : texts_(std::move(arguments)) { rebuild(); }
    ArgVector(const ArgVector &) = delete;
    ArgVector &operator=(const ArgVector &) = delete;

    char **data() { return pointers_.data(); }
    int count() const { return static_cast<int>(texts_.size()); }

private:
    void rebuild() {
        pointers_.clear();
        for (std::string &t : texts_) pointers_.push_back(t.data());
        pointers_.push_back(nullptr);
    }
    std::vector<std::string> texts_;
    std::vector<char *> pointers_;
};

// The entries of a null-ended vector as texts.
inline std::vector<std::string> texts_of(char *const *argv) {
    std::vector<std::string> out;
    for (; argv != nullptr && *argv != nullptr; ++argv) out.emplace_back(*argv);
    return out;
}
