/*
 * Runs the gateway, the servers and the callers as child processes around one scratch directory
 * that holds their configuration, logs and port file. The gateway must start first, because the
 * port read back from it goes into zolnym.ini, which servers and callers find through NYM_INI.
 * Progress is seen by polling files: the port file shows that the gateway listens, its log shows
 * registrations. A failed start throws std::runtime_error, while the public wait methods return
 * false at the limit.
 */
#include "nym_network.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/paths.h"
#include "support/standin.h"

namespace {

// coreutils' timeout bounds every nymcall run: TERM after the limit, KILL
// a few seconds later.
constexpr const char *kTimeoutProgram = "/usr/bin/timeout";
constexpr const char *kKillGrace = "5";

// Rounds down to whole seconds: 30000 ms gives "30". A limit under one second would give "0",
// which switches timeout's limit off.
std::string seconds_text(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

std::string program_path(const std::string &name) {
    return nym_bin_dir() + "/" + name;
}

std::size_t count_of(const std::string &text, const std::string &needle) {
    std::size_t count = 0;
    // The search goes on behind the whole match, so "aa" is counted once in "aaa". needle must not
    // be empty, since the position would then never advance.
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

std::string file_or_empty(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // With a missing or empty file this only sets the stream's fail state and str() stays empty,
    // so callers cannot tell the two apart.
    bytes << in.rdbuf();
    return bytes.str();
}

// The process ID in the program ID keeps test processes running at the same time apart: name "x"
// in process 42 gives "e2e.x.42".
NymNetwork::NymNetwork(const std::string &name, GatewaySettings settings, const std::string &more_settings)
    : dir_(scratch_dir("e2e-" + name)), program_id_("e2e." + name + "." + std::to_string(::getpid())) {
    gateway_args_ = {"--port-file", path("gateway.port")};
    if (settings.with_users || settings.busy_wait_ms || !more_settings.empty()) {
        std::string ini = "[gateway]\n";
        if (settings.with_users) {
            write_users_file();
            ini += "users_file = users\n";
        }
        if (settings.busy_wait_ms) ini += "busy_wait_ms = " + std::to_string(*settings.busy_wait_ms) + "\n";
        // These lines follow the [gateway] keys, so they belong to that section unless they open
        // another.
        ini += more_settings;
        write_file(path("gateway.ini"), ini);
        gateway_args_.insert(gateway_args_.end(), {"--config", path("gateway.ini")});
    }
    // Port 0 lets the system choose a free port, which start_gateway stores in port_ for
    // write_destinations.
    start_gateway({"--listen", "127.0.0.1:0"});
    write_destinations();
}

// Used for the first start and for restarts. An old port file has to go before the launch, or the
// wait below could end on it before the new gateway listens.
void NymNetwork::start_gateway(const std::vector<std::string> &listen) {
    std::vector<std::string> args = listen;
    args.insert(args.end(), gateway_args_.begin(), gateway_args_.end());
    ::unlink(path("gateway.port").c_str());
    BackgroundOptions options;
    options.stderr_path = path("gateway.log");
    gateway_ = std::make_unique<BackgroundProcess>(program_path("nymgw"), args, options);
    std::string port_text;
    const bool listening = wait_until(
        [&] {
            port_text = file_or_empty(path("gateway.port"));
            // The final line break marks the number as complete; without this check a half-written
            // "43" of "43210" could be taken as the port.
            return !port_text.empty() && port_text.back() == '\n';
        },
        kStepLimit);
    if (!listening) throw std::runtime_error("nymgw did not write its port file: " + gateway_log());
    port_ = std::stoi(port_text);
}

void NymNetwork::start_gateway_again() {
    // The port must stay the same because zolnym.ini already names it.
    start_gateway({"--listen", "127.0.0.1:" + std::to_string(port_)});
}

NymNetwork::~NymNetwork() {
    // Servers end while their gateway is still there, then the gateway itself.
    filers_.clear();
    gateway_.reset();
}

void NymNetwork::write_users_file() const {
    // The password is given as input, not as an argument.
    const ProcessResult hash = run_process(program_path("nymgw"), {"--hash-password"}, kPassword);
    if (hash.status != 0 || hash.out.empty())
        throw std::runtime_error("nymgw --hash-password failed: " + hash.err);
    std::string line = std::string(kClient) + " " + kUser + " " + hash.out;
    if (line.back() != '\n') line += '\n';
    write_file(path("users"), "# client user hash\n" + line);
}

void NymNetwork::write_destinations() const {
    const std::string gateway = "GATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=" + std::to_string(port_) + "\n";
    write_file(path("zolnym.ini"), std::string("[") + kFilerDestination + "]\nTYPE=R\nPROGRAM_ID=" +
                                       program_id_ + "\n" + gateway + "\n[" + kNobodyDestination +
                                       "]\nTYPE=R\nPROGRAM_ID=" + program_id_ + ".nobody\n" + gateway);
}

void NymNetwork::add_destination(const std::string &name, const std::string &lines) const {
    // Writes the old contents back with the new section behind them, so earlier destinations stay
    // and the extra lines fall into the new section.
    write_file(path("zolnym.ini"),
               file_or_empty(path("zolnym.ini")) + "\n[" + name + "]\nTYPE=R\nPROGRAM_ID=" + program_id_ +
                   "\nGATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=" + std::to_string(port_) + "\n" + lines);
}

std::size_t NymNetwork::start_filer() {
    return start_filer_with({"-a", program_id_, "-g", "127.0.0.1", "-x", std::to_string(port_)});
}

std::size_t NymNetwork::start_filer_with(const std::vector<std::string> &args) {
    return start_filer_with(args, {}, false);
}

std::size_t NymNetwork::start_filer_with(const std::vector<std::string> &args,
                                         const std::vector<std::pair<std::string, std::string>> &env,
                                         bool journal_stream) {
    const std::size_t index = filers_.size();
    BackgroundOptions options;
    options.stdout_path = path("filer" + std::to_string(index) + ".out");
    options.stderr_path = options.stdout_path;
    options.cwd = dir_;
    options.env = {{"NYM_INI", path("zolnym.ini")}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    if (journal_stream) {
        // The child opens the file again, truncated: the same inode.
        write_file(options.stdout_path, "");
        struct stat status {};
        if (::stat(options.stdout_path.c_str(), &status) != 0) throw std::runtime_error("stat failed");
        // The value is device:inode in decimal, for example "2049:131", which a process can
        // compare with its own output stream. The file must therefore exist before the start.
        options.env.emplace_back("JOURNAL_STREAM",
                                 std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
    }
    // Counted before the start, so with two registrations logged the wait is for a third. A
    // running server that registers again counts too, so the others should be idle meanwhile.
    const std::size_t before = registrations();
    filers_.push_back(std::make_unique<BackgroundProcess>(program_path("nymfiler"), args, options));
    if (!wait_for_registrations(before + 1)) {
        throw std::runtime_error("nymfiler did not register: " + filer_output(index) + gateway_log());
    }
    return index;
}

std::string NymNetwork::filer_output(std::size_t index) const {
    return file_or_empty(path("filer" + std::to_string(index) + ".out"));
}

std::string NymNetwork::gateway_log() const {
    return file_or_empty(path("gateway.log"));
}

std::size_t NymNetwork::registrations() const {
    // The closing " from" ends the match at the full ID, so a program ending in ".42" does not
    // count one ending in ".420".
    return count_of(gateway_log(), "registered program " + program_id_ + " from");
}

bool NymNetwork::wait_for_registrations(std::size_t count) const {
    return wait_until([&] { return registrations() >= count; }, kStepLimit);
}

bool NymNetwork::wait_for_log(const std::string &text, std::size_t count) const {
    return wait_until([&] { return count_of(gateway_log(), text) >= count; }, kStepLimit);
}

void NymNetwork::stop_gateway() {
    gateway_.reset();
}

ProcessResult NymNetwork::call(const std::vector<std::string> &args, const std::string &input,
                               const std::vector<std::pair<std::string, std::string>> &env) const {
    // Everything up to the nymcall path is for timeout, everything after it for nymcall.
    std::vector<std::string> line{"-k", kKillGrace, seconds_text(kStepLimit), program_path("nymcall")};
    line.insert(line.end(), args.begin(), args.end());
    auto full_env = env;
    full_env.emplace_back("NYM_INI", path("zolnym.ini"));
    return run_process(kTimeoutProgram, line, input, full_env, dir_);
}

std::unique_ptr<BackgroundProcess> NymNetwork::start_call(const std::vector<std::string> &args,
                                                          const std::string &name) const {
    BackgroundOptions options;
    options.stdout_path = path(name + ".out");
    options.stderr_path = path(name + ".err");
    options.cwd = dir_;
    options.env = {{"NYM_INI", path("zolnym.ini")}};
    // Started without timeout, so the process ID is nymcall's own and tests can signal it or
    // measure its memory; they must limit the wait themselves.
    return std::make_unique<BackgroundProcess>(program_path("nymcall"), args, options);
}

// The user is known to the gateway only when the network was built with with_users; another
// password than kPassword makes a logon that does not match the stored hash.
std::vector<std::string> NymNetwork::logon_args(const std::string &password) const {
    return {"-3", "-h", "127.0.0.1", "-x", std::to_string(port_), "-c", kClient, "-u", kUser, "-p", password};
}
