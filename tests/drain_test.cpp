// The drain policy of both modes, the pieces a drain is cut into, and what
// the comments say about losses and failed writes.
#include "DataDirTest.h"
#include "Drain.h"
#include "Log.h"
#include "LossReport.h"
#include "RingBuffer.h"
#include "TestSupport.h"
#include "WriteFailure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// This is a whole number of frames, so a data file that is exactly full ends on a frame boundary.
const size_t File = 1000; // bytes in a full data file: 250 frames of 4 bytes
const size_t Frame = 4;

// A period of 0 seconds selects whole-file drains; any other value is the period of a periodic
// drain. The times are plain seconds on the clock that Start is given.
struct DueCase {
    uint32_t seconds;
    double now;
    size_t buffered;
    size_t due;
};

TEST(DrainPolicy, DueNowInBothModes)
{
    const DueCase cases[] = {
        // Whole-file drains: exactly one file's worth once that much waits.
        {0, 100.0, 999, 0},
        {0, 100.0, 1000, 1000},
        {0, 100.0, 2500, 1000},
        // Periodic: everything once the period is over (started at 0)...
        {10, 9.99, 996, 0},
        {10, 10.0, 996, 996},
        {10, 10.0, 0, 0},
        // ...or as soon as a whole file waits.
        {10, 1.0, 1000, 1000},
        {10, 1.0, 2500, 2500},
    };
    // DueNow changes the policy when it grants a drain, so each case gets a fresh one started at
    // 0. Otherwise the period of one case would run from the drain of the case before.
    for (const DueCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s, at " << c.now << ", " << c.buffered << " buffered");
        DrainPolicy policy(c.seconds, File, Frame);
        policy.Start(0.0);
        EXPECT_EQ(c.due, policy.DueNow(c.now, c.buffered));
    }
}

TEST(DrainPolicy, PeriodCountsFromTheLastDrain)
{
    // The calls build on each other and must keep their order. The drain at 10.5 restarts the
    // period, so 20.0 is too early and 20.5 is just due. The full file at 21.0 restarts it again,
    // which leaves 30.0 only 9 s in.
    DrainPolicy policy(10, File, Frame);
    policy.Start(0.0);
    EXPECT_EQ(400u, policy.DueNow(10.5, 400));
    EXPECT_EQ(0u, policy.DueNow(20.0, 400)) << "9.5 s after the drain";
    EXPECT_EQ(400u, policy.DueNow(20.5, 400));
    EXPECT_EQ(1000u, policy.DueNow(21.0, 1000)) << "a whole file does not wait for the period";
    EXPECT_EQ(0u, policy.DueNow(30.0, 400)) << "which restarted it";
}

// A periodic drain cut short for losses still to be told goes on at the
// next pass instead of a period later; the whole-file drains never wait.
TEST(DrainPolicy, ADrainCutShortGoesOnAtTheNextPass)
{
    DrainPolicy policy(10, File, Frame);
    policy.Start(0.0);
    EXPECT_EQ(0u, policy.DueNow(10.5, 400, 0));
    EXPECT_EQ(100u, policy.DueNow(11.5, 400, 102)) << "whole frames of what is told";
    EXPECT_EQ(300u, policy.DueNow(12.5, 300, 300));
    EXPECT_EQ(0u, policy.DueNow(13.5, 300, 300)) << "the period restarts once all went";
    EXPECT_EQ(300u, policy.DueNow(22.5, 300, 300));

    DrainPolicy whole(0, File, Frame);
    EXPECT_EQ(1000u, whole.DueNow(1.0, 1200, 0));
}

TEST(DrainPolicy, PiecesEndWhereTheDataFileIsFullAndHoldWholeFrames)
{
    // A piece is the smaller of what is left and the room in the file, rounded down to whole
    // frames. With 700 bytes in the file there is room for 300 of the 600 left; 301 bytes with an
    // empty file give 300.
    const struct {
        size_t left;
        uint64_t inFile;
        size_t piece;
    } cases[] = {
        {600, 0, 600},    {600, 700, 300}, {600, 1000, 600}, // a full file: the next one's room
        {2500, 0, 1000},  {301, 0, 300},   {3, 0, 0},        // less than a frame: nothing
        {0, 500, 0},
    };
    DrainPolicy policy(0, File, Frame);
    for (const auto& c : cases) {
        EXPECT_EQ(c.piece, policy.NextPiece(c.left, c.inFile)) << c.left << " left, " << c.inFile << " in the file";
    }
}

// The same stream through both modes: arrivals of whole frames pass by pass,
// drains as the main loop makes them, and the final drain of what is left.
std::vector<std::string> recordStream(const std::string& dir, uint32_t seconds, const std::string& stream)
{
    // The ring needs room for what waits plus one arrival. Less than a file (at most 996 bytes)
    // stays behind after a pass and at most 199 frames (796 bytes) arrive, so 1792 bytes is the
    // peak and no write should fall short.
    RingBuffer rb(4096);
    buffers_t aBuffer{};
    DrainPolicy policy(seconds, File, Frame);
    policy.Start(0.0);
    // The fixed seed gives both modes the same arrivals, so that only the drain policy differs
    // between the two recordings.
    std::mt19937 random(7);
    {
        // The log lives in this inner block so that it is destroyed, and its files are finished,
        // before they are read back below.
        Log log(dir, File, false);
        size_t fed = 0;
        // The pass number doubles as the clock: each pass is one second later, so a period of 3
        // comes due after three passes without a drain.
        for (int pass = 1; fed < stream.size(); ++pass) {
            const size_t arrive = std::min<size_t>(Frame * (random() % 200), stream.size() - fed);
            EXPECT_EQ(arrive, rb.Write(reinterpret_cast<const uint8_t*>(stream.data()) + fed, arrive));
            fed += arrive;
            const size_t due = policy.DueNow(pass, rb.ReadSpace());
            if (due != 0) {
                Drain(log, aBuffer, rb, policy, due);
            }
        }
        // What is left is less than a file or not yet due, so the policy would hold it back; the
        // final drain takes it without asking.
        Drain(log, aBuffer, rb, policy, rb.ReadSpace());
        EXPECT_EQ(0u, rb.ReadSpace());
    }
    std::vector<std::string> files;
    // File names carry six digits padded with zeros, so 12 becomes D000012. The first missing
    // number ends the search, and a gap in the numbering would therefore show as too few files.
    for (uint32_t f = 0; exists(dir + "/R00000/D" + std::string(6 - std::to_string(f).size(), '0') +
                                std::to_string(f));
         ++f) {
        files.push_back(readFile(dir + "/R00000/D" + std::string(6 - std::to_string(f).size(), '0') +
                                 std::to_string(f)));
    }
    return files;
}

class DrainModes : public DataDirTest {};

TEST_F(DrainModes, BothModesStoreTheSameFiles)
{
    std::string stream;
    // The size comes to 5084 bytes: five full files and a sixth of 84. Every frame is a different
    // number, so a lost, repeated or swapped frame changes the result.
    for (uint32_t i = 0; stream.size() < 5 * File + 3 * Frame * 7; ++i) {
        stream.append(reinterpret_cast<const char*>(&i), sizeof i);
    }
    const std::vector<std::string> whole = recordStream(tmp / "whole", 0, stream);
    const std::vector<std::string> periodic = recordStream(tmp / "periodic", 3, stream);
    ASSERT_EQ(6u, whole.size());
    EXPECT_EQ(whole, periodic);
    std::string joined;
    for (size_t f = 0; f < whole.size(); ++f) {
        // All files but the last must be full; the last holds the remainder, 5084 % 1000 = 84
        // bytes.
        EXPECT_EQ(f + 1 < whole.size() ? File : stream.size() % File, whole[f].size()) << "file " << f;
        joined += whole[f];
    }
    EXPECT_EQ(stream, joined);
}

// Periodic drains bound what a power cut costs: a pass at a time, nothing
// older than the period is off the medium, in the ring or in the file.
TEST_F(DrainModes, PeriodicDrainsLeaveAtMostThePeriodUnsynced)
{
    const uint32_t Period = 3;
    const size_t PerSecond = 40 * Frame;
    const int Seconds = 30;
    RingBuffer rb(4096);
    buffers_t aBuffer{};
    DrainPolicy policy(Period, File, Frame);
    policy.Start(0.0);
    LogOptions durable;
    durable.durable = true;
    Log log(dir, File, false, durable);
    const std::string second(PerSecond, 's');
    int drains = 0;
    for (int now = 1; now <= Seconds; ++now) {
        ASSERT_EQ(PerSecond, rb.Write(reinterpret_cast<const uint8_t*>(second.data()), PerSecond));
        const size_t due = policy.DueNow(now, rb.ReadSpace());
        if (due != 0) {
            Drain(log, aBuffer, rb, policy, due);
            ++drains;
            EXPECT_EQ(log.BytesInCurrentFile(), log.SyncedBytes()) << "drain at " << now << " s";
        }
        const uint64_t unsynced = rb.ReadSpace() + (log.BytesInCurrentFile() - log.SyncedBytes());
        EXPECT_LE(unsynced, Period * PerSecond) << "at " << now << " s";
    }
    EXPECT_EQ(Seconds / static_cast<int>(Period), drains);
    EXPECT_GT(log.CurrentFile(), 0u) << "the files rotated on the way";
}

TEST(WriteFailure, UnwrittenAudioText)
{
    EXPECT_EQ("0 frames (0.00 s) of captured audio not written", UnwrittenAudio(0, 48000));
    EXPECT_EQ("1 frame (0.00 s) of captured audio not written", UnwrittenAudio(1, 48000));
    EXPECT_EQ("72000 frames (1.50 s) of captured audio not written", UnwrittenAudio(72000, 48000));
    // This count is above the largest 32-bit value (4294967295), so a count cut to 32 bits would
    // show here.
    EXPECT_EQ("4320000000 frames (90000.00 s) of captured audio not written", UnwrittenAudio(4320000000u, 48000));
}

class LossReportTest : public DataDirTest {};

TEST_F(LossReportTest, CommentsSayWhatTheCountsGrewBy)
{
    {
        Log log(dir, File, false);
        LossReport losses;
        // Note takes running totals, not increments. The totals 0, 5, 6, 6 must give lines for 5
        // and 1 dropped frames, and nothing for the first and last call.
        losses.Note(log, 0, 0);
        losses.Note(log, 5, 0);
        losses.Note(log, 6, 1);
        losses.Note(log, 6, 1);
        testing::internal::CaptureStderr();
        // The overflow total rises from 1 to 3 here, so the log gets a line for the 2 new blocks
        // while stderr gets the totals of the whole run.
        losses.Summarize(log, 6, 3, 0);
        EXPECT_EQ("record: lost audio: 6 frames dropped (ring buffer full), 3 blocks with input overflow\n",
                  testing::internal::GetCapturedStderr());
    }
    const std::string comments = readFile(dir + "/R00000/Log_comments");
    const char* expected[] = {
        ": dropped 5 frames: ring buffer full\n",
        ": dropped 1 frame: ring buffer full\n",
        ": input overflow reported by the audio device in 1 block\n",
        ": input overflow reported by the audio device in 2 blocks\n",
    };
    // Each search starts just past the previous hit, so the lines must appear in this order and
    // one line cannot satisfy two expectations.
    size_t at = 0;
    for (const char* line : expected) {
        const size_t found = comments.find(line, at);
        ASSERT_NE(std::string::npos, found) << line << "in order in:\n" << comments;
        at = found + 1;
    }
    // Finding the expected lines does not rule out extra ones, so all lines of both kinds are
    // counted as well.
    size_t lines = 0;
    for (size_t p = comments.find(": dropped "); p != std::string::npos; p = comments.find(": dropped ", p + 1)) {
        ++lines;
    }
    for (size_t p = comments.find(": input "); p != std::string::npos; p = comments.find(": input ", p + 1)) {
        ++lines;
    }
    EXPECT_EQ(4u, lines) << "no line for a count that stood still:\n" << comments;
}

TEST_F(LossReportTest, NoLossNoLine)
{
    Log log(dir, File, false);
    LossReport losses;
    testing::internal::CaptureStderr();
    losses.Summarize(log, 0, 0, 0);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

} // namespace
