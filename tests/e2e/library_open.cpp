/*
 * Builds an argv from option strings, has NymConnArgv fill the connection options from it and
 * passes these to NymOpen, with NYM_INI set in the environment around both calls. call_write_file
 * then makes one call on an open handle. The environment belongs to the whole process, so opens
 * must not overlap between threads.
 */
#include "library_open.h"

#include <stdlib.h>

#include <vector>

ConnectionHandle open_destination(const std::string &ini_path, const std::string &destination) {
    return open_with_options(ini_path, {"-d", destination});
}

ConnectionHandle open_with_options(const std::string &ini_path, std::vector<std::string> args) {
    if (::setenv("NYM_INI", ini_path.c_str(), 1) != 0) return 0;
    std::vector<std::string> argument_texts{"e2e_tests"};
    argument_texts.insert(argument_texts.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers lead into argument_texts, so it is filled completely first; a later insertion
    // could move the strings and leave argv dangling.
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

int32_t call_write_file(ConnectionHandle connection, std::string file, TableHandle &table, int32_t width) {
    // No entry counts are passed: each array ends with an entry whose name is null.
    ParameterEntry exporting[] = {{"FILE", 4, NYM_TYPE_CHAR, static_cast<int32_t>(file.size()), file.data()},
                                  {nullptr, 0, 0, 0, nullptr}};
    ParameterEntry importing[] = {{nullptr, 0, 0, 0, nullptr}};
    TableEntry tables[] = {{"FILEDATA", 8, NYM_TYPE_CHAR, width, table, 0, nullptr},
                           {nullptr, 0, 0, 0, 0, 0, nullptr}};
    const char *exception = nullptr;
    const int32_t result =
        NymCallReceive(connection, "ZQEL_WRITE_FILE", exporting, importing, tables, &exception);
    table = tables[0].handle;
    return result;
}
