#include "library_open.h"

#include <stdlib.h>

#include <vector>

ConnectionHandle open_destination(const std::string &ini_path, const std::string &destination) {
    if (::setenv("NYM_INI", ini_path.c_str(), 1) != 0) return 0;
    std::vector<std::string> argument_texts{"e2e_tests", "-d", destination};
    std::vector<char *> argv;
    for (std::string &text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    ConnectionOptions options{};
    options.mode = NYM_MODE_DESTINATION;
    ConnectionSubrecord2 sub2{};
    ConnectionSubrecord4 sub4{};
    ConnectionHandle connection = 0;
    if (NymConnArgv(argv.data(), &options, &sub2, &sub4) == 0) connection = NymOpen(&options);
    // Read by NymOpen only; other tests set their own.
    ::unsetenv("NYM_INI");
    return connection;
}
