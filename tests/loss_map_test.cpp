// Stored frames to captured ones across losses, marked the way the health
// report's passes mark them: a loss counted at a pass lies before every
// frame stored after what that pass read.
#include "LossMap.h"

#include <gtest/gtest.h>

namespace {

// A condition (a silent input) begins at stored frame 1000, read on the
// first pass; 480 frames are lost on the second pass, long before the alert
// is raised. The alert's frame is still captured frame 1000; frames read
// after the loss are 480 further on.
TEST(LossMap, ALaterLossDoesNotMoveAnEarlierFrame)
{
    LossMap losses;
    losses.Mark(48000, 0); // pass 1 read frames [0, 48000): no loss yet
    losses.Mark(96000, 480); // pass 2 read up to 96000, and a loss was counted
    losses.Mark(144000, 480);
    EXPECT_EQ(losses.Captured(1000), 1000u);
    EXPECT_EQ(losses.Captured(95999), 95999u);
    EXPECT_EQ(losses.Captured(96000), 96480u);
    EXPECT_EQ(losses.Captured(200000), 200480u);
    losses.Mark(144000, 500); // more on a pass that read nothing new
    losses.Mark(192000, 1500);
    EXPECT_EQ(losses.Captured(150000), 150500u);
    EXPECT_EQ(losses.Captured(192000), 193500u);
    EXPECT_EQ(losses.Marks(), 3u);
}

TEST(LossMap, ForgetsOnlyWhatNoLaterFrameNeeds)
{
    LossMap losses;
    EXPECT_EQ(losses.Captured(7), 7u);
    losses.Mark(100, 10);
    losses.Mark(200, 30);
    losses.Mark(300, 60);
    losses.Forget(250);
    EXPECT_EQ(losses.Marks(), 2u);
    EXPECT_EQ(losses.Captured(250), 280u);
    EXPECT_EQ(losses.Captured(300), 360u);
    losses.Forget(1000);
    EXPECT_EQ(losses.Marks(), 1u);
    EXPECT_EQ(losses.Captured(1000), 1060u);
}

} // namespace
