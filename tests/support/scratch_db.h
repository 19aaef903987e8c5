// A fixture for tests on database files: a scratch directory of its own,
// removed afterwards, the path of a database file in it, and the library's
// log written to a file there (debug and up) while standard error stays
// quiet.
#ifndef TESTS_SUPPORT_SCRATCH_DB_H
#define TESTS_SUPPORT_SCRATCH_DB_H

#include <gtest/gtest.h>

#include <string>

#include "tests/support/testutil.h"

class ScratchDbTest : public testing::Test {
protected:
    // `tag` names the scratch directory, `db_name` the file in it.
    ScratchDbTest(const std::string &tag, const std::string &db_name);

    void SetUp() override;
    void TearDown() override;

    // The log so far.
    std::string log_text() const { return read_file(log_path_); }

    BasekitScope scope_;
    std::string dir_;
    std::string db_path_;
    std::string log_path_;

private:
    std::string tag_;
    std::string db_name_;
};

#endif
