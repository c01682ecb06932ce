// A scratch data directory for tests of the data log, under a known umask
// so that the modes of what the log makes can be checked.
#ifndef DATADIRTEST_H
#define DATADIRTEST_H

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace testsupport {

class DataDirTest : public ::testing::Test {
protected:
    void SetUp() override { oldMask = umask(022); }
    void TearDown() override { umask(oldMask); }

    TempDir tmp;
    const std::string dir = tmp / "data"; // not made: the Log makes it
    mode_t oldMask = 0;
};

} // namespace testsupport

#endif
