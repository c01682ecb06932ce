// Tests of the data log: layout and naming on disk, rotation, comments, and
// every failure message, each provoked by a real cause.
#include "Log.h"
#include "DataDirTest.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// Reaches file numbers of seven digits without making a million files.
struct LogTestAccess {
    // Only the counter changes: the open data file and the byte counts stay as they are. The next
    // NextFile counts on from n, so SetFile(log, 999999) followed by NextFile gives file 1000000,
    // with none of the numbers in between on disk.
    static void SetFile(Log& log, uint32_t n) { log.m_File = n; }
};

namespace {

using namespace testsupport;

void makeDir(const std::string& path, mode_t mode)
{
    ASSERT_EQ(0, mkdir(path.c_str(), mode)) << path << ": " << err(errno);
    // mkdir takes the umask off the mode, so 0777 under a umask of 022 would come out as 0755 and
    // shut out the unprivileged children. chmod sets the bits as asked. A failed ASSERT here
    // leaves this helper but not the test that called it.
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path << ": " << err(errno);
}

// Gives a path to the user the unprivileged children run as.
void handToChildUser(const std::string& path)
{
    // Only root can give files away, and only a test running as root has children under another
    // user; for anyone else the path already belongs to the right user. The number has to be the
    // user the children drop to, or cases that rely on an owner's rights would fail for another
    // reason.
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(path.c_str(), 65534, 65534)) << path << ": " << err(errno);
    }
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits. A path
    // that cannot be examined gives 0, which looks the same as mode 0, so compare the result with
    // a mode other than 0.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Bytes that differ from one position to the next, so that a misplaced or
// lost piece shows.
std::string pattern(size_t n, uint32_t seed)
{
    std::string bytes(n, '\0');
    // The same seed gives the same bytes again. Tests give each piece a seed of its own, so that
    // two pieces written in the wrong order differ from what is expected.
    std::mt19937 gen(seed);
    for (char& c : bytes) {
        c = static_cast<char>(gen() & 0xff);
    }
    return bytes;
}

std::string dataFile(const std::string& rundir, uint32_t n)
{
    char name[32];
    // Six digits is the least width, not the greatest: 1 gives "/D000001" and 1000000 gives
    // "/D1000000". The largest 32-bit number needs 13 bytes with the terminating zero, well within
    // the buffer.
    std::snprintf(name, sizeof name, "/D%06u", n);
    return rundir + name;
}

// True when permission bits can refuse access to the children that run the
// unprivileged cases: either we are not root, or root can drop to nobody.
bool permissionsCanBite()
{
    return geteuid() != 0 || canDropPrivileges();
}

const char* const NoRootReason =
    "running as root without a way to drop to an unprivileged user, so permission bits refuse nothing";

// Runs fn in a child (as an unprivileged user when asked) and returns the
// text it reported.
std::string inChild(bool unprivileged, const std::function<std::string()>& fn)
{
    std::string report;
    // What fn changes in memory stays in the child, so whatever the test wants to check has to be
    // part of the returned text. Changes on disk do remain and can be examined afterwards.
    const int status = runReporting(fn, report, unprivileged);
    EXPECT_EQ(0, status) << "child did not finish cleanly";
    return report;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    std::string::size_type end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Text after the last newline is kept and marked, so that a line cut short cannot pass for a
    // whole one: "a\nb" gives "a" and "b<no newline>". Empty text gives no lines at all, and an
    // empty line in the middle stays as an empty entry.
    if (start != text.size()) {
        lines.push_back(text.substr(start) + "<no newline>");
    }
    return lines;
}

// A comment line: a second of [from, to] as ctime renders it, ": ", the run
// directory, ": ", the text.
::testing::AssertionResult isCommentLine(const std::string& line, std::time_t from, std::time_t to,
                                         const std::string& rundir, const std::string& text)
{
    const std::string rest = ": " + rundir + ": " + text;
    // The length is checked first because compare throws when its start lies beyond the end of the
    // line. Asking for the exact length also refuses anything that follows the text.
    if (line.size() != 24 + rest.size() || line.compare(24, std::string::npos, rest) != 0) {
        return ::testing::AssertionFailure() << "'" << line << "' does not end in '" << rest << "' after 24 characters";
    }
    // The clock may tick between the test's own reading and the log's, so each second from the
    // first to the last reading is tried. ctime ends its text with a newline as its 25th
    // character; comparing 24 leaves that out.
    for (std::time_t t = from; t <= to; ++t) {
        if (line.compare(0, 24, std::string(std::ctime(&t)), 0, 24) == 0) {
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << "'" << line.substr(0, 24) << "' is not a time of the call";
}

// The data directory does not exist yet when a test begins. Tests that need something in it
// beforehand call makeDir, whose mkdir would fail on an existing directory; the others leave it to
// the Log constructor to create it.
class LogTest : public DataDirTest {
};

// ---------------------------------------------------------------- layout

TEST_F(LogTest, FreshDataDirectoryGetsFirstRunAndFile)
{
    {
        // The inner block ends the log's life before the checks further down, which look at what
        // the destructor leaves on disk.
        Log log(dir, 1000, true);
        EXPECT_EQ(0755u, modeOf(dir));
        EXPECT_EQ(0755u, modeOf(dir + "/R00000"));
        EXPECT_TRUE(exists(dir + "/R00000/D000000"));
        EXPECT_EQ("R00000", readFile(dir + "/.Log_cur_run"));
        EXPECT_EQ("D000000", readFile(dir + "/R00000/.Log_cur_file"));
        EXPECT_EQ(0u, log.CurrentRun());
        EXPECT_EQ(0u, log.CurrentFile());
        EXPECT_EQ(0u, log.BytesInCurrentFile());
        EXPECT_EQ(0u, log.TotalBytes());
        EXPECT_EQ("00000", log.CurrentRunAsString());
        EXPECT_EQ("000000", log.CurrentFileAsString());
        EXPECT_EQ(dir + "/R00000/000000", log.CurrentFilePath());
    }
    // Destroyed without data: an empty first file and nothing else.
    EXPECT_EQ(0, fileSize(dir + "/R00000/D000000"));
    EXPECT_FALSE(exists(dir + "/R00000/D000001"));
    EXPECT_FALSE(exists(dir + "/R00001"));
    EXPECT_FALSE(exists(dir + "/.Log_active"));
}

// The name becomes the last part of the test's name, so it must be unique within its list and hold
// nothing but letters and digits. The same goes for the name in the other case structs.
struct NumberingCase {
    const char* name;
    std::string runState;        // content of .Log_cur_run before the start
    uint32_t expectedRun;
    std::string expectedRunName;
};
// GoogleTest finds this through the argument's namespace, so it has to stand beside the type.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const NumberingCase& c, std::ostream* os) { *os << c.name; }

class LogNumbering : public LogTest, public ::testing::WithParamInterface<NumberingCase> {};

TEST_P(LogNumbering, NextRunFollowsRunState)
{
    const NumberingCase& c = GetParam();
    makeDir(dir, 0755);
    writeFile(dir + "/.Log_cur_run", c.runState);
    Log log(dir, 1000, false);
    EXPECT_EQ(c.expectedRun, log.CurrentRun());
    // CurrentRunAsString gives the number without its letter, so the "R" is cut off before
    // comparing: "R00005" becomes "00005".
    EXPECT_EQ(c.expectedRunName.substr(1), log.CurrentRunAsString());
    EXPECT_EQ(c.expectedRunName, readFile(dir + "/.Log_cur_run"));
    EXPECT_TRUE(exists(dir + "/" + c.expectedRunName + "/D000000"));
    EXPECT_EQ(dir + "/" + c.expectedRunName + "/000000", log.CurrentFilePath());
}

// The cases sit at the edges of the name's width and of the number's range. 99998 + 1 still fits
// five digits, 99999 + 1 makes the name one character longer, and 4294967294 + 1 is the last value
// that 32 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Runs, LogNumbering,
    ::testing::Values(NumberingCase{"AfterFour", "R00004", 5, "R00005"},
                      NumberingCase{"FiveDigitsFull", "R99998", 99999, "R99999"},
                      NumberingCase{"SixDigits", "R99999", 100000, "R100000"},
                      NumberingCase{"SevenCharacters", "R123455", 123456, "R123456"},
                      NumberingCase{"LargestNumber", "R4294967294", 4294967295u, "R4294967295"}),
    [](const ::testing::TestParamInfo<NumberingCase>& info) { return std::string(info.param.name); });

TEST_F(LogTest, RunsFollowOneAnother)
{
    for (uint32_t run = 0; run < 3; ++run) {
        // The log is destroyed at the end of each round, so the next one has nothing to go by but
        // the state file: run 0, then 1, then 2.
        Log log(dir, 1000, false);
        EXPECT_EQ(run, log.CurrentRun());
    }
    EXPECT_EQ("R00002", readFile(dir + "/.Log_cur_run"));
}

TEST_F(LogTest, FileNumbersAndPaths)
{
    makeDir(dir, 0755);
    writeFile(dir + "/.Log_cur_run", "R00006");
    Log log(dir, 1000, false);
    const std::string rundir = dir + "/R00007";
    // The constructor has already opened file 0, so the first NextFile gives 1.
    for (uint32_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(n, log.NextFile());
    }
    // The path names the number only; the file itself is D000003.
    EXPECT_EQ(rundir + "/000003", log.CurrentFilePath());
    EXPECT_EQ("000003", log.CurrentFileAsString());
    EXPECT_TRUE(exists(rundir + "/D000003"));
    EXPECT_EQ("D000003", readFile(rundir + "/.Log_cur_file"));

    // A file number of seven digits gives a name of eight characters.
    LogTestAccess::SetFile(log, 999999);
    EXPECT_EQ(1000000u, log.NextFile());
    EXPECT_TRUE(exists(rundir + "/D1000000"));
    EXPECT_EQ("D1000000", readFile(rundir + "/.Log_cur_file"));
    EXPECT_EQ("1000000", log.CurrentFileAsString());
    EXPECT_EQ(rundir + "/1000000", log.CurrentFilePath());

    // A new run starts its files at 0 again.
    log.NextRun();
    EXPECT_EQ(8u, log.CurrentRun());
    EXPECT_EQ(0u, log.CurrentFile());
    EXPECT_EQ("R00008", readFile(dir + "/.Log_cur_run"));
    EXPECT_EQ("D000000", readFile(dir + "/R00008/.Log_cur_file"));
}

TEST_F(LogTest, SymlinkToDirectoryIsAccepted)
{
    makeDir(dir, 0755);
    const std::string link = tmp / "link";
    ASSERT_EQ(0, symlink(dir.c_str(), link.c_str()));
    Log log(link, 1000, false);
    // The log builds its paths from the name it was given and does not resolve the link, while the
    // files themselves appear in the directory behind it.
    EXPECT_EQ(link + "/R00000/000000", log.CurrentFilePath());
    EXPECT_TRUE(exists(dir + "/R00000/D000000"));
    EXPECT_EQ("R00000", readFile(dir + "/.Log_cur_run"));
}

// -------------------------------------------------------------- rotation

TEST_F(LogTest, RotationAtTheMaximum)
{
    const uint32_t Max = 100;
    Log log(dir, Max, false);
    const std::string rundir = dir + "/R00000";
    const std::string full = pattern(Max, 1);
    const std::string one = pattern(1, 2);
    const std::string other = pattern(Max, 3);

    // SaveData returns 0 when the bytes went to the file already open and 1 when it had to begin a
    // new one first. The steps below depend on one another: 100 bytes fill file 0, 1 byte then
    // opens file 1, and 100 more open file 2, since 1 + 100 is past the maximum.
    EXPECT_EQ(0, log.SaveData(full.data(), full.size())) << "exactly the maximum fits an empty file";
    EXPECT_EQ(0u, log.CurrentFile());
    EXPECT_EQ(Max, log.BytesInCurrentFile());

    EXPECT_EQ(0, log.SaveData(one.data(), 0)) << "nothing to write, even into a full file";
    EXPECT_EQ(0u, log.CurrentFile());

    const std::string tooBig = pattern(Max + 1, 4);
    // A piece larger than the maximum would not fit even an empty file, so a new file cannot help.
    // It has to be refused before anything changes, which the unchanged file number and counts
    // below confirm.
    EXPECT_EQ("Log: save_data: amtb (101) too big", thrownBy([&] { log.SaveData(tooBig.data(), tooBig.size()); }));
    EXPECT_EQ(0u, log.CurrentFile());
    EXPECT_EQ(Max, log.BytesInCurrentFile());
    EXPECT_EQ(Max, log.TotalBytes());

    EXPECT_EQ(1, log.SaveData(one.data(), one.size())) << "a full file takes no more";
    EXPECT_EQ(1u, log.CurrentFile());
    EXPECT_EQ(1, log.SaveData(other.data(), other.size())) << "the maximum into a non-empty file";
    EXPECT_EQ(2u, log.CurrentFile());
    EXPECT_EQ(Max, log.BytesInCurrentFile());
    // 100 + 1 + 100 = 201 bytes. The refused 101 bytes are not in the total, and the total goes on
    // across files while the count for the current file starts again.
    EXPECT_EQ(2 * Max + 1, log.TotalBytes());

    // The log is still open here and nothing was flushed. These reads therefore also require that
    // SaveData has passed its bytes on to the system by the time it returns, including those in
    // the current file.
    EXPECT_EQ(full, readFile(dataFile(rundir, 0)));
    EXPECT_EQ(one, readFile(dataFile(rundir, 1)));
    EXPECT_EQ(other, readFile(dataFile(rundir, 2)));
    EXPECT_FALSE(exists(dataFile(rundir, 3)));
    EXPECT_EQ("D000002", readFile(rundir + "/.Log_cur_file"));
}

TEST_F(LogTest, ManyCallsKeepEveryByteInOrder)
{
    const uint32_t Max = 1000;
    // A model of what should be on disk, one string for each data file, beginning with the empty
    // file that the constructor opens. The loop applies the rotation rule to the model and
    // compares the log with it after each call.
    std::vector<std::string> files(1);
    uint32_t total = 0;
    {
        Log log(dir, Max, false);
        std::mt19937 gen(7);
        for (uint32_t call = 0; call < 400; ++call) {
            const uint32_t pick = gen() % 10;
            // One call in ten, on average, writes nothing and one in ten writes exactly the
            // maximum, since random lengths from 0 to 1000 would seldom hit these two edges. The
            // generator's seed is fixed, so a failing call number comes up again on the next run.
            const size_t n = pick == 0 ? 0 : pick == 1 ? Max : gen() % (Max + 1);
            const std::string bytes = pattern(n, call);
            int expected = 0;
            // With 600 bytes in the file, 400 more still fit, whereas 401 make 1001 and begin a
            // new file. A call with no bytes must not begin one, even when the current file is
            // full, hence the test for n.
            if (n > 0 && files.back().size() + n > Max) {
                files.emplace_back();
                expected = 1;
            }
            files.back() += bytes;
            total += static_cast<uint32_t>(n);
            ASSERT_EQ(expected, log.SaveData(bytes.data(), bytes.size())) << "call " << call << ", " << n << " bytes";
            ASSERT_EQ(files.size() - 1, log.CurrentFile());
            ASSERT_EQ(files.back().size(), log.BytesInCurrentFile());
            ASSERT_EQ(total, log.TotalBytes());
        }
    }
    const std::string rundir = dir + "/R00000";
    for (uint32_t f = 0; f < files.size(); ++f) {
        EXPECT_EQ(files[f], readFile(dataFile(rundir, f))) << "data file " << f;
    }
    // One file more than the model holds would mean a rotation too many, which comparing the
    // expected files alone would miss.
    EXPECT_FALSE(exists(dataFile(rundir, static_cast<uint32_t>(files.size()))));
}

// Maximum above 2^31: 2^31 bytes in the file plus 2^31 more wraps a 32-bit
// sum to 0. The bytes go to /dev/null, so nothing big lands on disk.
TEST_F(LogTest, RotationAboveTwoGigabytes)
{
    if (UnderThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer records every byte a write reads, 4 GiB here: gigabytes of shadow memory";
    }
    const size_t Half = size_t{1} << 31;
    // Pages that are only read need no memory of their own and read as zeros, so 2 GiB can be
    // handed over without being allocated. MAP_NORESERVE keeps the range from being counted
    // against swap space.
    void* area = mmap(nullptr, Half, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(MAP_FAILED, area) << err(errno);
    const char* bytes = static_cast<const char*>(area);

    Log log(dir, 4294967295u, false);
    const std::string rundir = dir + "/R00000";
    // Opening a file follows the link, so the names have to be taken before the log reaches these
    // numbers. File 0 is already an ordinary file by now, which is why NextFile moves on to file 1
    // before the first big write.
    ASSERT_EQ(0, symlink("/dev/null", dataFile(rundir, 1).c_str()));
    ASSERT_EQ(0, symlink("/dev/null", dataFile(rundir, 2).c_str()));
    log.NextFile();
    EXPECT_EQ(0, log.SaveData(bytes, Half));
    EXPECT_EQ(Half, log.BytesInCurrentFile());
    EXPECT_EQ(1, log.SaveData(bytes, Half)) << "2^31 + 2^31 is past the maximum";
    EXPECT_EQ(2u, log.CurrentFile());
    EXPECT_EQ(Half, log.BytesInCurrentFile());
    EXPECT_EQ(uint64_t{1} << 32, log.TotalBytes()) << "the total counts past 2^32";
    munmap(area, Half);
}

// -------------------------------------------------------------- comments

struct CommentCase {
    const char* name;
    bool defaultComments;
    // Calls Close before the destructor runs, so that the effect of both closing the log shows in
    // the comments.
    bool closeFirst;
    std::vector<std::string> expected;   // texts of the lines, in order
};
void PrintTo(const CommentCase& c, std::ostream* os) { *os << c.name; }

class LogComments : public LogTest, public ::testing::WithParamInterface<CommentCase> {};

TEST_P(LogComments, SameLineInBothFiles)
{
    const CommentCase& c = GetParam();
    // Read before the log exists and again after it is gone, so that the two times enclose the
    // moment of each comment.
    const std::time_t from = std::time(nullptr);
    {
        Log log(dir, 1000, c.defaultComments);
        log.Comment("first remark");
        log.Comment(std::string("second: with a colon"));
        if (c.closeFirst) {
            log.Close();
        }
    }
    const std::time_t to = std::time(nullptr);
    const std::string all = readFile(dir + "/Log_comments");
    // The two files must agree to the byte, times included: a line whose time was taken separately
    // for each file could differ when the second changes between them.
    EXPECT_EQ(all, readFile(dir + "/R00000/Log_comments"));
    const std::vector<std::string> lines = splitLines(all);
    // The loop indexes both lists with the same counter, so a differing number of lines has to end
    // the test here.
    ASSERT_EQ(c.expected.size(), lines.size()) << all;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(isCommentLine(lines[i], from, to, dir + "/R00000", c.expected[i]));
    }
}

// With default comments on, the constructor notes "init" and closing notes "close". An explicit
// Close followed by the destructor gives two "close" lines; with default comments off neither text
// appears.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogComments,
    ::testing::Values(
        CommentCase{"Default", true, false, {"init", "first remark", "second: with a colon", "close"}},
        CommentCase{"CloseThenDestroy", true, true, {"init", "first remark", "second: with a colon", "close", "close"}},
        CommentCase{"NoDefault", false, true, {"first remark", "second: with a colon"}}),
    [](const ::testing::TestParamInfo<CommentCase>& info) { return std::string(info.param.name); });

TEST_F(LogTest, CommentsOfEveryRunGatherInTheDataDirectory)
{
    const std::time_t from = std::time(nullptr);
    {
        Log log(dir, 1000, false);
        log.Comment("in run 0");
        log.NextRun();
        log.Comment("in run 1");
    }
    const std::time_t to = std::time(nullptr);
    const std::vector<std::string> all = splitLines(readFile(dir + "/Log_comments"));
    ASSERT_EQ(2u, all.size());
    EXPECT_TRUE(isCommentLine(all[0], from, to, dir + "/R00000", "in run 0"));
    EXPECT_TRUE(isCommentLine(all[1], from, to, dir + "/R00001", "in run 1"));
    // The data directory's file gathers the lines of both runs, while a run's own file holds just
    // the line written during that run. The newline is added back because splitLines takes it off.
    EXPECT_EQ(all[0] + "\n", readFile(dir + "/R00000/Log_comments"));
    EXPECT_EQ(all[1] + "\n", readFile(dir + "/R00001/Log_comments"));
}

TEST_F(LogTest, CommentGoesOnWhenOneFileFails)
{
    Log log(dir, 1000, false);
    // A directory in the file's place refuses to be opened for writing even by root, which
    // permission bits would not do. This works because default comments are off: an "init" line
    // would already have created the file, and mkdir would fail.
    makeDir(dir + "/Log_comments", 0755);   // the data directory's file cannot be opened
    log.Comment("still noted");
    const std::vector<std::string> lines = splitLines(readFile(dir + "/R00000/Log_comments"));
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(": still noted"));
}

// -------------------------------------------------------------- failures

enum class DatadirFailure { CantCreate, BadStat, NotADirectory };

struct DatadirCase {
    const char* name;
    // Set for causes made of permission bits. Root passes over those, so the log has to be
    // constructed by an unprivileged child, and the case is skipped where there is no such user to
    // switch to.
    bool unprivileged;
    std::function<std::string(const TempDir&)> setup;   // makes the cause, returns the data directory
    DatadirFailure failure;
    // The error whose text is quoted in the message; 0 where the message quotes none.
    int error;
};
void PrintTo(const DatadirCase& c, std::ostream* os) { *os << c.name; }

class LogDatadirFailure : public LogTest, public ::testing::WithParamInterface<DatadirCase> {};

TEST_P(LogDatadirFailure, ConstructorReportsIt)
{
    const DatadirCase& c = GetParam();
    if (c.unprivileged && !permissionsCanBite()) {
        GTEST_SKIP() << NoRootReason;
    }
    const std::string datadir = c.setup(tmp);
    std::string expected;
    switch (c.failure) {
    case DatadirFailure::CantCreate:
        // The space after the closing parenthesis belongs to the message, here and in the next
        // case.
        expected = "Log: can't create datadir '" + datadir + "' (" + err(c.error) + ") ";
        break;
    case DatadirFailure::BadStat:
        expected = "Log: bad stat on datadir '" + datadir + "' (" + err(c.error) + ") ";
        break;
    case DatadirFailure::NotADirectory:
        expected = "Log: datadir '" + datadir + "' exists, but is not a directory!";
        break;
    }
    // A failed start must leave the path as it was, neither creating what was absent nor removing
    // what was there.
    const bool existedBefore = exists(datadir);
    EXPECT_EQ(expected, inChild(c.unprivileged, [&] { return thrownBy([&] { Log log(datadir, 1000, true); }); }));
    EXPECT_EQ(existedBefore, exists(datadir));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LogDatadirFailure,
    ::testing::Values(
        DatadirCase{"MissingParent", false, [](const TempDir& t) { return t / "absent/data"; },
                    DatadirFailure::CantCreate, ENOENT},
        DatadirCase{"DanglingSymlink", false,
                    [](const TempDir& t) {
                        // Looking up the path follows the link and finds nothing, so the log goes
                        // on to create the directory. mkdir does not follow the link and finds the
                        // name taken, which is why a path that seems absent fails with EEXIST.
                        symlink((t / "nowhere").c_str(), (t / "dangling").c_str());
                        return t / "dangling";
                    },
                    DatadirFailure::CantCreate, EEXIST},
        DatadirCase{"ParentNotWritable", true,
                    [](const TempDir& t) {
                        // Mode 0555 lets the child look inside and see that "data" is absent, but
                        // not create it, so the failure comes from mkdir. Compare mode 0 in the
                        // "sealed" case, where the look itself is already refused.
                        makeDir(t / "locked", 0555);
                        return t / "locked/data";
                    },
                    DatadirFailure::CantCreate, EACCES},
        DatadirCase{"PathThroughRegularFile", false,
                    [](const TempDir& t) {
                        writeFile(t / "plain", "x");
                        return t / "plain/data";
                    },
                    DatadirFailure::BadStat, ENOTDIR},
        DatadirCase{"SymlinkLoop", false,
                    [](const TempDir& t) {
                        // The link points to itself, so following it never arrives and the lookup
                        // gives up with ELOOP.
                        symlink((t / "loop").c_str(), (t / "loop").c_str());
                        return t / "loop";
                    },
                    DatadirFailure::BadStat, ELOOP},
        DatadirCase{"ParentNotSearchable", true,
                    [](const TempDir& t) {
                        makeDir(t / "sealed", 0);
                        return t / "sealed/data";
                    },
                    DatadirFailure::BadStat, EACCES},
        DatadirCase{"PathIsAFile", false,
                    [](const TempDir& t) {
                        writeFile(t / "plain", "x");
                        return t / "plain";
                    },
                    DatadirFailure::NotADirectory, 0}),
    [](const ::testing::TestParamInfo<DatadirCase>& info) { return std::string(info.param.name); });

struct StartCase {
    const char* name;
    bool unprivileged;
    std::function<void(const std::string& datadir)> setup;
    // A plain function pointer, so the lambdas given for it cannot capture anything; the data
    // directory comes in as the argument.
    std::string (*expected)(const std::string& datadir);
    // Null when the start fails at making the run directory itself, since nothing new is left
    // behind then.
    const char* leftRunDir;   // made by the failed start, left empty
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class LogStartFailure : public LogTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(LogStartFailure, ConstructorReportsIt)
{
    const StartCase& c = GetParam();
    if (c.unprivileged && !permissionsCanBite()) {
        GTEST_SKIP() << NoRootReason;
    }
    // The data directory is writable for the child, so that the cause made by setup is the one
    // thing that can stop the start.
    makeDir(dir, 0777);
    handToChildUser(dir);
    c.setup(dir);
    EXPECT_EQ(c.expected(dir), inChild(c.unprivileged, [&] { return thrownBy([&] { Log log(dir, 1000, true); }); }));
    if (c.leftRunDir != nullptr) {
        // The run directory is made before the run state is written, so a failure at the state
        // leaves the directory behind. The data file comes later still and must not be there yet.
        EXPECT_TRUE(exists(dir + "/" + c.leftRunDir));
        EXPECT_FALSE(exists(dir + "/" + c.leftRunDir + "/D000000"));
    }
    EXPECT_FALSE(exists(dir + "/Log_comments")) << "no comment from a failed start";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LogStartFailure,
    ::testing::Values(
        StartCase{"NextRunDirectoryExists", false,
                  [](const std::string& d) { makeDir(d + "/R00000", 0755); },
                  [](const std::string& d) {
                      return "Log: next_run: can't mkdir '" + d + "/R00000' (" + err(EEXIST) + ")";
                  },
                  nullptr},
        StartCase{"ExistingRunNamedByState", false,
                  [](const std::string& d) {
                      // The state names run 1, so run 2 is next, and its directory is already
                      // there. The log reports the collision and does not look for a later free
                      // number.
                      writeFile(d + "/.Log_cur_run", "R00001");
                      makeDir(d + "/R00002", 0755);
                  },
                  [](const std::string& d) {
                      return "Log: next_run: can't mkdir '" + d + "/R00002' (" + err(EEXIST) + ")";
                  },
                  nullptr},
        StartCase{"RunStateIsADirectory", false,
                  [](const std::string& d) { makeDir(d + "/.Log_cur_run", 0755); },
                  [](const std::string& d) {
                      return "Log: next_run: can't open '" + d + "/.Log_cur_run' (" + err(EISDIR) + ")";
                  },
                  "R00000"},
        StartCase{"RunStateNotWritable", true,
                  [](const std::string& d) {
                      // The file can be read, so the number goes on to 3 and R00003 is made before
                      // the write is refused. Replacing a file needs no more than a writable
                      // directory, which the child has; the refusal expected here must therefore
                      // come from opening the state file itself.
                      writeFile(d + "/.Log_cur_run", "R00002");
                      chmod((d + "/.Log_cur_run").c_str(), 0444);
                  },
                  [](const std::string& d) {
                      return "Log: next_run: can't open '" + d + "/.Log_cur_run' (" + err(EACCES) + ")";
                  },
                  "R00003"},
        // An unreadable run-state file counts as absent: numbering starts
        // at 0 again and meets the existing R00000.
        StartCase{"RunStateUnreadable", true,
                  [](const std::string& d) {
                      writeFile(d + "/.Log_cur_run", "R00000");
                      // Writable but not readable for its owner, which is why the file is then
                      // handed to the child's user. With another owner the write could be refused
                      // as well, and the case would test something else.
                      chmod((d + "/.Log_cur_run").c_str(), 0200);
                      handToChildUser(d + "/.Log_cur_run");
                      // Damaged contents make the log look for the highest run directory, but a
                      // state it cannot read does not: it takes number 0 and runs into this
                      // directory. Had it looked, run 1 would have started.
                      makeDir(d + "/R00000", 0755);
                  },
                  [](const std::string& d) {
                      return "Log: next_run: can't mkdir '" + d + "/R00000' (" + err(EEXIST) + ")";
                  },
                  nullptr}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST_F(LogTest, UnreadableRunStateCountsAsAbsent)
{
    if (!permissionsCanBite()) {
        GTEST_SKIP() << NoRootReason;
    }
    makeDir(dir, 0777);
    handToChildUser(dir);
    writeFile(dir + "/.Log_cur_run", "R00041");
    chmod((dir + "/.Log_cur_run").c_str(), 0200);
    handToChildUser(dir + "/.Log_cur_run");
    // Run 0 shows that the 41 in the file went unread; otherwise the next run would be 42. The
    // number has to travel back as text because the log lives in the child.
    EXPECT_EQ("run 0", inChild(true, [&] {
                  Log log(dir, 1000, false);
                  return "run " + std::to_string(log.CurrentRun());
              }));
    EXPECT_TRUE(exists(dir + "/R00000/D000000"));
    // The check below reads the file, and a mode of 0200 would refuse that to a test that does not
    // run as root.
    chmod((dir + "/.Log_cur_run").c_str(), 0600);
    EXPECT_EQ("R00000", readFile(dir + "/.Log_cur_run"));
}

TEST_F(LogTest, FailedNextRunKeepsTheCurrentRun)
{
    Log log(dir, 1000, false);
    makeDir(dir + "/R00001", 0755);
    EXPECT_EQ("Log: next_run: can't mkdir '" + dir + "/R00001' (" + err(EEXIST) + ")", thrownBy([&] { log.NextRun(); }));
    // Making the directory is the step that can collide, so it has to come before the numbers, the
    // state file or the open data file are touched. The three checks and the write below look at
    // each of these.
    EXPECT_EQ(0u, log.CurrentRun());
    EXPECT_EQ(0u, log.CurrentFile());
    EXPECT_EQ("R00000", readFile(dir + "/.Log_cur_run"));
    // The data stream stays on the old run's file.
    EXPECT_EQ(0, log.SaveData("abc", 3));
    EXPECT_EQ("abc", readFile(dir + "/R00000/D000000"));
}

struct NextFileCase {
    const char* name;
    bool unprivileged;
    std::function<void(const std::string& rundir)> setup;
    const char* failing;      // the file that cannot be opened, in the run directory
    int error;
    // NextFile opens the data file first and writes the file state after it. A failure at the
    // state therefore finds the new data file already open, while a failure at the data file
    // leaves no stream at all.
    bool streamOpen;          // the new data file is open nonetheless
};
void PrintTo(const NextFileCase& c, std::ostream* os) { *os << c.name; }

class LogNextFileFailure : public LogTest, public ::testing::WithParamInterface<NextFileCase> {};

TEST_P(LogNextFileFailure, ReportsThePathThatFailed)
{
    const NextFileCase& c = GetParam();
    if (c.unprivileged && !permissionsCanBite()) {
        GTEST_SKIP() << NoRootReason;
    }
    Log log(dir, 10, false);
    const std::string rundir = dir + "/R00000";
    ASSERT_EQ(0, log.SaveData("abc", 3));
    c.setup(rundir);
    // The child works on its own copy of the log, so the counters after the failure are reported
    // as text. The files it makes or writes stay on disk for the checks at the end.
    const std::string report = inChild(c.unprivileged, [&] {
        std::string r = thrownBy([&] { log.NextFile(); });
        r += "\nfile " + std::to_string(log.CurrentFile()) + ", " + std::to_string(log.BytesInCurrentFile()) + " bytes\n";
        std::string saved;
        const std::string failed = thrownBy([&] { saved = "saved " + std::to_string(log.SaveData("xy", 2)); });
        // One of the two halves tells the outcome. A successful write gives "saved 0" followed by
        // "<nothing thrown>"; a failed one leaves saved empty and gives the message alone.
        return r + saved + failed;
    });
    std::string expected = "Log: next_file: can't open '" + rundir + "/" + c.failing + "' (" + err(c.error) + ")" +
        "\nfile 0, 3 bytes\n";
    // Without a data stream the next write has no file to go to.
    expected += c.streamOpen ? "saved 0<nothing thrown>" : "Log: save_data: bad write: " + err(EBADF);
    EXPECT_EQ(expected, report);
    EXPECT_EQ("abc", readFile(rundir + "/D000000"));
    if (c.streamOpen) {
        EXPECT_EQ("xy", readFile(rundir + "/D000001"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LogNextFileFailure,
    ::testing::Values(
        NextFileCase{"DataFileIsADirectory", false,
                     [](const std::string& r) { makeDir(r + "/D000001", 0755); }, "D000001", EISDIR, false},
        NextFileCase{"RunDirectoryNotWritable", true,
                     [](const std::string& r) { chmod(r.c_str(), 0555); }, "D000001", EACCES, false},
        NextFileCase{"FileStateIsADirectory", false,
                     [](const std::string& r) {
                         // The constructor has already written this file, so it has to go before a
                         // directory can take its name.
                         unlink((r + "/.Log_cur_file").c_str());
                         makeDir(r + "/.Log_cur_file", 0755);
                     },
                     ".Log_cur_file", EISDIR, true},
        NextFileCase{"FileStateNotWritable", true,
                     [](const std::string& r) {
                         // Opening up the run directory lets the child create D000001, so that the
                         // file state's own mode is what stops it.
                         chmod(r.c_str(), 0777);
                         chmod((r + "/.Log_cur_file").c_str(), 0444);
                     },
                     ".Log_cur_file", EACCES, true}),
    [](const ::testing::TestParamInfo<NextFileCase>& info) { return std::string(info.param.name); });

// /dev/full takes the place of the next data file: every write to it fails
// with ENOSPC, and the stream stays failed for the flush after it.
TEST_F(LogTest, BadWriteAndFailedFlush)
{
    Log log(dir, 10, false);
    const std::string rundir = dir + "/R00000";
    // Ten bytes fill file 0 to its maximum, so the next write has to begin file 1 and opens
    // /dev/full through the link made below.
    ASSERT_EQ(0, log.SaveData("0123456789", 10));
    ASSERT_EQ(0, symlink("/dev/full", dataFile(rundir, 1).c_str()));
    const std::string writeMessage = thrownBy([&] { log.SaveData("abc", 3); });
    const std::string flushMessage = thrownBy([&] { log.Flush(); });
    EXPECT_EQ("Log: save_data: bad write: " + err(ENOSPC), writeMessage);
    EXPECT_EQ("Log: next_file: error: " + err(ENOSPC), flushMessage);
    EXPECT_EQ(1u, log.CurrentFile()) << "the new file was begun";
    EXPECT_EQ(0u, log.BytesInCurrentFile());
    // The three bytes that failed count neither for the new file nor in the total; the ten are
    // those of file 0.
    EXPECT_EQ(10u, log.TotalBytes());
}

TEST_F(LogTest, FlushOfAHealthyStreamSucceeds)
{
    Log log(dir, 10, false);
    ASSERT_EQ(0, log.SaveData("abc", 3));
    EXPECT_EQ("<nothing thrown>", thrownBy([&] { log.Flush(); }));
    EXPECT_EQ("abc", readFile(dir + "/R00000/D000000"));
}

TEST_F(LogTest, SaveDataAfterCloseFails)
{
    Log log(dir, 10, true);
    log.Close();
    EXPECT_FALSE(exists(dir + "/.Log_active"));
    EXPECT_EQ("Log: save_data: bad write: " + err(EBADF), thrownBy([&] { log.SaveData("abc", 3); }));
    EXPECT_EQ(0u, log.TotalBytes());
    // A call without bytes returns before it needs a stream, so it succeeds even on a closed log.
    EXPECT_EQ(0, log.SaveData("abc", 0));
    // A new file opens a stream again.
    EXPECT_EQ(1u, log.NextFile());
    EXPECT_EQ(0, log.SaveData("abc", 3));
    EXPECT_EQ("abc", readFile(dir + "/R00000/D000001"));
}

// A real full disk: a small tmpfs filled until a write fails.
TEST_F(LogTest, FullDiskKeepsWhatWasWritten)
{
    const std::string mnt = tmp / "mnt";
    makeDir(mnt, 0755);
    const testsupport::ScopedTmpfs small(mnt, 256 * 1024);
    if (!small.refused().empty()) {
        GTEST_SKIP() << "cannot mount a small tmpfs to fill: " << small.refused();
    }

    const std::string datadir = mnt + "/data";
    const uint32_t Max = 50000;
    // Seven chunks make 49000 bytes and an eighth would pass 50000, so files change several times
    // before the 256 KiB are used up. The 1 MiB of input is four times what the disk holds, so the
    // loop ends by a failed write and not for want of bytes.
    const size_t Chunk = 7000;
    const std::string stream = pattern(1024 * 1024, 11);
    size_t accepted = 0;
    std::string message = "<nothing thrown>";
    uint32_t files = 0;
    {
        Log log(datadir, Max, false);
        while (accepted + Chunk <= stream.size()) {
            message = thrownBy([&] { log.SaveData(stream.data() + accepted, Chunk); });
            if (message != "<nothing thrown>") {
                break;
            }
            accepted += Chunk;
        }
        EXPECT_EQ(accepted, log.TotalBytes()) << "the failed call counts nothing";
        files = log.CurrentFile() + 1;
    }
    EXPECT_EQ("Log: save_data: bad write: " + err(ENOSPC), message);
    ASSERT_GT(accepted, 0u);

    std::string onDisk;
    for (uint32_t f = 0; f < files; ++f) {
        onDisk += readFile(dataFile(datadir + "/R00000", f));
    }
    ASSERT_GE(onDisk.size(), accepted) << "bytes written before the failure are gone";
    // The failing call may have stored the first part of its chunk before space ran out. The disk
    // may therefore hold more than was accepted, but less than one whole chunk more.
    EXPECT_LT(onDisk.size(), accepted + Chunk);
    // Compared as a condition, because a failed EXPECT_EQ would print both strings of random
    // bytes.
    EXPECT_TRUE(onDisk == stream.substr(0, onDisk.size())) << "the data files do not hold the bytes handed over";
}

// ---------------------------------------------------- damaged run state

struct DamagedCase {
    const char* name;
    std::string runState;
    std::vector<std::string> entries;   // made in the data directory; a trailing '/' makes a directory
    uint32_t expectedRun;
};
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class LogDamagedRunState : public LogTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(LogDamagedRunState, NumberingGoesOnAfterTheHighestRunDirectory)
{
    const DamagedCase& c = GetParam();
    makeDir(dir, 0755);
    writeFile(dir + "/.Log_cur_run", c.runState);
    for (const std::string& e : c.entries) {
        // Lets a case place a plain file under a run-like name, to show that it is not taken for a
        // run.
        if (e.back() == '/') {
            makeDir(dir + "/" + e.substr(0, e.size() - 1), 0755);
        } else {
            writeFile(dir + "/" + e, "");
        }
    }
    Log log(dir, 1000, false);
    EXPECT_EQ(c.expectedRun, log.CurrentRun());
    EXPECT_EQ("R" + log.CurrentRunAsString(), readFile(dir + "/.Log_cur_run"));
}

// A state that names no run makes the highest run directory decide, and the next number follows
// it. "R000" is too short to be believed, though it would read as 0, and "R00004x" is not taken as
// 4. In OnlyRunDirectoriesCount, R00009 is a plain file and the other odd names lack the letter R
// or a pure number, so R00001 is highest and 2 comes next. Directories are compared as numbers:
// 1234567 beats 5. With no runs at all the first is 0.
INSTANTIATE_TEST_SUITE_P(
    States, LogDamagedRunState,
    ::testing::Values(
        DamagedCase{"EmptyNoRuns", "", {}, 0},
        DamagedCase{"EmptyWithRuns", "", {"R00000/", "R00003/", "R00001/"}, 4},
        DamagedCase{"OnlyTheLetter", "R", {"R00002/"}, 3},
        DamagedCase{"CutShort", "R000", {"R00007/"}, 8},
        DamagedCase{"Garbage", "\x01garbage\xff", {"R00001/"}, 2},
        DamagedCase{"TrailingGarbage", "R00004x", {"R00001/"}, 2},
        DamagedCase{"TooLargeForANumber", "R99999999999", {"R00001/"}, 2},
        DamagedCase{"OnlyRunDirectoriesCount",
                    "junk",
                    {"R00001/", "R00009", "S00012/", "R12a/", "R/", "Rxyz/"},
                    2},
        DamagedCase{"WideRunDirectory", "", {"R1234567/", "R00005/"}, 1234568},
        // A hand edit that left a newline still names the run.
        DamagedCase{"TrailingNewline", "R00004\n", {}, 5}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ durability

std::vector<std::string> namesIn(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    // readdir gives names in no particular order, so they are sorted to compare equal to a written
    // list. Hidden names are included, which is how leftover state and guard files show up.
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

class LogStateFiles : public LogTest, public ::testing::WithParamInterface<bool> {};

// A second name (hard link) for a state file shows whether it was emptied
// and written in place (the link would follow) or replaced by a new file.
TEST_P(LogStateFiles, ReplacedWholeWithNothingLeftBeside)
{
    LogOptions options;
    options.durable = GetParam();
    makeDir(dir, 0755);
    writeFile(dir + "/.Log_cur_run", "R00002");
    // It must neither be read as the state nor stand in the way of the next replacement. The
    // listing at the end shows that it is gone.
    writeFile(dir + "/.Log_cur_run.new", "R0");   // left by a power cut during a replacement
    ASSERT_EQ(0, link((dir + "/.Log_cur_run").c_str(), (tmp / "old_run_state").c_str()));
    {
        Log log(dir, 1000, false, options);
        const std::string rundir = dir + "/R00003";
        EXPECT_EQ("R00003", readFile(dir + "/.Log_cur_run"));
        // The second name still leads to the old file with its old text, so the state was put in
        // place as a new file and the old one was not overwritten.
        EXPECT_EQ("R00002", readFile(tmp / "old_run_state"));
        EXPECT_EQ("D000000", readFile(rundir + "/.Log_cur_file"));
        ASSERT_EQ(0, link((rundir + "/.Log_cur_file").c_str(), (tmp / "old_file_state").c_str()));

        ASSERT_EQ(0, log.SaveData("abc", 3));
        EXPECT_EQ(1u, log.NextFile());
        ASSERT_EQ(0, log.SaveData("de", 2));
        EXPECT_EQ("D000001", readFile(rundir + "/.Log_cur_file"));
        EXPECT_EQ("D000000", readFile(tmp / "old_file_state"));
        log.NextRun();
        EXPECT_EQ("R00004", readFile(dir + "/.Log_cur_run"));
        EXPECT_EQ("D000000", readFile(dir + "/R00004/.Log_cur_file"));
    }
    // The log was destroyed above, so its guard file must be gone too. Default comments are off
    // and none were written, which is why no Log_comments appears.
    EXPECT_EQ((Names{".Log_cur_run", "R00003", "R00004"}), namesIn(dir));
    EXPECT_EQ((Names{".Log_cur_file", "D000000", "D000001"}), namesIn(dir + "/R00003"));
    EXPECT_EQ((Names{".Log_cur_file", "D000000"}), namesIn(dir + "/R00004"));
    EXPECT_EQ("abc", readFile(dir + "/R00003/D000000"));
    EXPECT_EQ("de", readFile(dir + "/R00003/D000001"));
}

INSTANTIATE_TEST_SUITE_P(Modes, LogStateFiles, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Durable" : "Default");
                         });

// A state file that cannot be written keeps its old content whole.
struct StateWriteCase {
    const char* name;
    bool nextRun;   // otherwise NextFile
    int error;      // ENOSPC: a full tmpfs; EFBIG: a file-size limit of 0
};
void PrintTo(const StateWriteCase& c, std::ostream* os) { *os << c.name; }

class LogStateWriteFailure : public LogTest, public ::testing::WithParamInterface<StateWriteCase> {};

TEST_P(LogStateWriteFailure, ReportedAndTheOldStateKept)
{
    const StateWriteCase& c = GetParam();
    std::string datadir = dir;
    const std::string mnt = tmp / "mnt";
    // Declared before the log on purpose: locals are destroyed in reverse order, so the log closes
    // its files on the small disk before the disk is unmounted. An empty path means that nothing
    // was mounted.
    struct Unmount {
        std::string at;
        ~Unmount()
        {
            if (!at.empty()) {
                unmount(at);
            }
        }
    } unmountLater;
    if (c.error == ENOSPC) {
        makeDir(mnt, 0755);
        const std::string why = mountTmpfs(mnt, 64 * 1024);
        if (!why.empty()) {
            GTEST_SKIP() << "cannot mount a small tmpfs to fill: " << why;
        }
        unmountLater.at = mnt;
        datadir = mnt + "/data";
    }
    LogOptions options;
    options.durable = true;
    // Made before the disk is filled, so that run 0 and its state files are whole and there is an
    // old state to keep.
    Log log(datadir, 1000, false, options);
    const std::string rundir = datadir + "/R00000";
    if (c.error == ENOSPC) {
        // Every block taken; inodes are left, so files and directories can
        // still be made, empty.
        const int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_LE(0, fd);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    const std::string report = inChild(false, [&] {
        if (c.error == EFBIG) {
            // Going past the file-size limit raises SIGXFSZ, which ends the process by default.
            // With the signal ignored the write returns EFBIG instead, and the log can report it.
            signal(SIGXFSZ, SIG_IGN);
            // Under a limit of 0 files can still be created but not given any bytes, so the
            // failure falls on writing the state. The limit is set in the child, which leaves the
            // test process free to write.
            const rlimit none{0, 0};
            setrlimit(RLIMIT_FSIZE, &none);
        }
        return thrownBy([&] {
            if (c.nextRun) {
                log.NextRun();
            } else {
                log.NextFile();
            }
        });
    });
    const std::string state = c.nextRun ? datadir + "/.Log_cur_run" : rundir + "/.Log_cur_file";
    EXPECT_EQ(std::string("Log: ") + (c.nextRun ? "next_run" : "next_file") + ": can't write '" + state + "' (" +
                  err(c.error) + ")",
              report);
    // The new text was to go into a file beside the state, so a failed write leaves the old name
    // and content untouched. The unfinished file has to be removed as well, as the next check
    // shows.
    EXPECT_EQ(c.nextRun ? "R00000" : "D000000", readFile(state));
    EXPECT_FALSE(exists(state + ".new"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LogStateWriteFailure,
    ::testing::Values(StateWriteCase{"RunStateFullDisk", true, ENOSPC},
                      StateWriteCase{"RunStateFileSizeLimit", true, EFBIG},
                      StateWriteCase{"FileStateFullDisk", false, ENOSPC},
                      StateWriteCase{"FileStateFileSizeLimit", false, EFBIG}),
    [](const ::testing::TestParamInfo<StateWriteCase>& info) { return std::string(info.param.name); });

TEST_F(LogTest, SyncOfTheCurrentDataFile)
{
    Log log(dir, 10, false);
    const std::string rundir = dir + "/R00000";
    ASSERT_EQ(0, log.SaveData("abc", 3));
    EXPECT_EQ("<nothing thrown>", thrownBy([&] { log.Sync(); }));
    EXPECT_EQ("abc", readFile(rundir + "/D000000"));
    // A file that cannot be synchronised at all holds nothing to bring to
    // the medium: not a failure.
    ASSERT_EQ(0, symlink("/dev/null", dataFile(rundir, 1).c_str()));
    EXPECT_EQ(1u, log.NextFile());
    ASSERT_EQ(0, log.SaveData("abc", 3));
    EXPECT_EQ("<nothing thrown>", thrownBy([&] { log.Sync(); }));
    EXPECT_EQ(2u, log.NextFile());
    log.Close();
    EXPECT_EQ("Log: sync: bad sync: " + err(EBADF), thrownBy([&] { log.Sync(); })) << "no data file is open";
}

// Bytes written into the page cache of a device that cannot store them:
// bringing them to the medium fails, wherever the log does it.
enum class SyncPoint { Sync, NextFile, Close, SyncForClose };
struct SyncFailureCase {
    const char* name;
    SyncPoint point;
};
void PrintTo(const SyncFailureCase& c, std::ostream* os) { *os << c.name; }

class LogSyncFailure : public LogTest, public ::testing::WithParamInterface<SyncFailureCase> {};

TEST_P(LogSyncFailure, IsNotLost)
{
    const SyncFailureCase& c = GetParam();
    const std::string mnt = tmp / "disk";
    makeDir(mnt, 0755);
    FailingDisk disk(mnt);
    if (!disk.why().empty()) {
        GTEST_SKIP() << "no failing disk to write to: " << disk.why();
    }
    const std::time_t from = std::time(nullptr);
    // The log's own directory is on a healthy disk and just data file 1 leads to the failing one.
    // State files and comments can therefore still be written, and the failure can be noted.
    Log log(dir, 1000, true);
    const std::string rundir = dir + "/R00000";
    ASSERT_EQ(0, log.SaveData("kept", 4));
    ASSERT_EQ(0, symlink(disk.device().c_str(), dataFile(rundir, 1).c_str()));
    ASSERT_EQ(1u, log.NextFile());
    // This succeeds, because the bytes go no further than the page cache. The error comes to light
    // when something forces them out to the device.
    ASSERT_EQ(0, log.SaveData("lost", 4));
    // The loop device passes the backing file's ENOSPC on, or says EIO.
    const auto failed = [](const std::string& message, const std::string& prefix) {
        return message == prefix + err(EIO) || message == prefix + err(ENOSPC);
    };
    switch (c.point) {
    case SyncPoint::Sync: {
        const std::string message = thrownBy([&] { log.Sync(); });
        EXPECT_TRUE(failed(message, "Log: sync: bad sync: ")) << message;
        break;
    }
    case SyncPoint::NextFile: {
        const std::string message = thrownBy([&] { log.NextFile(); });
        EXPECT_TRUE(failed(message, "Log: next_file: bad sync: ")) << message;
        // NextFile brings the old file to the medium before it begins another. When that fails the
        // number stays at 1 and D000002 is not made, but the old stream is closed, so the next
        // write fails with EBADF.
        EXPECT_EQ(1u, log.CurrentFile());
        EXPECT_FALSE(exists(dataFile(rundir, 2))) << "a new file was begun after the failure";
        EXPECT_EQ("Log: save_data: bad write: " + err(EBADF), thrownBy([&] { log.SaveData("abc", 3); }));
        break;
    }
    // Both cases end in the same Close and the same checks; SyncForClose merely has its extra
    // calls made first.
    case SyncPoint::SyncForClose:
    case SyncPoint::Close: {
        if (c.point == SyncPoint::SyncForClose) {
            // Said to the caller, noted once, and not tried again by Close.
            const std::string said = log.SyncForClose();
            EXPECT_TRUE(failed(said, "sync failed: ")) << said;
            // The second call repeats the first answer and must not add another comment, which the
            // line count below would reveal.
            EXPECT_EQ(said, log.SyncForClose());
            // None of the 4 bytes accepted into the current file count as synced, although
            // SaveData reported no error for them.
            EXPECT_EQ(0u, log.SyncedBytes());
            EXPECT_EQ(4u, log.BytesInCurrentFile());
        }
        log.Close();
        const std::time_t to = std::time(nullptr);
        const std::vector<std::string> lines = splitLines(readFile(rundir + "/Log_comments"));
        // The lines are "init", the sync failure and "close". If Close noted the failure again
        // after SyncForClose, there would be four.
        ASSERT_EQ(3u, lines.size());
        EXPECT_TRUE(isCommentLine(lines[0], from, to, rundir, "init"));
        // substr throws when its start lies beyond the end, so a line too short to hold a time is
        // kept whole. It then fails the next check and is shown in the message.
        const std::string noted = lines[1].size() > 24 ? lines[1].substr(24) : lines[1];
        EXPECT_TRUE(failed(noted, ": " + rundir + ": sync failed: ")) << lines[1];
        EXPECT_TRUE(isCommentLine(lines[2], from, to, rundir, "close"));
        // Closing runs to its end despite the failed sync: the last comment is written and the
        // guard file removed.
        EXPECT_FALSE(exists(dir + "/.Log_active"));
        break;
    }
    }
    EXPECT_EQ("kept", readFile(dataFile(rundir, 0)));
}

INSTANTIATE_TEST_SUITE_P(
    Points, LogSyncFailure,
    ::testing::Values(SyncFailureCase{"Sync", SyncPoint::Sync}, SyncFailureCase{"NextFile", SyncPoint::NextFile},
                      SyncFailureCase{"Close", SyncPoint::Close},
                      SyncFailureCase{"SyncForClose", SyncPoint::SyncForClose}),
    [](const ::testing::TestParamInfo<SyncFailureCase>& info) { return std::string(info.param.name); });

} // namespace
