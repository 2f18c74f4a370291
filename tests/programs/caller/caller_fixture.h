// Runs nymcall (the stand-in build unless said otherwise) as a process in a
// scratch directory, with a stand-in script and journal of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "process.h"

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;
using Files = std::vector<std::pair<std::string, std::string>>;

// The whole usage text, byte for byte.
extern const char kUsageText[];

class CallerTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Path of a file in this test's scratch directory.
    std::string path(const std::string &name) const;
    void write_file(const std::string &name, const std::string &content) const;
    // Content of a file; fails the test when it does not exist.
    std::string read_file(const std::string &name) const;
    bool file_exists(const std::string &name) const;

    // Runs nymcall-standin in the scratch directory with script as its
    // stand-in script.
    ProcessResult run(const Args &args, const std::string &script = {}, const std::string &input = {},
                      const Env &env = {});
    // Writes the stand-in script and gives the environment that points the
    // stand-in at it and at a fresh journal.
    Env standin_env(const std::string &script);
    // Runs the real nymcall (no stand-in) in the scratch directory.
    ProcessResult run_real(const Args &args);

    // The journal of the last run; handles of tables are written as '#' so
    // that expectations do not depend on the order in which tables are made.
    std::string journal() const;
    // Only the operations' own lines of the journal (no list lines).
    std::string journal_operations() const;
    // The list lines (indented, two blanks removed) of the journal entry
    // that starts with the given text.
    std::string journal_lists(const std::string &operation) const;

    std::string dir_;
};

// "NYM error : operation/code <text>" and the five lines after it, with
// the four ErrorInfo fields.
std::string error_block(const std::string &operation, const std::string &key = {},
                        const std::string &status = {}, const std::string &message = {},
                        const std::string &internal = {});

// The journal line of NymOpen with the caller's logon defaults.
extern const char kDefaultOpen[];

// Names a parameterised test after its case's name field.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &param) const {
        return param.param.name;
    }
};
