// record-upload end to end against a real object store (OpenStack Swift
// with s3api, started once for the whole binary on loopback ports): a day
// of real exports, a single-part and a multipart file proven by their
// stored MD5, a store that dies mid-upload, an upload killed mid-file,
// wrong keys and a missing bucket, a file changed after its export, and a
// card that fills while the store is away, under each space policy.
#include "E2eSupport.h"
#include "ExportFixture.h"
#include "StoreHarness.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
namespace fx = exportfixture;
using Env = std::map<std::string, std::string>;

const auto Timeout = 300s;

class UploadStore : public store::StoreTest {};

using e2e::listDir;
using store::dated;

// A FLAC file of sox's white noise (about 106 kB a second once encoded),
// with STREAMINFO's MD5, as the flac tool writes it.
void makeFlac(const std::string& path, double seconds)
{
    int status = 0;
    const std::string out =
        store::command("sox -q -n -r 48000 -c 2 -b 16 -e signed -t raw - synth " + std::to_string(seconds) +
                           " whitenoise 2>/dev/null | flac -s -f --force-raw-format --endian=little --sign=signed "
                           "--channels=2 --bps=16 --sample-rate=48000 -o '" + path + "' - 2>&1",
                       &status);
    ASSERT_EQ(status, 0) << path << ": " << out;
}

// Real exports: runs made by the exporter's fixture, exported by
// record-export with this prefix into out.
void exportRuns(const TempDir& tmp, const std::string& station, const std::vector<fx::Run>& runs,
                const std::string& out)
{
    const std::string data = tmp / ("data-" + station);
    fx::makeDataDir(data, runs);
    mkdir(out.c_str(), 0755);
    mkdir((tmp / "export-scratch").c_str(), 0755);
    const e2e::Outcome o =
        e2e::run({RECORD_EXPORT_BIN, "--no-spectra", "--no-day", "--prefix", station, "-o", out, data}, {}, tmp / "export-scratch", Timeout);
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
}

std::map<std::string, std::string> metrics(const std::string& dir)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(fx::readFile(dir + "/record-upload.prom"));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '#') {
            values[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
        }
    }
    return values;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// One board: its export directory, state and metrics, and its upload.
struct Board {
    Board(const TempDir& tmp, const std::string& name)
        : out(tmp / (name + "-out")), state(tmp / (name + "-state")), prom(tmp / (name + "-prom")),
          scratch(tmp / (name + "-scratch"))
    {
        mkdir(out.c_str(), 0755);
        mkdir(prom.c_str(), 0755);
        mkdir(scratch.c_str(), 0755);
    }
    std::vector<std::string> args(const std::string& remote, const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> a = {RECORD_UPLOAD_BIN, "--state", state, "--metrics", prom};
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(out);
        a.push_back(remote);
        return a;
    }
    e2e::Outcome upload(const Env& env, const std::string& remote, const std::vector<std::string>& extra = {}) const
    {
        return e2e::run(args(remote, extra), env, scratch, Timeout);
    }
    std::string out, state, prom, scratch;
};

// Live processes whose command line holds text.
int processesNaming(const std::string& text)
{
    int n = 0;
    for (const auto& pid : listDir("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string cmdline = fx::readFile("/proc/" + pid + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        const std::string stat = fx::readFile("/proc/" + pid + "/stat");
        const size_t paren = stat.rfind(')');
        const bool zombie = paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
        n += !zombie && cmdline.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

} // namespace

// A day of real exports over midnight UTC, with a file written beside one
// of them: every file lands under its station and UTC date, is proven by
// its MD5, in recording order; a second run sends nothing again.
TEST_F(UploadStore, ADayOfExportsLandsUnderItsDatesAndIsNotSentTwice)
{
    TempDir tmp;
    ASSERT_EQ(S().makeBucket("day"), "");
    Board board(tmp, "stationA");
    // Three runs of a file each (a recorder restarted): 23:59:30 on the
    // 15th, then 00:00:10 and 09:00 on the 16th (UTC).
    std::vector<fx::Run> runs(3);
    const int64_t starts[] = {1797379170, 1797379210, 1797411600};
    for (size_t i = 0; i < runs.size(); ++i) {
        runs[i].fileBytes = {4 * 1920000};
        runs[i].comments = {"Start of recording"};
        runs[i].startUtcSeconds = starts[i];
        runs[i].seed = static_cast<uint32_t>(3 + i);
    }
    exportRuns(tmp, "stationA", runs, board.out);
    std::vector<std::string> exported = listDir(board.out);
    ASSERT_EQ(exported.size(), 6u); // each output and its MD5 record
    // What a later export step writes beside an output goes with it.
    const std::string beside = exported[0].substr(0, exported[0].rfind('.')) + ".spectra";
    fx::writeFile(board.out + "/" + beside, std::string(100000, 's'));
    exported = listDir(board.out);

    const e2e::Outcome o = board.upload(S().remoteEnv(), "s3t:day");
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err << o.out;
    EXPECT_EQ(o.err, "");
    std::vector<std::string> expected;
    for (const auto& name : exported) {
        expected.push_back(dated(name));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(S().list("day"), expected);
    EXPECT_NE(std::count_if(expected.begin(), expected.end(),
                            [](const std::string& p) { return p.find("/2026/12/16/") != std::string::npos; }),
              0);
    // Oldest first: the proofs in the order of the names' times.
    size_t last = 0;
    for (const auto& name : exported) {
        const size_t at = o.out.find(board.out + "/" + name + " -> s3t:day/" + dated(name));
        ASSERT_NE(at, std::string::npos) << name << "\n" << o.out;
        EXPECT_GE(at, last) << name << " out of order\n" << o.out;
        last = at;
        const auto h = S().head("day", dated(name));
        EXPECT_EQ(h.at("etag"), store::md5Of(board.out + "/" + name)) << name;
    }
    auto m = metrics(board.prom);
    EXPECT_EQ(m["record_upload_waiting_files"], "0");
    EXPECT_NE(m["record_upload_last_proven_timestamp_seconds"], "0");
    const std::string sent = m["record_upload_sent_bytes_total"];
    uint64_t bytes = 0;
    for (const auto& name : exported) {
        bytes += static_cast<uint64_t>(testsupport::fileSize(board.out + "/" + name));
    }
    EXPECT_EQ(sent, std::to_string(bytes));

    const e2e::Outcome again = board.upload(S().remoteEnv(), "s3t:day");
    ASSERT_TRUE(again.exited && again.status == 0) << again.describe() << again.err;
    EXPECT_NE(again.out.find("0 proven now, 0 waiting"), std::string::npos) << again.out;
    EXPECT_EQ(metrics(board.prom)["record_upload_sent_bytes_total"], sent);
    // The proof noted is lost (a cut before it was written): the next run
    // asks the store again, proves the files without sending them.
    unlink((board.state + "/proven").c_str());
    const e2e::Outcome reproved = board.upload(S().remoteEnv(), "s3t:day");
    ASSERT_TRUE(reproved.exited && reproved.status == 0) << reproved.describe() << reproved.err;
    EXPECT_NE(reproved.out.find(std::to_string(exported.size()) + " proven now"), std::string::npos) << reproved.out;
    EXPECT_EQ(metrics(board.prom)["record_upload_sent_bytes_total"], sent);
}

// A 5 MB file goes in one part (its ETag is its MD5), a 60 MB file in
// parts (its stored MD5 is rclone's X-Amz-Meta-Md5chksum); each is proven
// by that, and a store whose copy does not match is caught either way.
TEST_F(UploadStore, SingleAndMultipartFilesAreProvenByTheStoresMd5)
{
    TempDir tmp;
    ASSERT_EQ(S().makeBucket("sizes"), "");
    struct Case {
        const char* name;
        double seconds;
        bool multipart;
        const char* tamper;
    };
    const Case cases[] = {
        {"sz_20261215_080000.flac", 47, false, "content"},  // about 5 MB
        {"sz_20261215_090000.flac", 565, true, "md5meta"},  // about 60 MB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board(tmp, std::string("sz") + (c.multipart ? "multi" : "single"));
        const std::string path = board.out + "/" + c.name;
        makeFlac(path, c.seconds);
        const off_t size = testsupport::fileSize(path);
        EXPECT_TRUE(c.multipart ? size > 55000000 : (size > 4000000 && size < 6000000)) << size;
        const std::string md5 = store::md5Of(path);

        // A store that keeps something else: never counted archived.
        Env spoiled = S().remoteEnv();
        spoiled["TAMPER"] = c.tamper;
        spoiled["TAMPER_PORT"] = std::to_string(S().port());
        const e2e::Outcome bad = board.upload(spoiled, "s3t:sizes", {"--rclone", RCLONE_TAMPER, "--keep-free", "100M"});
        EXPECT_TRUE(bad.exited && bad.status == 1) << bad.describe() << bad.err;
        EXPECT_NE(bad.err.find("differs from " + path), std::string::npos) << bad.err;
        EXPECT_EQ(metrics(board.prom)["record_upload_waiting_files"], "1");
        EXPECT_TRUE(testsupport::exists(path));

        const e2e::Outcome o = board.upload(S().remoteEnv(), "s3t:sizes");
        ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
        EXPECT_NE(o.out.find("(MD5 " + md5 + " proven)"), std::string::npos) << o.out;
        const auto h = S().head("sizes", dated(c.name));
        ASSERT_FALSE(h.empty());
        if (c.multipart) {
            EXPECT_EQ(h.count("x-static-large-object"), 1u);
            const std::string b64 =
                store::command("python3 -c 'import base64, binascii, sys; "
                               "print(base64.b64encode(binascii.unhexlify(sys.argv[1])).decode(), end=\"\")' " + md5);
            EXPECT_EQ(h.at("x-object-meta-md5chksum"), b64);
        } else {
            EXPECT_EQ(h.count("x-static-large-object"), 0u);
            EXPECT_EQ(h.at("etag"), md5);
        }
        EXPECT_EQ(metrics(board.prom)["record_upload_waiting_files"], "0");
    }
}

// The store dies (every server SIGKILLed) while a 60 MB file is on its way:
// nothing under the file's name; the outage said once over two runs, with
// the store's reason; once the store is back the next run completes it.
TEST_F(UploadStore, StoreKilledMidUploadThenBack)
{
    TempDir tmp;
    ASSERT_EQ(S().makeBucket("cut"), "");
    Board board(tmp, "cutboard");
    const std::string name = "cut_20261215_100000.flac";
    makeFlac(board.out + "/" + name, 565);
    e2e::Child up(board.scratch);
    up.start(board.args("s3t:cut", {"--bwlimit", "6M"}), S().remoteEnv());
    // Parts are on their way once the segments container holds one.
    bool sending = false;
    for (int i = 0; i < 600 && !sending; ++i) {
        sending = !S().swiftList("cut+segments").empty();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(sending) << up.err();
    S().kill();
    const e2e::Outcome o = up.finish(Timeout);
    EXPECT_TRUE(o.exited && o.status == 3) << o.describe() << o.err;
    EXPECT_EQ(count(o.err, "fails (network)"), 1u) << o.err;
    EXPECT_NE(o.err.find("connection refused"), std::string::npos) << o.err;
    const e2e::Outcome still = board.upload(S().remoteEnv(), "s3t:cut");
    EXPECT_TRUE(still.exited && still.status == 3) << still.describe() << still.err;
    EXPECT_EQ(still.err, "") << "the outage was said again";
    auto m = metrics(board.prom);
    EXPECT_EQ(m["record_upload_failures_total{reason=\"network\"}"], "2");
    EXPECT_EQ(m["record_upload_waiting_files"], "1");

    ASSERT_TRUE(S().restart());
    EXPECT_TRUE(S().head("cut", dated(name)).empty()) << "a part-sent object under its final name";
    const e2e::Outcome back = board.upload(S().remoteEnv(), "s3t:cut");
    ASSERT_TRUE(back.exited && back.status == 0) << back.describe() << back.err;
    EXPECT_NE(back.err.find("answers again"), std::string::npos) << back.err;
    EXPECT_EQ(metrics(board.prom)["record_upload_waiting_files"], "0");
    EXPECT_EQ(S().list("cut"), std::vector<std::string>{dated(name)});
}

// The upload itself killed mid-file (SIGKILL, as a power cut would end it):
// its transfer ends with it, nothing under the final name; the next run
// sends the file whole and clears the cut upload's parts away.
TEST_F(UploadStore, UploadKilledMidFile)
{
    TempDir tmp;
    ASSERT_EQ(S().makeBucket("killed"), "");
    Board board(tmp, "killboard");
    const std::string name = "kill_20261215_110000.flac";
    makeFlac(board.out + "/" + name, 565);
    e2e::Child up(board.scratch);
    up.start(board.args("s3t:killed", {"--bwlimit", "6M"}), S().remoteEnv());
    bool sending = false;
    for (int i = 0; i < 600 && !sending; ++i) {
        sending = !S().swiftList("killed+segments").empty();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(sending) << up.err();
    up.signal(SIGKILL);
    up.finish(Timeout);
    // No rclone left sending the file on its own (the kernel ends it with
    // its parent; give it a few seconds under load).
    bool alone = true;
    for (int i = 0; i < 100 && alone; ++i) {
        alone = processesNaming(dated(name)) != 0;
        if (alone) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_FALSE(alone) << "the transfer outlived the upload";
    EXPECT_TRUE(S().head("killed", dated(name)).empty()) << "an object under the final name";
    // The cut upload's parts are older than a second by the time the next
    // run has sent the file whole; that run clears them from the store.
    std::this_thread::sleep_for(1500ms);
    const e2e::Outcome o = board.upload(S().remoteEnv(), "s3t:killed", {"--parts-max-age", "1s"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_EQ(S().head("killed", dated(name)).at("x-object-meta-md5chksum").empty(), false);
    EXPECT_EQ(S().list("killed"), std::vector<std::string>{dated(name)});
    // Parts are "<key>/<upload id>/<n>": only the finished upload's are left.
    std::set<std::string> uploads;
    for (const auto& part : S().swiftList("killed+segments")) {
        uploads.insert(part.substr(0, part.rfind('/')));
    }
    EXPECT_EQ(uploads.size(), 1u) << "the cut upload's parts are still in the store";
}

// The store refuses: each reason said once, in the store's words, counted
// by its class; nothing proven, nothing deleted; the secret nowhere in what
// the upload writes. A config open to others is refused before anything.
TEST_F(UploadStore, RefusalsAreSaidOnceAndKeepEverything)
{
    TempDir tmp;
    ASSERT_EQ(S().makeBucket("refusing"), "");
    const std::string secret = "not-the-secret-9f3c";
    struct Case {
        const char* what;
        Env env;
        const char* remote;
        const char* reason;
        const char* words;
    };
    const Case cases[] = {
        {"wrong keys", S().remoteEnv(secret), "s3t:refusing", "auth", "status code: 403"},
        {"missing bucket", S().remoteEnv(), "s3t:nosuchbucket", "bucket", "NoSuchBucket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board board(tmp, std::string("refused-") + c.reason);
        makeFlac(board.out + "/ref_20261215_120000.flac", 2);
        for (int run = 0; run < 2; ++run) {
            const e2e::Outcome o = board.upload(c.env, c.remote, {"--keep-free", "90%"});
            EXPECT_TRUE(o.exited && o.status == 3) << o.describe() << o.err;
            EXPECT_EQ(count(o.err, "\n"), run == 0 ? 1u : 0u) << o.err;
            if (run == 0) {
                EXPECT_NE(o.err.find(std::string("fails (") + c.reason + "): "), std::string::npos) << o.err;
                EXPECT_NE(o.err.find(c.words), std::string::npos) << o.err;
            }
            EXPECT_EQ(o.err.find(secret), std::string::npos);
            EXPECT_EQ(o.out.find(secret), std::string::npos);
        }
        EXPECT_TRUE(testsupport::exists(board.out + "/ref_20261215_120000.flac"));
        auto m = metrics(board.prom);
        EXPECT_EQ(m[std::string("record_upload_failures_total{reason=\"") + c.reason + "\"}"], "2");
        EXPECT_EQ(m["record_upload_waiting_files"], "1");
        EXPECT_EQ(m["record_upload_last_proven_timestamp_seconds"], "0");
        for (const auto& f : listDir(board.state)) {
            EXPECT_EQ(fx::readFile(board.state + "/" + f).find(secret), std::string::npos) << f;
        }
        EXPECT_EQ(fx::readFile(board.prom + "/record-upload.prom").find(secret), std::string::npos);
    }
    EXPECT_TRUE(S().list("nosuchbucket").empty());

    // The keys in a file others may read: one line, nothing done.
    Board board(tmp, "openconfig");
    const std::string config = tmp / "rclone.conf";
    fx::writeFile(config, "[s3t]\ntype = s3\nsecret_access_key = " + secret + "\n");
    chmod(config.c_str(), 0644);
    const e2e::Outcome o = board.upload(S().remoteEnv(), "s3t:refusing", {"--rclone-config", config});
    EXPECT_TRUE(o.exited && o.status == 2) << o.describe();
    EXPECT_EQ(count(o.err, "\n"), 1u) << o.err;
    EXPECT_NE(o.err.find(config + " is open to other users (mode 0644)"), std::string::npos) << o.err;
    EXPECT_FALSE(testsupport::exists(board.state));
}

// Exports changed after they were written, against the MD5 records their
// export wrote: a byte of the audio changed is refused and said once, its
// copy kept out of the store; tags edited by a GUANO tool (the audio still
// matches its STREAMINFO) go as they are now; a WAV file has no audio check
// of its own, and its record alone catches the change. The others go on.
TEST_F(UploadStore, AFileChangedAfterItsExportIsRefused)
{
    struct Case {
        const char* format;
        const char* change; // "audio", "tags" or "" (untouched)
        bool refused;
    };
    const Case cases[] = {
        {"flac", "audio", true}, {"flac", "tags", false}, {"flac", "", false},
        {"wav", "audio", true}, {"wav", "", false},
    };
    ASSERT_EQ(S().makeBucket("changed"), "");
    for (const char* format : {"flac", "wav"}) {
        SCOPED_TRACE(format);
        TempDir tmp;
        Board board(tmp, std::string("chg") + format);
        std::vector<const Case*> mine;
        for (const Case& c : cases) {
            if (std::string(c.format) == format) {
                mine.push_back(&c);
            }
        }
        std::vector<fx::Run> runs(mine.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            runs[i].fileBytes = {4 * 960000};
            runs[i].comments = {"Start of recording"};
            runs[i].startUtcSeconds += static_cast<int64_t>(i) * 3600;
            runs[i].seed = static_cast<uint32_t>(7 + i);
        }
        const std::string data = tmp / "data";
        fx::makeDataDir(data, runs);
        mkdir(board.out.c_str(), 0755);
        mkdir((tmp / "export-scratch").c_str(), 0755);
        const e2e::Outcome exported = e2e::run({RECORD_EXPORT_BIN, "--no-spectra", "--no-day", "--format", format, "--prefix",
                                                std::string("chg") + format, "-o", board.out, data},
                                               {}, tmp / "export-scratch", Timeout);
        ASSERT_TRUE(exported.exited && exported.status == 0) << exported.describe() << exported.err;
        std::vector<std::string> outputs;
        for (const std::string& n : listDir(board.out)) {
            if (n.size() < 4 || n.compare(n.size() - 4, 4, ".md5") != 0) {
                outputs.push_back(n);
            }
        }
        ASSERT_EQ(outputs.size(), mine.size());
        std::vector<std::string> expected;
        for (const std::string& n : listDir(board.out)) {
            expected.push_back(dated(n));
        }
        for (size_t i = 0; i < mine.size(); ++i) {
            const std::string path = board.out + "/" + outputs[i];
            const std::string change = mine[i]->change;
            if (change == "audio") {
                // A byte of the audio changed in place, as a tool or a
                // failing card would.
                std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(testsupport::fileSize(path) / 2);
                f.put('\x5a');
            } else if (change == "tags") {
                ASSERT_EQ(std::system(("metaflac --set-tag='Species Manual ID=Myotis daubentonii' '" + path + "'").c_str()), 0);
            }
            if (mine[i]->refused) {
                expected.erase(std::find(expected.begin(), expected.end(), dated(outputs[i])));
            }
        }
        std::sort(expected.begin(), expected.end());
        for (int pass = 0; pass < 2; ++pass) {
            const e2e::Outcome o = board.upload(S().remoteEnv(), "s3t:changed");
            EXPECT_TRUE(o.exited && o.status == 1) << o.describe() << o.err;
            for (size_t i = 0; i < mine.size(); ++i) {
                const std::string path = board.out + "/" + outputs[i];
                EXPECT_EQ(count(o.err, path + ": changed since it was exported ("),
                          mine[i]->refused && pass == 0 ? 1u : 0u) << path << "\n" << o.err;
                EXPECT_TRUE(testsupport::exists(path));
            }
        }
        std::vector<std::string> stored;
        for (const std::string& p : S().list("changed")) {
            if (p.rfind(std::string("chg") + format + "/", 0) == 0) {
                stored.push_back(p);
            }
        }
        EXPECT_EQ(stored, expected);
        auto m = metrics(board.prom);
        EXPECT_EQ(m["record_upload_failures_total{reason=\"changed\"}"], "1");
        EXPECT_EQ(m["record_upload_waiting_files"], "1");
    }
}

// The card fills while the store is away. Archived copies go first, oldest
// first; then "keep" keeps every unarchived file (and says so), while
// "give-up-oldest" deletes the oldest unarchived ones, each named, until
// the room is back.
TEST_F(UploadStore, CardFillsWhileTheStoreIsAway)
{
    ASSERT_EQ(S().makeBucket("full"), "");
    for (const std::string policy : {"keep", "give-up-oldest"}) {
        SCOPED_TRACE(policy);
        TempDir tmp;
        Board board(tmp, "full");
        testsupport::ScopedTmpfs card(board.out, 32 << 20);
        if (!card.refused().empty()) {
            GTEST_SKIP() << "no tmpfs: " << card.refused();
        }
        // Two files archived while the store answered, then four more.
        const std::string one = tmp / "one.flac";
        makeFlac(one, 30); // about 3.2 MB: eight of them leave less than half the card free
        auto place = [&](const std::string& n) {
            store::command("cp '" + one + "' '" + board.out + "/" + n + "'");
        };
        for (const char* n : {"full_20261215_000000.flac", "full_20261215_010000.flac"}) {
            place(n);
        }
        const std::vector<std::string> keepFree = {"--keep-free", "50%", "--when-full", policy};
        ASSERT_EQ(board.upload(S().remoteEnv(), "s3t:full", keepFree).status, 0);
        const std::vector<std::string> later = {"full_20261215_020000.flac", "full_20261215_030000.flac",
                                                "full_20261215_040000.flac", "full_20261215_050000.flac",
                                                "full_20261215_060000.flac", "full_20261215_070000.flac"};
        for (const auto& n : later) {
            place(n);
        }
        // A store nobody answers at: a port just freed.
        const int closed = std::stoi(store::command(
            "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'"));
        const e2e::Outcome o = board.upload(S().remoteEnv("testing", closed), "s3t:full", keepFree);
        EXPECT_TRUE(o.exited && o.status == 3) << o.describe() << o.err;
        // The archived ones went first, both.
        EXPECT_FALSE(testsupport::exists(board.out + "/full_20261215_000000.flac"));
        EXPECT_FALSE(testsupport::exists(board.out + "/full_20261215_010000.flac"));
        EXPECT_NE(o.out.find("removed 2 archived files from full_20261215_000000.flac on"), std::string::npos)
            << o.out;
        auto m = metrics(board.prom);
        EXPECT_EQ(m["record_upload_deleted_by_policy_total"], "2");
        struct statvfs fs;
        ASSERT_EQ(statvfs(board.out.c_str(), &fs), 0);
        const bool roomBack = fs.f_bavail * 2 >= fs.f_blocks;
        const std::vector<std::string> left = listDir(board.out);
        if (policy == "keep") {
            EXPECT_EQ(left, later);
            EXPECT_FALSE(roomBack);
            EXPECT_EQ(m["record_upload_given_up_total"], "0");
        } else {
            EXPECT_TRUE(roomBack);
            ASSERT_LT(left.size(), later.size());
            // The oldest went, each named; the newest stayed.
            const size_t gone = later.size() - left.size();
            EXPECT_EQ(left, std::vector<std::string>(later.begin() + static_cast<long>(gone), later.end()));
            for (size_t i = 0; i < gone; ++i) {
                EXPECT_NE(o.err.find(board.out + "/" + later[i] + ": given up to keep recording"), std::string::npos)
                    << o.err;
            }
            EXPECT_EQ(m["record_upload_given_up_total"], std::to_string(gone));
        }
        EXPECT_EQ(m["record_upload_waiting_files"], std::to_string(left.size()));
        // What was archived is in the store still: nothing deleted unproven.
        EXPECT_EQ(S().list("full"), (std::vector<std::string>{dated("full_20261215_000000.flac"),
                                                             dated("full_20261215_010000.flac")}));
        // The next policy's round starts with an empty bucket.
        S().clear("full");
    }
}

// The board's link settings reach the transfer: no file starts outside
// --hours (of the local clock), and --bwlimit slows rclone down (a lower
// bound on the time, which load can only lengthen).
TEST_F(UploadStore, HoursAndRateLimitAreKept)
{
    TempDir tmp;
    ASSERT_EQ(S().makeBucket("link"), "");
    Board board(tmp, "link");
    const std::string name = "link_20261215_130000.flac";
    makeFlac(board.out + "/" + name, 47); // about 5 MB
    const time_t now = std::time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    auto hhmm = [](int minutes) {
        minutes = ((minutes % 1440) + 1440) % 1440;
        char text[8];
        std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
        return std::string(text);
    };
    const int m = utc.tm_hour * 60 + utc.tm_min;
    Env env = S().remoteEnv();
    env["TZ"] = "UTC";
    const e2e::Outcome outside = board.upload(env, "s3t:link", {"--hours", hhmm(m + 120) + "-" + hhmm(m + 180)});
    ASSERT_TRUE(outside.exited && outside.status == 0) << outside.describe() << outside.err;
    EXPECT_NE(outside.out.find("outside the sending hours"), std::string::npos) << outside.out;
    EXPECT_TRUE(S().list("link").empty());
    EXPECT_EQ(metrics(board.prom)["record_upload_waiting_files"], "1");

    const auto begun = std::chrono::steady_clock::now();
    const e2e::Outcome inside =
        board.upload(env, "s3t:link", {"--hours", hhmm(m - 60) + "-" + hhmm(m + 60), "--bwlimit", "1M"});
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(inside.exited && inside.status == 0) << inside.describe() << inside.err;
    EXPECT_EQ(S().list("link"), std::vector<std::string>{dated(name)});
    EXPECT_GE(took, 2500ms) << "5 MB at 1 MiB/s";
}
