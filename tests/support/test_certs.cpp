/*
 * Runs the certificate script through the shell into a fresh scratch directory.
 */
#include "test_certs.h"

#include <cstdlib>
#include <stdexcept>

#include "paths.h"

const TestCerts &test_certs() {
    // A throw leaves certs unset, so the next call tries again.
    static const TestCerts certs = [] {
        TestCerts made{scratch_dir("certs")};
        const std::string command = std::string("'") + NYM_MAKE_TEST_CERTS + "' '" + made.dir + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("cannot make test certificates: " + command);
        return made;
    }();
    return certs;
}
