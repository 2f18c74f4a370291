/*
 * Gives each test its own directory, starts the server program there as a child process and turns
 * what the run left behind into values a test can compare. Script, journal and captured output lie
 * directly in dir_, beside the work folder, so work_files sees just what is in the child's working
 * directory. SetUp has to come first, since the other members build their paths from dir_. The
 * journal readers stack up: journal_entries splits the raw text, and the filter and the outline
 * build on its entries.
 */
#include "filer_fixture.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "paths.h"
#include "standin.h"

namespace fs = std::filesystem;

void FilerTest::SetUp() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("filer.") + info->test_suite_name() + "." + info->name();
    for (char &c : name) {
        // Names of parameterized tests contain slashes, which would split the directory name:
        // Cases/FencedCall becomes Cases_FencedCall.
        if (c == '/') c = '_';
    }
    dir_ = scratch_dir(name);
    fs::create_directory(work_dir());
}

std::string FilerTest::program() const {
    return nym_bin_dir() + "/nymfiler-standin";
}

ProcessResult FilerTest::run(const Args &args, const std::string &script) {
    write_file(dir_ + "/script", script);
    // A test may run the program several times; without this, a run that writes no journal would
    // appear to have the previous one's.
    fs::remove(dir_ + "/journal");
    return run_process(program(), args, {}, standin_env(dir_ + "/script", dir_ + "/journal"), work_dir());
}

ProcessResult FilerTest::run_with_file_size_limit(const Args &args, const std::string &script,
                                                  unsigned long max_file_bytes) {
    write_file(dir_ + "/script", script);
    // The child inherits the limit; this process writes no file meanwhile
    // and takes its own limit back afterwards.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    // Lowering just the soft limit lets an unprivileged process raise it again afterwards.
    limited.rlim_cur = max_file_bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
    ProcessResult result =
        run_process(program(), args, {}, standin_env(dir_ + "/script", "/dev/null"), work_dir());
    setrlimit(RLIMIT_FSIZE, &saved);
    return result;
}

ProcessResult FilerTest::run_into_journal(const Args &args, const std::string &script,
                                          const std::string &journal_stream) {
    write_file(dir_ + "/script", script);
    fs::remove(dir_ + "/journal");
    BackgroundOptions options;
    options.stdout_path = dir_ + "/stdout";
    options.stderr_path = dir_ + "/stderr";
    options.cwd = work_dir();
    options.env = standin_env(dir_ + "/script", dir_ + "/journal");
    // The child opens the file again, truncated: the same inode.
    write_file(options.stdout_path, "");
    std::string stream = journal_stream;
    if (stream.empty()) {
        struct stat status {};
        if (::stat(options.stdout_path.c_str(), &status) != 0) throw std::runtime_error("stat failed");
        // JOURNAL_STREAM has the form device:inode in decimal, such as 2049:77, so the file must
        // exist before the child's environment is complete.
        stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    }
    options.env.emplace_back("JOURNAL_STREAM", stream);
    BackgroundProcess process(program(), args, options);
    const std::optional<int> status = process.wait_for_exit(std::chrono::seconds(30));
    // -1 stands for a missing exit status and matches none that a test expects.
    return {read_file(options.stdout_path), read_file(options.stderr_path), status.value_or(-1)};
}

void FilerTest::make_file(const std::string &name, const std::string &content) const {
    write_file(work_dir() + "/" + name, content);
}

void FilerTest::make_dir(const std::string &name) const {
    fs::create_directories(work_dir() + "/" + name);
}

FileMap FilerTest::work_files() const {
    FileMap files;
    for (const auto &entry : fs::recursive_directory_iterator(work_dir())) {
        // This check follows symbolic links, so a link to a regular file is listed with its
        // target's content; empty folders leave no trace.
        if (!entry.is_regular_file()) continue;
        files[fs::relative(entry.path(), work_dir()).string()] = read_file(entry.path().string());
    }
    return files;
}

std::string FilerTest::journal() const {
    if (!fs::exists(dir_ + "/journal")) return {};
    return read_file(dir_ + "/journal");
}

std::vector<std::string> FilerTest::journal_entries() const {
    std::istringstream lines(journal());
    std::vector<std::string> entries;
    std::string line;
    while (std::getline(lines, line)) {
        // An indented line continues the entry before it. The very first line opens an entry even
        // when indented, so back() is valid.
        if (line.empty() || line[0] != ' ' || entries.empty()) entries.emplace_back();
        entries.back() += line + "\n";
    }
    return entries;
}

std::vector<std::string> FilerTest::entries_starting(const std::string &prefix) const {
    std::vector<std::string> found;
    for (const std::string &entry : journal_entries()) {
        // Searching at position 0 only makes this a starts-with test.
        if (entry.rfind(prefix, 0) == 0) found.push_back(entry);
    }
    return found;
}

std::string FilerTest::journal_outline() const {
    std::string outline;
    for (const std::string &entry : journal_entries()) {
        std::string first = entry.substr(0, entry.find('\n'));
        const std::size_t documentation = first.find(" documentation=\"");
        if (first.rfind("NymInstallFunction ", 0) == 0 && documentation != std::string::npos) {
            // Cuts up to the last arrow, as the text itself may contain one: documentation="a ->
            // b" -> 0 leaves -> 0.
            first.erase(documentation, first.rfind(" -> ") - documentation);
        }
        outline += first + "\n";
    }
    return outline;
}

std::string unquote(const std::string &text) {
    std::string value;
    for (std::size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            value += text[i];
            continue;
        }
        const char escaped = text[++i];
        switch (escaped) {
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            case '0':
                value += '\0';
                break;
            case 'x':
                // Takes two hex digits and no more, unlike C: \x1bc gives byte 27, then c.
                value += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
                break;
            default:
                value += escaped;
                break;
        }
    }
    return value;
}

std::string last_error_block(const std::string &key, const std::string &status, const std::string &message,
                             const std::string &internal) {
    // Fields go in unescaped, so callers pass them as they should appear in the output.
    return "Last Error:\n  Key:" + key + "\n  Status:" + status + "\n  Message:" + message +
           "\n  Intstat:" + internal + "\n";
}
