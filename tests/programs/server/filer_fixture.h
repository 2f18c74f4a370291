// Runs nymfiler-standin as a process with a stand-in script, in a work
// directory of its own, and reads back its journal and the files it wrote.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "process.h"

using Args = std::vector<std::string>;
// Relative path -> content of every regular file below a directory.
using FileMap = std::map<std::string, std::string>;

// The stand-in ends the process with this status when the server asks for
// a registration after the script has run out.
inline constexpr int kScriptExhausted = 86;

class FilerTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Runs nymfiler-standin with args in the work directory, script as its
    // stand-in script (stored outside the work directory).
    ProcessResult run(const Args &args, const std::string &script);
    // Runs like run, but with files limited to max_file_bytes and the
    // journal going to /dev/null (which the limit does not touch).
    ProcessResult run_with_file_size_limit(const Args &args, const std::string &script,
                                           unsigned long max_file_bytes);
    // Runs like run, but with standard output going to a file and
    // JOURNAL_STREAM set: to the file's device and inode when
    // journal_stream is empty (so that the file is the journal's stream),
    // else to journal_stream as given.
    ProcessResult run_into_journal(const Args &args, const std::string &script,
                                   const std::string &journal_stream = {});
    // The path under which the program was started (its argv[0]).
    std::string program() const;

    // The work directory, where relative file names of calls land.
    std::string work_dir() const { return dir_ + "/work"; }
    void make_file(const std::string &name, const std::string &content) const;
    void make_dir(const std::string &name) const;
    FileMap work_files() const;

    // The journal of the last run (empty when nothing was written).
    std::string journal() const;
    // Each journal entry (an operation's line with its list lines).
    std::vector<std::string> journal_entries() const;
    // The entries whose first line starts with prefix.
    std::vector<std::string> entries_starting(const std::string &prefix) const;
    // The journal's operation lines only, with the documentation text of
    // NymInstallFunction left out (it is checked on its own).
    std::string journal_outline() const;

    std::string dir_;
};

// Decodes one quoted journal text ("...", C escapes) starting at text[0].
std::string unquote(const std::string &text);
// The five-line last-error block with the four fields.
std::string last_error_block(const std::string &key, const std::string &status, const std::string &message,
                             const std::string &internal);
