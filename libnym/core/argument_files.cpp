// NymFileArgv: the argument-file options -i and -o.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "argv.h"
#include "argv_file.h"
#include "argv_file_io.h"
#include "connection_options.h"
#include "errors.h"

namespace nym {
namespace {

// Bounds what one vector can pull in: kMaxArgvFilesRead files of at most
// kMaxArgvFileBytes each.
constexpr std::size_t kMaxArgvFilesRead = 16;

constexpr int kOptInputFile = -1;
constexpr int kOptOutputFile = -2;

// -i and -o, and the connection options: a value of one of those (a password
// "-ofile", say) is passed over, never read as an argument-file option.
const std::vector<OptionSpec> &argument_file_specs() {
    static const std::vector<OptionSpec> specs = [] {
        std::vector<OptionSpec> all{{"-i", true, kOptInputFile}, {"-o", true, kOptOutputFile}};
        for (const OptionSpec &spec : connection_option_specs()) all.push_back(spec);
        return all;
    }();
    return specs;
}

class ArgumentFileRun {
public:
    explicit ArgumentFileRun(std::vector<char *> input) : input_(std::move(input)) {}

    void scan();
    void write_outputs();
    bool changed() const { return changed_; }
    bool failed() const { return failed_; }
    const std::vector<std::string_view> &result() const { return result_; }

private:
    void read_input(const char *path);
    // Records the first failure only: later ones are often its consequence.
    void fail(std::string_view key, std::string_view what, const char *path, std::string_view reason);

    std::vector<char *> input_;  // ends with a null entry
    std::vector<std::string_view> result_;
    std::deque<std::vector<std::string>> file_arguments_;  // storage behind result_
    std::vector<const char *> outputs_;
    std::size_t files_read_ = 0;
    bool changed_ = false;
    bool failed_ = false;
};

void ArgumentFileRun::fail(std::string_view key_text, std::string_view what, const char *path,
                           std::string_view reason) {
    if (failed_) return;
    failed_ = true;
    std::string message(what);
    if (path != nullptr) message.append(" ").append(path);
    if (!reason.empty()) message.append(": ").append(reason);
    set_last_error(key_text, "NymFileArgv", message);
}

void ArgumentFileRun::scan() {
    result_.push_back(input_[0]);  // the program name is never an option
    std::size_t i = 1;
    while (input_[i] != nullptr) {
        const FoundOption found = read_option(argument_file_specs(), input_.data(), i);
        if (found.spec == nullptr || found.spec->id >= 0) {
            const std::size_t end = i + (found.spec != nullptr ? found.count : 1);
            for (; i < end; ++i) result_.push_back(input_[i]);
            continue;
        }
        i += found.count;
        changed_ = true;
        if (found.value_missing)
            fail(key::argument,
                 found.spec->id == kOptInputFile ? "option -i needs a value" : "option -o needs a value",
                 nullptr, {});
        else if (found.spec->id == kOptInputFile)
            read_input(found.value);
        else
            outputs_.push_back(found.value);
    }
}

void ArgumentFileRun::read_input(const char *path) {
    if (files_read_++ >= kMaxArgvFilesRead) {
        fail(key::argument, "too many argument files, skipped", path, {});
        return;
    }
    std::string bytes;
    std::string reason = read_argv_file(path, bytes);
    if (!reason.empty()) {
        fail(key::file, "argument file", path, reason);
        return;
    }
    DecodedArgvFile decoded = decode_argv_file(bytes);
    if (!decoded.error.empty()) {
        fail(key::file, "malformed argument file", path, decoded.error);
        return;
    }
    const std::vector<std::string> &stored = file_arguments_.emplace_back(std::move(decoded.arguments));
    for (const std::string &argument : stored) result_.push_back(argument);
}

void ArgumentFileRun::write_outputs() {
    if (outputs_.empty()) return;
    std::string bytes;
    const std::span<const std::string_view> arguments(result_.data() + 1, result_.size() - 1);
    const std::string reason = encode_argv_file(arguments, bytes);
    for (const char *path : outputs_) {
        if (!reason.empty()) {
            fail(key::argument, "arguments do not fit an argument file", path, reason);
            return;
        }
        const std::string failure = write_argv_file(path, bytes);
        if (!failure.empty()) fail(key::file, "argument file", path, failure);
    }
}

// Blocks of replaced vectors, chained so that they stay reachable until the
// process ends (the caller keeps using them; nothing ever frees them).
void *g_vector_blocks = nullptr;

// One block: the chain link, the pointers, then the texts. Null when memory
// runs out.
char **allocate_vector(const std::vector<std::string_view> &arguments) {
    std::size_t text_bytes = 0;
    for (std::string_view a : arguments) text_bytes += a.size() + 1;
    const std::size_t pointer_bytes = (arguments.size() + 2) * sizeof(char *);
    char *block = static_cast<char *>(std::malloc(pointer_bytes + text_bytes));
    if (block == nullptr) return nullptr;
    char **link = reinterpret_cast<char **>(block);
    *link = static_cast<char *>(g_vector_blocks);
    g_vector_blocks = block;
    char **vector = link + 1;
    char *text = block + pointer_bytes;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        vector[i] = text;
        if (!arguments[i].empty()) std::memcpy(text, arguments[i].data(), arguments[i].size());
        text[arguments[i].size()] = '\0';
        text += arguments[i].size() + 1;
    }
    vector[arguments.size()] = nullptr;
    return vector;
}

}  // namespace

std::int32_t take_argument_file_options(int *argc, char ***argv) {
    if (argc == nullptr || argv == nullptr) {
        set_last_error(key::argument, "NymFileArgv", "no argument count or vector");
        return 1;
    }
    if (*argc <= 0 || *argv == nullptr || (*argv)[0] == nullptr) return 0;
    // The count and the null entry should agree; the shorter one counts.
    std::vector<char *> input;
    for (int i = 0; i < *argc && (*argv)[i] != nullptr; ++i) input.push_back((*argv)[i]);
    input.push_back(nullptr);

    ArgumentFileRun run(std::move(input));
    run.scan();
    run.write_outputs();
    if (!run.changed()) return 0;
    const std::vector<std::string_view> &result = run.result();
    char **vector = allocate_vector(result);
    if (vector == nullptr) {
        set_last_error(key::memory, "NymFileArgv", "no memory for the argument vector");
        return 1;
    }
    *argc = static_cast<int>(result.size());
    *argv = vector;
    return run.failed() ? 1 : 0;
}

}  // namespace nym
