// Runs standin_probe with a script and reads its journal back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paths.h"
#include "process.h"
#include "standin.h"

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        script_ = dir_ + "/script";
        journal_ = dir_ + "/journal";
    }

    static std::string probe() { return nym_bin_dir() + "/standin_probe"; }

    // Runs the probe with a fresh journal.
    ProcessResult run(const std::string &script, const std::vector<std::string> &commands) {
        write_file(script_, script);
        std::remove(journal_.c_str());
        return run_process(probe(), commands, {}, standin_env(script_, journal_));
    }

    std::vector<std::string> journal() const { return journal_lines(journal_); }

    // The journal without the indented list lines.
    std::vector<std::string> calls() const {
        std::vector<std::string> heads;
        for (const std::string &line : journal())
            if (line.rfind("  ", 0) != 0) heads.push_back(line);
        return heads;
    }

    std::string dir_, script_, journal_;
};
