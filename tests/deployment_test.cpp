// The board's deployment file: what it gives, and the one line that names a
// bad line before anything is written.
#include "Deployment.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

// The sample text mixes a comment line, a blank line and blanks around keys and values, so one
// parse also pins the trimming. The notes value holds a second "=", which must stay in the value:
// only the first one on a line separates key from value.
TEST(Deployment, AWholeFileGivesEveryField)
{
    Deployment d;
    std::string error;
    ASSERT_TRUE(ParseDeployment("# a forest board\n\n id = forest-07 \nposition = -33.5, 151.25\nelevation = 12.5\n"
                                "microphone = EM272, foam\nsensitivity = -28.5\nnotes = east edge = 1.5 m up\n",
                                "deployment", d, error))
        << error;
    EXPECT_EQ(d.id, "forest-07");
    ASSERT_TRUE(d.position.has_value());
    EXPECT_DOUBLE_EQ(d.position->latitude, -33.5);
    EXPECT_DOUBLE_EQ(d.position->longitude, 151.25);
    EXPECT_DOUBLE_EQ(d.elevation.value_or(0), 12.5);
    EXPECT_EQ(d.microphone, "EM272, foam");
    EXPECT_DOUBLE_EQ(d.sensitivity.value_or(0), -28.5);
    EXPECT_EQ(d.notes, "east edge = 1.5 m up");

    Deployment empty;
    // Empty text is accepted, and a field that no line sets stays without a value.
    ASSERT_TRUE(ParseDeployment("", "deployment", empty, error));
    EXPECT_FALSE(empty.position.has_value());
    // Here a blank alone parts the two numbers, and both sit exactly on their limits: 90 and -180
    // are still accepted, while the cases below refuse 91 and 180.5.
    ASSERT_TRUE(ParseDeployment("position = 90 -180\n", "deployment", empty, error)) << error;
    EXPECT_DOUBLE_EQ(empty.position->longitude, -180);
}

TEST(Deployment, BadLinesAreNamedAndNothingIsTaken)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"id = a\nposition = 91, 10\n", "deployment: line 2: latitude outside -90 .. 90: 91"},
        {"position = 10, 180.5\n", "deployment: line 1: longitude outside -180 .. 180: 180.5"},
        {"position = 52.1\n", "deployment: line 1: position is not two numbers (latitude, longitude): 52.1"},
        {"position = 52.1, 4.2, 7\n", "deployment: line 1: position is not two numbers (latitude, longitude): 52.1, 4.2, 7"},
        {"position = north, east\n", "deployment: line 1: position is not two numbers (latitude, longitude): north, east"},
        {"position = nan, 4\n", "deployment: line 1: position is not two numbers (latitude, longitude): nan, 4"},
        {"position = 0x10, 4\n", "deployment: line 1: position is not two numbers (latitude, longitude): 0x10, 4"},
        {"elevation = 12 m\n", "deployment: line 1: elevation is not a number of metres: 12 m"},
        {"sensitivity = inf\n", "deployment: line 1: sensitivity is not a number (dBFS for 94 dB SPL): inf"},
        {"# x\nlatitude = 52\n", "deployment: line 2: unknown key \"latitude\" (known: id, position, elevation, "
                                 "microphone, sensitivity, notes)"},
        {"id = a\nid = b\n", "deployment: line 2: \"id\" given twice"},
        {"just words\n", "deployment: line 1: not \"key = value\": just words"},
        {"notes = a\x1b[2Jb\n", "deployment: line 1: a control character"},
    };
    for (const Case& c : cases) {
        Deployment d;
        d.id = "kept";
        std::string error;
        EXPECT_FALSE(ParseDeployment(c.text, "deployment", d, error)) << c.text;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(d.id, "kept") << c.text;
    }
}

TEST(Deployment, OnlyASmallRegularFileIsRead)
{
    testsupport::TempDir dir;
    std::string good = dir.path() + "/deployment";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(good) << "id = b1\nposition = 1 2\n";
    Deployment d;
    std::string error;
    ASSERT_TRUE(ReadDeployment(good, d, error)) << error;
    EXPECT_EQ(d.id, "b1");

    std::string fifo = dir.path() + "/fifo";
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here. A
    // reader that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(ReadDeployment(fifo, d, error));
    EXPECT_EQ(error, fifo + ": not a regular file");

    std::string big = dir.path() + "/big";
    // 70000 bytes is over the limit of 65536. The content is one long comment line, so nothing but
    // its size gives a reason to refuse it.
    std::ofstream(big) << std::string(70000, '#');
    EXPECT_FALSE(ReadDeployment(big, d, error));
    EXPECT_EQ(error, big + ": larger than 64 KiB, not a deployment file");

    EXPECT_FALSE(ReadDeployment(dir.path() + "/none", d, error));
    EXPECT_EQ(error, dir.path() + "/none: No such file or directory");
}

} // namespace
