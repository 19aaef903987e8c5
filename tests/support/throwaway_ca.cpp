// The unit tests' throw-away certificate authority (see throwaway_ca.h).
#include "tests/support/throwaway_ca.h"

#include <cstdlib>
#include <fstream>

#include "tests/support/certs.h"
#include "tests/support/testutil.h"

namespace {

// The command's output is discarded; only exit status 0 counts as success.
bool sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

} // namespace

bool ThrowawayCa::open(const std::string &tag, const char *env)
{
    const char *made = getenv(env);
    // A variable that is set but empty counts as unset, so a directory is made then too.
    fresh_ = made == nullptr || *made == '\0';
    dir_ = fresh_ ? make_scratch_dir(tag) : made;
    // Set only once the directory exists; a child process inherits the variable and finds fresh_
    // false.
    if (fresh_ && !dir_.empty())
        setenv(env, dir_.c_str(), 1);
    return !dir_.empty();
}

void ThrowawayCa::remove()
{
    // A child skips the deletion, since its parent still uses the directory, and merely forgets
    // the path.
    if (fresh_ && !dir_.empty())
        sh("rm -rf '" + dir_ + "'");
    dir_.clear();
}

std::string ThrowawayCa::path(const std::string &name) const { return dir_ + "/" + name; }

void ThrowawayCa::write(const std::string &name, const std::string &text) const
{
    std::ofstream(path(name)) << text;
}

bool ThrowawayCa::make_ca(const std::string &ca) { return make_test_ca(dir_, ca); }

bool ThrowawayCa::make_leaf(const std::string &name, const std::string &ca, const std::string &san)
{
    return make_test_leaf(dir_, name, ca, san);
}
