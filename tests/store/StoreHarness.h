// A private S3-compatible store (OpenStack Swift with s3api, from Debian's
// packages) for the upload tests, started by tests/store/swift-store on
// loopback ports and stopped by pid; and what the tests ask of it.
#ifndef STOREHARNESS_H
#define STOREHARNESS_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace store {

class Store {
public:
    Store();  // starts it; why() is "" once it answers
    ~Store(); // stops it
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& why() const { return m_Why; }
    int port() const { return m_Port; }

    // SIGKILL to every server, and the same servers again on the same data.
    void kill();
    bool restart();

    // rclone's remote "s3t" in the environment (RCLONE_CONFIG_S3T_*), with
    // this secret key; port 0 for this store's.
    std::map<std::string, std::string> remoteEnv(const std::string& secret = "testing", int port = 0) const;

    // Through rclone with remoteEnv(): "" or what failed.
    std::string makeBucket(const std::string& bucket) const;
    // Deletes every object in the bucket.
    void clear(const std::string& bucket) const;
    // Every object under remote:path, relative, sorted.
    std::vector<std::string> list(const std::string& path) const;
    // Path to MD5 of every object in the bucket, as rclone md5sum lists them.
    std::map<std::string, std::string> md5s(const std::string& bucket) const;
    // The objects of a container through Swift's own API (where rclone's
    // multipart parts lie: "<bucket>+segments").
    std::vector<std::string> swiftList(const std::string& container) const;
    // The object's headers through Swift's own API (lowercase names):
    // etag, x-static-large-object, x-object-meta-md5chksum ...; empty when
    // it is not there.
    std::map<std::string, std::string> head(const std::string& bucket, const std::string& object) const;
    // Replaces the object's metadata through Swift's API: true when taken.
    bool postMeta(const std::string& bucket, const std::string& object, const std::string& header) const;

private:
    std::string token() const;

    std::string m_Dir;
    std::string m_Why;
    int m_Port = 0;
};

// A fixture whose tests share one store, started once for the suite: a
// store that does not answer fails each test with why.
class StoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    Store& S() { return *s_Shared; }

private:
    static std::unique_ptr<Store> s_Shared;
};

// A shell command's standard output (its exit status in status).
std::string command(const std::string& cmd, int* status = nullptr);

// The hex MD5 of a local file (md5sum).
std::string md5Of(const std::string& path);

// Where the upload puts an export: "<station>/<YYYY>/<MM>/<DD>/<name>" of
// "<station>_YYYYMMDD_HHMMSS<rest>", the station being all before the last
// such time stamp (it may hold underscores itself).
std::string dated(const std::string& name);

} // namespace store

#endif
