#include "caller_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "paths.h"

// Ends in a newline so that tests can join it directly with the lines of the call and the close.
const char kDefaultOpen[] =
    "NymOpen mode=1 client=\"000\" user=\"ZOL*\" password=null language=\"E\" trace=0 -> 1\n";

void CallerTest::SetUp() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Names of parameterised tests contain slashes, which would otherwise act as folder
    // separators: Caller/X.Y/z becomes Caller_X.Y_z.
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    dir_ = scratch_dir(name);
}

std::string CallerTest::path(const std::string &name) const {
    return dir_ + "/" + name;
}

void CallerTest::write_file(const std::string &name, const std::string &content) const {
    std::ofstream file(path(name), std::ios::binary);
    file << content;
    ASSERT_TRUE(file.good()) << name;
}

std::string CallerTest::read_file(const std::string &name) const {
    std::ifstream file(path(name), std::ios::binary);
    // An EXPECT, since ASSERT cannot be used in a function that returns a value; a missing file
    // marks the test as failed and reads as empty.
    EXPECT_TRUE(file.is_open()) << name << " does not exist";
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

bool CallerTest::file_exists(const std::string &name) const {
    struct stat info;
    return ::stat(path(name).c_str(), &info) == 0;
}

Env CallerTest::standin_env(const std::string &script) {
    write_file("script", script);
    std::remove(path("journal").c_str());
    return {{"NYM_STANDIN_SCRIPT", path("script")}, {"NYM_STANDIN_JOURNAL", path("journal")}};
}

ProcessResult CallerTest::run(const Args &args, const std::string &script, const std::string &input,
                              const Env &env) {
    Env all = standin_env(script);
    all.insert(all.end(), env.begin(), env.end());
    return run_process(nym_bin_dir() + "/nymcall-standin", args, input, all, dir_);
}

ProcessResult CallerTest::run_real(const Args &args) {
    return run_process(nym_bin_dir() + "/nymcall", args, {}, {}, dir_);
}

std::string CallerTest::journal() const {
    if (!file_exists("journal")) return {};
    // The text after the number limits the match to tables: a connection's "handle=1 function="
    // keeps its number.
    static const std::regex table_handle(" handle=[0-9]+ mode=");
    return std::regex_replace(read_file("journal"), table_handle, " handle=# mode=");
}

std::string CallerTest::journal_operations() const {
    std::istringstream lines(journal());
    std::string line, operations;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ') operations += line + "\n";
    }
    return operations;
}

std::string CallerTest::journal_lists(const std::string &operation) const {
    std::istringstream lines(journal());
    std::string line, lists;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ') {
            // True only when the line begins with operation. Each operation line sets the flag
            // anew, so lists of several matching entries are joined.
            inside = line.rfind(operation, 0) == 0;
        } else if (inside) {
            lists += line.substr(2) + "\n";
        }
    }
    return lists;
}

std::string error_block(const std::string &operation, const std::string &key, const std::string &status,
                        const std::string &message, const std::string &internal) {
    return "NYM error : operation/code " + operation + "\nError info :\nkey     : " + key +
           "\nstatus  : " + status + "\nmessage : " + message + "\ninternal: " + internal + "\n";
}
