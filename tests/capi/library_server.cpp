/*
 * Runs a server inside the test process and wraps the library's parameter lists and last-error
 * record. A LibraryServer registers on the constructing thread; serve then dispatches on a second
 * thread until NymDispatch gives non-zero. The destructor joins that thread before closing the
 * handle, so the connection must have ended by then.
 */
#include "library_server.h"

LibraryServer::LibraryServer(AcceptFunction accept, std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    handle_ = accept(argv.data());
}

LibraryServer::~LibraryServer() {
    join();
    if (handle_ != 0) NymClose(handle_);
}

void LibraryServer::serve() {
    thread_ = std::thread([this] {
        while (NymDispatch(handle_) == 0) ++served_;
    });
}

void LibraryServer::join() {
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> registration_args(const std::string &destination,
                                           const std::vector<std::string> &extra) {
    std::vector<std::string> args{"library-server", "-D", destination};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

ErrorInfo last_error() {
    ErrorInfo info{};
    NymLastError(&info);
    return info;
}

std::string last_error_text() {
    const ErrorInfo info = last_error();
    return std::string(info.key) + " / " + info.status + " / " + info.message + " / " + info.internal;
}

ParameterList::ParameterList(const std::vector<std::pair<std::string, std::string>> &values) {
    for (const auto &[name, value] : values) {
        names_.push_back(name);
        values_.push_back(value);
    }
    build();
}

ParameterList::ParameterList(const std::vector<std::string> &names, std::size_t size)
    : names_(names), values_(names.size(), std::string(size, '\0')) {
    build();
}

// Runs once the strings are complete: the entries point into names_ and values_, and adding to
// either later could leave them dangling.
void ParameterList::build() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        entries_.push_back({names_[i].c_str(), static_cast<int32_t>(names_[i].size()), NYM_TYPE_CHAR,
                            static_cast<int32_t>(values_[i].size()), values_[i].data()});
    }
    entries_.push_back({nullptr, 0, 0, 0, nullptr});
}

// Cuts trailing blanks and null characters, so "Ada" in a 300-byte buffer comes back as 3
// characters. Blanks that were sent at the end are lost too.
std::string ParameterList::value(std::size_t index) const {
    std::string v = values_.at(index);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
    return v;
}
