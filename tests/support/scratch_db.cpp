/*
 * The constructor only keeps the names; SetUp makes the directory first because both paths are
 * built from it, and TearDown deletes it whole.
 */
#include "tests/support/scratch_db.h"

#include <filesystem>

#include "basekit/log.h"

ScratchDbTest::ScratchDbTest(const std::string &tag, const std::string &db_name)
    : tag_(tag), db_name_(db_name)
{
}

void ScratchDbTest::SetUp()
{
    dir_ = make_scratch_dir(tag_);
    db_path_ = dir_ + "/" + db_name_;
    log_path_ = dir_ + "/log";
    log_set_output_level(GW_PANIC);
    ASSERT_GE(log_open(log_path_.c_str(), GW_DEBUG, 0), 0);
}

void ScratchDbTest::TearDown() { std::filesystem::remove_all(dir_); }
