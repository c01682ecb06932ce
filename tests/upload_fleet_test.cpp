// record-upload among the other programs, against a real object store
// started once for the binary: eight boards uploading into one bucket at
// once, and a board whose recorder (the simulated-device build) and export
// run while it uploads.
#include "E2eSupport.h"
#include "StoreHarness.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
using Env = std::map<std::string, std::string>;

const auto Timeout = 600s;

class UploadFleet : public store::StoreTest {};

using e2e::listDir;
using store::dated;

std::string waitingFiles(const std::string& promDir)
{
    const std::string text = testsupport::readFile(promDir + "/record-upload.prom");
    const std::string key = "\nrecord_upload_waiting_files ";
    const size_t at = text.find(key);
    return at == std::string::npos ? "" : text.substr(at + key.size(), text.find('\n', at + 1) - at - key.size());
}

} // namespace

// Eight boards, each with its own station name and files (two of them
// under the same times as another board's), upload into one bucket at
// once: every file proven under its own station, none lost or doubled; the
// store's listing is the union of the exports.
TEST_F(UploadFleet, EightBoardsIntoOneBucket)
{
    TempDir tmp;
    ASSERT_EQ(S().makeBucket("fleet"), "");
    const std::string seed = tmp / "seed.flac";
    int status = 0;
    store::command("sox -q -n -r 48000 -c 2 -b 16 -e signed -t raw - synth 20 whitenoise 2>/dev/null | flac -s -f "
                   "--force-raw-format --endian=little --sign=signed --channels=2 --bps=16 --sample-rate=48000 -o '" +
                       seed + "' - 2>&1",
                   &status);
    ASSERT_EQ(status, 0);
    std::map<std::string, std::string> expected; // remote path -> md5
    std::vector<std::unique_ptr<e2e::Child>> uploads;
    std::vector<std::string> proms;
    for (int b = 1; b <= 8; ++b) {
        const std::string station = "board0" + std::to_string(b);
        const std::string out = tmp / (station + "-out"), prom = tmp / (station + "-prom"),
                          scratch = tmp / (station + "-scratch");
        mkdir(out.c_str(), 0755);
        mkdir(prom.c_str(), 0755);
        mkdir(scratch.c_str(), 0755);
        // Files of the same times on every board, and one of the board's own
        // on the next day; each board's content its own (a tag changed).
        for (const std::string& stamp : std::vector<std::string>{"20261215_080000", "20261215_090000", "20261215_230000",
                                        "2026121" + std::to_string(5 + b % 2) + "_0" + std::to_string(b) + "3000"}) {
            const std::string name = station + "_" + stamp + ".flac";
            const std::string path = out + "/" + name;
            store::command("cp '" + seed + "' '" + path + "' && metaflac --set-tag=BOARD=" + station + stamp +
                           " '" + path + "'");
            expected[dated(name)] = store::md5Of(path);
        }
        proms.push_back(prom);
        uploads.push_back(std::make_unique<e2e::Child>(scratch));
        uploads.back()->start({RECORD_UPLOAD_BIN, "--state", tmp / (station + "-state"), "--metrics", prom, out,
                               "s3t:fleet"},
                              S().remoteEnv());
    }
    for (size_t i = 0; i < uploads.size(); ++i) {
        const e2e::Outcome o = uploads[i]->finish(Timeout);
        EXPECT_TRUE(o.exited && o.status == 0) << i << ": " << o.describe() << o.err;
        EXPECT_EQ(waitingFiles(proms[i]), "0") << i;
    }
    EXPECT_EQ(expected.size(), 32u);
    EXPECT_EQ(S().md5s("fleet"), expected);
}

// A recorder writes, the export runs now and then with --remove-raw and
// the upload after it, all at once: the upload never takes a file the
// export has not finished (no temporary name in the store), the recorder
// ends well, and once both have caught up every output is in the store,
// proven.
TEST_F(UploadFleet, BesideALiveRecorderAndExport)
{
    TempDir tmp;
    ASSERT_EQ(S().makeBucket("live"), "");
    const std::string data = tmp / "data", out = tmp / "out", prom = tmp / "prom";
    for (const std::string& d : {out, prom, tmp / "recorder", tmp / "export", tmp / "upload"}) {
        mkdir(d.c_str(), 0755);
    }
    const std::string speed = testsupport::UnderSanitizer ? "40" : "100";
    e2e::Child recorder(tmp / "recorder");
    // 25 minutes: two full data files and half a third.
    recorder.start({RECORD_SIM_BIN, "25", data},
                   {{"SIM_DEVICE_SPEED", speed}, {"RECORD_REPORT", "1"}, {"RECORD_SYNC_SECONDS", "1"}});
    const std::vector<std::string> upload = {RECORD_UPLOAD_BIN, "--state", tmp / "state", "--metrics", prom,
                                             out, "s3t:live"};
    const std::vector<std::string> exporter = {RECORD_EXPORT_BIN, "--no-day", "--prefix", "liveboard", "--remove-raw", "-o",
                                               out, data};
    bool begun = false;
    for (int i = 0; i < 3000 && !begun; ++i) {
        begun = testsupport::exists(data + "/.Log_active");
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(begun) << "the recorder did not start";
    // Each round: an export (started while the recorder writes), and an
    // upload started while that export may still run.
    int rounds = 0;
    for (; rounds < 200; ++rounds) {
        const bool recording = kill(recorder.pid(), 0) == 0 && testsupport::exists(data + "/.Log_active");
        e2e::Child ex(tmp / "export");
        ex.start(exporter, {});
        std::this_thread::sleep_for(200ms);
        const e2e::Outcome up = e2e::run(upload, S().remoteEnv(), tmp / "upload", Timeout);
        EXPECT_TRUE(up.exited && up.status == 0) << up.describe() << up.err;
        EXPECT_EQ(up.err, "");
        const e2e::Outcome exported = ex.finish(Timeout);
        EXPECT_TRUE(exported.exited) << exported.describe();
        if (!recording) {
            break;
        }
    }
    const e2e::Outcome recorded = recorder.finish(Timeout);
    ASSERT_TRUE(recorded.exited && recorded.status == 0) << recorded.describe() << recorded.err;
    // Both caught up.
    const e2e::Outcome last = e2e::run(exporter, {}, tmp / "export", Timeout);
    ASSERT_TRUE(last.exited && last.status == 0) << last.describe() << last.err;
    const e2e::Outcome up = e2e::run(upload, S().remoteEnv(), tmp / "upload", Timeout);
    ASSERT_TRUE(up.exited && up.status == 0) << up.describe() << up.err;
    EXPECT_EQ(waitingFiles(prom), "0");
    const std::vector<std::string> outputs = listDir(out);
    EXPECT_EQ(outputs.size(), 9u); // three outputs, each with its MD5 record and its sidecar
    std::map<std::string, std::string> expected;
    for (const auto& name : outputs) {
        expected[dated(name)] = store::md5Of(out + "/" + name);
    }
    EXPECT_EQ(S().md5s("live"), expected);
    EXPECT_GE(rounds, 1) << "the upload never ran beside the recorder";
}
