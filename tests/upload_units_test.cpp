// record-upload's rooms on their own: the export's names read back, the
// store's failures classed from rclone's words, the space and hours
// settings, the config's guard, the state between runs and the metrics.
#include "Backlog.h"
#include "Credentials.h"
#include "OutputNames.h"
#include "Rclone.h"
#include "SpacePolicy.h"
#include "UploadMetrics.h"
#include "UploadState.h"
#include "Uploader.h"

#include "FrameTime.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

using testsupport::TempDir;

// Names built by the writer's own functions are fed back to ParseOutputName, so writer and reader
// cannot drift apart unnoticed; the hand-written literals pin the forms the reader has to turn
// down.
TEST(UploadNames, ExportNamesReadBackAndOthersDoNot)
{
    // The millisecond part is 0 because a name carries whole seconds only, as in 20261215_081645;
    // any other value would be lost in the name and the comparison of ms with t would fail.
    const int64_t t = UtcMsFromCivil(2026, 12, 15, 8, 16, 45, 0);
    struct Case {
        std::string name;
        std::string prefix; // "" when it is no export name
    };
    // A number counts as an output suffix only when it stands directly before the date. So
    // board7_2_20261215_081645 gives the prefix board7, while the 3 in site_3_north stays part of
    // the prefix. The suffix starts at 2 and has no leading zero, which is why _1_ and _02_ are
    // refused.
    const Case cases[] = {
        {CandidateName(BaseName("board7", t), 1, "flac"), "board7"},
        {CandidateName(BaseName("site_3_north", t), 2, "wav"), "site_3_north"},
        {BaseName("board 7", t) + ".spectra", "board 7"},
        {"b_20261215_081645_20261215_081645.flac", ""}, // a prefix the export refuses
        {TemporaryName(CandidateName(BaseName("board7", t), 1, "flac")), ""},
        {"board7_20261215_081645_1.flac", ""},   // n = 1 is the plain name
        {"board7_20261215_081645_02.flac", ""},
        {"board7_20261215_081645", ""},          // no extension
        {"board7_20261215_081645.", ""},
        {"board7_20261340_081645.flac", ""},     // no such day
        {"board7_20261215_246145.flac", ""},
        {"-x_20261215_081645.flac", ""},         // a prefix the export refuses
        {"_20261215_081645.flac", ""},
        {"D000002", ""},
        {"board7_2026121_081645.flac", ""},
        {"board7_2_20261215_081645.flac", "board7"},   // the second output of that second
        {"board7_12_20261215_081645.spectra", "board7"},
        {"board7_02_20261215_081645.flac", ""},        // not a suffix the export writes
        {"board7_1_20261215_081645.flac", ""},
    };
    for (const Case& c : cases) {
        std::string prefix;
        int64_t ms = 0;
        // An empty expected prefix doubles as the mark for a refused name. What ParseOutputName
        // leaves in prefix and ms after a refusal is not checked, so callers should not rely on
        // it.
        EXPECT_EQ(ParseOutputName(c.name, prefix, ms), !c.prefix.empty()) << c.name;
        if (!c.prefix.empty()) {
            EXPECT_EQ(prefix, c.prefix) << c.name;
            EXPECT_EQ(ms, t) << c.name;
        }
    }
    // The day folders come from the time argument, not from the file name: x.flac holds no date
    // and still lands under 2026/12/15.
    EXPECT_EQ(RemotePathOf("board7", t, "x.flac"), "board7/2026/12/15/x.flac");
    // Exactly one slash ends up between remote and path, whether or not the remote already ends in
    // one. After a bare colon none is added, since on some rclone backends archive:/a/b means a
    // path from the root rather than one relative to the remote's default directory.
    EXPECT_EQ(JoinRemote("archive:bucket", "a/b"), "archive:bucket/a/b");
    EXPECT_EQ(JoinRemote("archive:bucket/", "a/b"), "archive:bucket/a/b");
    EXPECT_EQ(JoinRemote("archive:", "a/b"), "archive:a/b");
}

// rclone's standard error as it comes (retries, then the last word, the
// cause on a line of its own): the store's reason, without request ids,
// and its class.
TEST(UploadStoreFailures, TheStoresWordsAndTheirClass)
{
    struct Case {
        std::string err;
        std::string reason;
        FailureReason klass;
    };
    // The last dated entry supplies the reason: its timestamp and ERROR marker go, its
    // continuation lines are joined with "; ", and the text is cut before the request id. An
    // object name such as "a: " stays when the ERROR entry is the only one. Both 403 answers class
    // as Auth though their words differ, and a broken config section falls through to Other.
    const Case cases[] = {
        {"2027/01/03 02:14:10 ERROR : Attempt 1/1 failed with 1 errors and: RequestError: send request failed\n"
         "caused by: Head \"http://127.0.0.1:1/x/y\": dial tcp 127.0.0.1:1: connect: connection refused\n"
         "2027/01/03 02:14:10 Failed to copyto: RequestError: send request failed\n"
         "caused by: Head \"http://127.0.0.1:1/x/y\": dial tcp 127.0.0.1:1: connect: connection refused\n",
         "Failed to copyto: RequestError: send request failed; caused by: Head \"http://127.0.0.1:1/x/y\": dial tcp "
         "127.0.0.1:1: connect: connection refused",
         FailureReason::Network},
        {"2027/01/03 01:58:05 ERROR : f5: Failed to copy: NoSuchBucket: The specified bucket does not exist.\n"
         "\tstatus code: 404, request id: tx5e68, host id: tx5e68\n"
         "2027/01/03 01:58:05 Failed to copyto: NoSuchBucket: The specified bucket does not exist.\n"
         "\tstatus code: 404, request id: tx79f6, host id: tx79f6\n",
         "Failed to copyto: NoSuchBucket: The specified bucket does not exist.; status code: 404", FailureReason::Bucket},
        {"2027/01/03 01:58:11 Failed to md5sum: SignatureDoesNotMatch: The request signature we calculated does not "
         "match the signature you provided. Check your key and signing method.\n"
         "\tstatus code: 403, request id: tx50ad, host id: tx50ad\n",
         "Failed to md5sum: SignatureDoesNotMatch: The request signature we calculated does not match the signature "
         "you provided. Check your key and signing method.; status code: 403",
         FailureReason::Auth},
        {"2027/01/03 02:10:15 Failed to copyto: Forbidden: Forbidden\n\tstatus code: 403, request id: tx1, host id: tx1\n",
         "Failed to copyto: Forbidden: Forbidden; status code: 403", FailureReason::Auth},
        {"2027/01/03 02:10:15 ERROR : a: Failed to copy: ServiceUnavailable: Please reduce your request rate.\n"
         "\tstatus code: 503, request id: tx2\n",
         "a: Failed to copy: ServiceUnavailable: Please reduce your request rate.; status code: 503",
         FailureReason::Server},
        {"2027/01/03 02:10:15 ERROR : a: Failed to copy: QuotaExceeded: Upload exceeds quota.\n"
         "\tstatus code: 413\n",
         "a: Failed to copy: QuotaExceeded: Upload exceeds quota.; status code: 413", FailureReason::Space},
        {"2027/01/03 02:10:15 Failed to create file system for \"x:y\": didn't find section in config file\n",
         "Failed to create file system for \"x:y\": didn't find section in config file", FailureReason::Other},
    };
    for (const Case& c : cases) {
        const std::string reason = Rclone::Reason(c.err);
        EXPECT_EQ(reason, c.reason);
        // The class is taken from the shortened reason, not from the raw output, so whatever
        // Reason drops is out of reach for ClassifyStoreFailure. Shortening it further could
        // change classes.
        EXPECT_EQ(ClassifyStoreFailure(reason), c.klass) << reason;
    }
}

TEST(UploadSettings, KeepFreeAndHours)
{
    struct Size {
        const char* text;
        bool ok;
        // Only percentages depend on the size of the file system: 10% of 1000 MiB is 100 MiB.
        // Absolute sizes pass through unclamped, so 2G stays 2 GiB although the file system is
        // smaller. Units are powers of 1024, and a bare number is bytes.
        uint64_t bytesOf1000M; // on a file system of 1000 MiB
    };
    const Size sizes[] = {
        {"10%", true, 100ull << 20}, {"0%", true, 0},           {"90%", true, 900ull << 20},
        {"500M", true, 500ull << 20}, {"2G", true, 2ull << 30}, {"4096", true, 4096},
        {"91%", false, 0},            {"-1M", false, 0},        {"10 %", false, 0},
        {"10X", false, 0},            {"", false, 0},           {"M", false, 0},
    };
    for (const Size& s : sizes) {
        // A new policy for each case keeps a value accepted earlier from standing in for one the
        // parser failed to set. The parser returns an empty string on success and a complaint
        // otherwise.
        SpacePolicy p;
        EXPECT_EQ(ParseKeepFree(s.text, p).empty(), s.ok) << s.text;
        if (s.ok) {
            EXPECT_EQ(KeepFreeBytes(p, 1000ull << 20), s.bytesOf1000M) << s.text;
        }
    }
    SpacePolicy p;
    EXPECT_EQ(p.whenFull, WhenFull::Keep); // every recorded minute kept unless the board says otherwise
    EXPECT_EQ(ParseWhenFull("give-up-oldest", p), "");
    EXPECT_EQ(p.whenFull, WhenFull::GiveUpOldest);
    EXPECT_NE(ParseWhenFull("delete", p), "");

    for (const char* ok : {"24h", "90m", "1s", "2d"}) {
        EXPECT_EQ(CheckDuration(ok), "") << ok;
    }
    // A duration is one whole number followed by one unit. The unit is required, and compound
    // forms such as 1h30m are refused along with signs and spaces.
    for (const char* bad : {"", "h", "24", "24x", "-1h", "1h30m", "24 h"}) {
        EXPECT_NE(CheckDuration(bad), "") << bad;
    }

    struct Hours {
        const char* text;
        bool ok;
        long at;   // second of the day
        long left; // seconds left in the window then
    };
    // The start belongs to the window and the end does not: 09:30:00 leaves 27000 seconds,
    // 09:29:59 and 06:00:00 leave 0. A window may cross midnight, so at 23:00 the window
    // 22:00-06:00 has one hour left today plus six tomorrow. Equal ends are refused rather than
    // read as a whole day, which is written 00:00-24:00.
    const Hours hours[] = {
        {"22:00-06:00", true, 23 * 3600, 7 * 3600},  {"22:00-06:00", true, 5 * 3600 + 59 * 60, 60},
        {"22:00-06:00", true, 6 * 3600, 0},          {"22:00-06:00", true, 12 * 3600, 0},
        {"09:30-17:00", true, 9 * 3600 + 1800, 27000}, {"09:30-17:00", true, 9 * 3600 + 1799, 0},
        {"00:00-24:00", true, 0, 86400},             {"10:00-10:00", false, 0, 0},
        {"25:00-06:00", false, 0, 0},                {"9:30-17:00", false, 0, 0},
        {"09:30-17:00x", false, 0, 0},
    };
    for (const Hours& h : hours) {
        // Both values pass untouched from ParseHours to SecondsLeftInWindow, so their unit is a
        // matter between those two functions and is not fixed here.
        int from = -1, to = -1;
        EXPECT_EQ(ParseHours(h.text, from, to).empty(), h.ok) << h.text;
        if (h.ok) {
            EXPECT_EQ(SecondsLeftInWindow(from, to, h.at), h.left) << h.text << " at " << h.at;
        }
    }
}

// A config with the store's keys that anyone but its owner may read is
// refused; one that only its owner may read is taken.
TEST(UploadCredentials, ConfigOpenToOthersIsRefused)
{
    TempDir tmp;
    // The file name matters: further down ChooseRcloneConfig has to find rclone.conf by itself in
    // the directory named by CREDENTIALS_DIRECTORY.
    const std::string path = tmp / "rclone.conf";
    testsupport::writeFile(path, "[a]\ntype = s3\n");
    struct Case {
        mode_t mode;
        bool ok;
    };
    // Read permission for the group alone (0640) or for others alone (0604) is enough to be
    // refused.
    for (const Case c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false}, Case{0660, false}}) {
        chmod(path.c_str(), c.mode);
        const std::string wrong = CheckRcloneConfig(path);
        EXPECT_EQ(wrong.empty(), c.ok) << std::oct << c.mode << ": " << wrong;
    }
    // A named file that does not exist is an error, whereas an empty path passes because it names
    // no file to guard.
    EXPECT_NE(CheckRcloneConfig(tmp / "none"), "");
    EXPECT_EQ(CheckRcloneConfig(""), "");
    setenv("CREDENTIALS_DIRECTORY", tmp.path().c_str(), 1);
    EXPECT_EQ(ChooseRcloneConfig(""), path);
    // An explicitly named config wins over the credentials directory and is returned as given.
    EXPECT_EQ(ChooseRcloneConfig("/etc/x.conf"), "/etc/x.conf");
    // The variable has to go before the next part, or the credentials directory would still supply
    // the config instead of the home directory.
    unsetenv("CREDENTIALS_DIRECTORY");

    // Nothing named: rclone's own file, guarded as well.
    const std::string home = tmp / "home";
    testsupport::removeTree(home);
    ASSERT_EQ(system(("mkdir -p '" + home + "/.config/rclone'").c_str()), 0);
    testsupport::writeFile(home + "/.config/rclone/rclone.conf", "[a]\ntype = s3\n");
    chmod((home + "/.config/rclone/rclone.conf").c_str(), 0644);
    const char* savedHome = std::getenv("HOME");
    // The values are copied into strings because a later setenv or unsetenv may invalidate what
    // getenv returned. The null test comes first since a std::string must not be built from a null
    // pointer.
    const std::string keptHome = savedHome != nullptr ? savedHome : "";
    const char* savedConfig = std::getenv("RCLONE_CONFIG");
    const std::string keptConfig = savedConfig != nullptr ? savedConfig : "";
    setenv("HOME", home.c_str(), 1);
    // In rclone's own search both of these variables can point to a config ahead of the one under
    // HOME, so a value from the developer's shell would change the result.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("RCLONE_CONFIG");
    EXPECT_EQ(ChooseRcloneConfig(""), home + "/.config/rclone/rclone.conf");
    // ChooseRcloneConfig has to return the real path of the default file: had it returned an empty
    // string, CheckRcloneConfig would pass and this file with mode 0644 would go unguarded.
    EXPECT_NE(CheckRcloneConfig(ChooseRcloneConfig("")), "");
    setenv("HOME", keptHome.c_str(), 1);
    // Restored only if it was set before, so that unset does not turn into set but empty. The
    // saved pointer serves as a flag here and is not read through.
    if (savedConfig != nullptr) {
        setenv("RCLONE_CONFIG", keptConfig.c_str(), 1);
    }
}

// What one run leaves is what the next reads: names with spaces, a torn
// last line (a cut mid-write of an older version) left out.
TEST(UploadStateFiles, RoundTrip)
{
    TempDir tmp;
    {
        UploadState s;
        // Loading from an empty directory succeeds, as on a first run. Load also tells the state
        // where it lives, since Save takes no path, so it has to come first.
        ASSERT_EQ(s.Load(tmp.path()), "");
        s.proven["board 7_20261215_081645.flac"] = ProvenFile{123, 456789, "0123456789abcdef0123456789abcdef"};
        s.refused["b_20261215_081645.flac"] = FileStamp{5, 6};
        s.outage = Outage{true, FailureReason::Bucket, 1797322800};
        // 2 to the power 40 does not fit in 32 bits, so a counter narrowed on its way to or from
        // disk would show.
        s.counters.sentBytes = 1ull << 40;
        s.counters.failures[static_cast<int>(FailureReason::Changed)] = 3;
        s.counters.givenUp = 2;
        s.counters.lastProvenUnix = 1797322801;
        ASSERT_EQ(s.Save(), "");
    }
    // The torn record is appended after a complete save; it must neither count as an entry nor
    // cost the good one before it.
    testsupport::writeFile(tmp / "proven", testsupport::readFile(tmp / "proven") + "99 12 abc");
    UploadState r;
    ASSERT_EQ(r.Load(tmp.path()), "");
    // The count is checked before the lookups, because operator[] on a standard map inserts a
    // missing key and would hide a wrong number of entries.
    ASSERT_EQ(r.proven.size(), 1u);
    EXPECT_EQ(r.proven["board 7_20261215_081645.flac"].md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(r.proven["board 7_20261215_081645.flac"].mtimeNs, 456789);
    // The extra parentheses are needed: braces do not shield a comma from the preprocessor, which
    // would otherwise split FileStamp{5, 6} into two macro arguments.
    EXPECT_TRUE((r.refused["b_20261215_081645.flac"] == FileStamp{5, 6}));
    EXPECT_TRUE(r.outage.on);
    EXPECT_EQ(r.outage.reason, FailureReason::Bucket);
    EXPECT_EQ(r.counters.sentBytes, 1ull << 40);
    EXPECT_EQ(r.counters.failures[static_cast<int>(FailureReason::Changed)], 3u);
    EXPECT_EQ(r.counters.givenUp, 2u);
    EXPECT_EQ(r.counters.lastProvenUnix, 1797322801);
}

TEST(UploadMetricsText, NamesAndValues)
{
    Counters c;
    c.sentBytes = 42;
    c.failures[static_cast<int>(FailureReason::Auth)] = 1;
    c.deletedByPolicy = 5;
    // With nothing waiting the age must be 0, not the distance from the epoch to the given time,
    // which a zero timestamp would yield if subtracted blindly.
    const std::string idle = UploadMetricsText(Backlog{}, c, 1797322800);
    // The newline on either side of a sample makes the match cover a whole line, so 0 cannot match
    // the start of a longer value. A reason without failures is still written, with value 0, so
    // its series exists before the first failure.
    for (const char* line :
         {"\nrecord_upload_waiting_files 0\n", "\nrecord_upload_waiting_bytes 0\n",
          "\nrecord_upload_oldest_waiting_age_seconds 0\n", "\nrecord_upload_last_proven_timestamp_seconds 0\n",
          "\nrecord_upload_sent_bytes_total 42\n", "\nrecord_upload_failures_total{reason=\"auth\"} 1\n",
          "\nrecord_upload_failures_total{reason=\"other\"} 0\n", "\nrecord_upload_deleted_by_policy_total 5\n",
          "\nrecord_upload_given_up_total 0\n", "# TYPE record_upload_sent_bytes_total counter\n",
          "# TYPE record_upload_waiting_files gauge\n"}) {
        EXPECT_NE(idle.find(line), std::string::npos) << line << idle;
    }
    // Prometheus' own linter takes it as it is.
    TempDir tmp;
    testsupport::writeFile(tmp / "record-upload.prom", idle);
    // promtool has to be on the PATH: any exit status but 0, including the shell's for a command
    // not found, fails the test rather than skipping it. Its own output is discarded, so the
    // metrics text is printed instead.
    EXPECT_EQ(system(("promtool check metrics < '" + tmp / "record-upload.prom" + "' >/dev/null 2>&1").c_str()), 0)
        << "promtool check metrics:\n" << idle;
    // The third value is in milliseconds while the clock argument is in seconds. 1000LL makes the
    // product 64 bits wide, as it would overflow an int. The oldest file is two hours old, hence
    // 7200.
    Backlog waiting{3, 900, (1797322800 - 7200) * 1000LL};
    EXPECT_NE(UploadMetricsText(waiting, c, 1797322800).find("\nrecord_upload_oldest_waiting_age_seconds 7200\n"),
              std::string::npos);
}
