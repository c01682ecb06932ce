// Free space in minutes of audio, on a file system of known size.
#include "FreeSpace.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

const uint64_t BytesPerMinute = 48000 * 4 * 60;

TEST(FreeSpace, CountsWholeMinutesOfWhatAWriterMayStillUse)
{
    testsupport::TempDir dir;
    const std::string why = testsupport::mountTmpfs(dir.path(), 64 << 20);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    uint64_t minutes = 0;
    EXPECT_TRUE(FreeMinutes(dir.path(), BytesPerMinute, minutes));
    EXPECT_EQ(minutes, 5u); // 64 MiB holds 5.8 minutes
    testsupport::writeFile(dir / "filler", std::string(40 << 20, 'x'));
    EXPECT_TRUE(FreeMinutes(dir.path(), BytesPerMinute, minutes));
    EXPECT_EQ(minutes, 2u); // 24 MiB left: 2.2 minutes
    testsupport::unmount(dir.path());
}

TEST(FreeSpace, FailsOnAPathThatIsNotThere)
{
    testsupport::TempDir dir;
    uint64_t minutes = 7;
    EXPECT_FALSE(FreeMinutes(dir / "absent", BytesPerMinute, minutes));
}

} // namespace
