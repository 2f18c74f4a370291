// Where a test finds the programs of the build tree and puts its files.
#pragma once

#include <string>

// The build tree's bin/ directory (programs and test helpers).
std::string nym_bin_dir();

// A fresh, empty directory under the build tree's test-scratch/, named after
// name and the process id, so that parallel test runs never share one.
// Anything left there by an earlier run of the same process is removed.
std::string scratch_dir(const std::string &name);
