// The application store on SQLite as it lives on disk: each application
// whole after the server (or an operator command) is killed at any moment,
// a data directory of the earlier folder layout taken over once, and a full
// disk answered 507 with nothing half-stored.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "application/record/application_record.h"
#include "appserver/store.h"
#include "common/base64.h"
#include "common/guid.h"
#include "seals/protocol/seal_package.h"
#include "seals/protocol/server_protocol.h"
#include "tests/support/child_process.h"
#include "tests/support/server_fixture.h"
#include "transfer/upload.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using application::ApplicationRecord;

// Every field is fixed except the seal name and the user's key id and certificates, so two calls
// with the same arguments give equal records; the tests compare stored records against a fresh
// call.
ApplicationRecord recordOf(const TestUser& user, const std::string& sealName) {
  return {"papers.zip", "N", "P", sealName, "U", user.ukid, base64::encode(user.encCert), base64::encode(user.signCert), "0"};
}

// Lists only the direct entries of dir, without recursing, and directory_iterator throws if dir
// does not exist, so a missing directory fails the test instead of comparing as empty.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The appserver program on a data directory, killed or stopped by the test.
class ServerProcess {
 public:
  // With port 0 the server picks its own port, and the test learns it from the first line the
  // server prints: everything after the last colon in that line is taken as the port.
  explicit ServerProcess(const fs::path& data)
      : process_({(binDir() / "appserver").string(), "serve", "--data", data.string(), "--port", "0", "--quiet",
                  "--platform-key", (sourceDir() / "data" / "platform.key").string()}) {
    const std::string banner = process_.readLine();
    const std::size_t colon = banner.rfind(':');
    // A banner without a colon means the server printed an error or nothing usable, so
    // construction fails rather than leaving a URL with no port.
    if (colon == std::string::npos) throw std::runtime_error("appserver did not start: " + banner);
    url_ = "http://127.0.0.1:" + banner.substr(colon + 1) + std::string(protocol::kUploadPath);
  }
  const std::string& uploadUrl() const { return url_; }
  // Waiting after SIGKILL reaps the child, so the next round never starts a server while the
  // killed one still holds the data directory.
  void kill() {
    process_.signal(SIGKILL);
    process_.wait();
  }

 private:
  ChildProcess process_;
  std::string url_;
};

TEST(StoreKills, EachApplicationIsWholeAfterAKillAtAnyMoment) {
  TempDir keys, work, data;
  const TestUser user = makeUser(keys.path(), "KILLTEST0000001 ", 7);
  const std::string archive = zipBytes(256 * 1024);
  envelopeFor(platformCertificate(), archive, "papers.zip", work / "package.enc");
  const std::string fields = application::writeApplicationRecord(recordOf(user, "seal"));
  writeFile(work / "seal.gif", "GIF89a" + std::string(500, 'p'));
  // A fixed seed makes the chosen ids and kill delays repeat from run to run, so a failing round
  // can be reproduced.
  std::mt19937 random(20261213);
  std::set<std::string> acknowledged;
  std::mutex mutex;

  // All 24 rounds reuse one data directory, so each new server starts on whatever the previous
  // kills left behind.
  for (int round = 0; round < 24; ++round) {
    auto server = std::make_unique<ServerProcess>(data.path());
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
      // Two clients upload the same package in a loop until stopped. Only a reply beginning
      // "UPLOADSUCCESS " counts as acknowledged, and substr(14) skips exactly that 14-character
      // prefix to keep the id.
      clients.emplace_back([&] {
        while (!stop) {
          const std::string reply =
              transfer::uploadFile({server->uploadUrl(), (work / "package.enc").string(), "p.enc", "FIELD", fields, ","})
                  .text;
          if (reply.starts_with("UPLOADSUCCESS ")) {
            std::lock_guard lock(mutex);
            acknowledged.insert(reply.substr(14));
          }
        }
      });
    }
    // An operator makes seals meanwhile, and is killed too.
    std::vector<std::string> ids;
    {
      // The clients insert into acknowledged concurrently, so the ids are copied under the same
      // mutex.
      std::lock_guard lock(mutex);
      ids.assign(acknowledged.begin(), acknowledged.end());
    }
    // In the first round nothing has been acknowledged yet, so no operator runs. Later rounds pick
    // a random acknowledged id and kill make-seal after 0 to 20 ms, often in the middle of
    // writing.
    if (!ids.empty()) {
      ChildProcess operatorCommand({(binDir() / "appserver").string(), "make-seal", "--data", data.path().string(),
                                    "--id", ids[random() % ids.size()], "--picture", (work / "seal.gif").string()});
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
      operatorCommand.signal(SIGKILL);
      operatorCommand.wait();
    }
    // Kill the server at a different moment of its work each round.
    std::this_thread::sleep_for(std::chrono::microseconds(20'000 + random() % 300'000));
    server->kill();
    // Stop is set only after the kill, so uploads still in flight hit a dead server. Their replies
    // are not success and are not counted.
    stop = true;
    for (std::thread& client : clients) client.join();
  }

  // The next start clears what the kills left; every application is whole.
  ServerProcess restarted(data.path());
  appserver::ApplicationStore store(data.path());
  const std::vector<appserver::StoredApplication> stored = store.list();
  std::set<std::string> archives;
  std::set<std::string> ids;
  for (const appserver::StoredApplication& a : stored) {
    ids.insert(a.id);
    archives.insert(a.archive.filename().string());
    EXPECT_EQ(a.record, recordOf(user, "seal")) << a.id;
    EXPECT_EQ(readFile(a.archive), archive) << a.id;
    // Only state "1" or "7" is accepted, and a seal must exist exactly when the state is "7". A
    // seal without the state, or the state without a seal, would show a torn operator write.
    EXPECT_TRUE(a.state == "1" || a.state == "7") << a.id << " " << a.state;
    EXPECT_EQ(a.hasSeal, a.state == "7") << a.id;
    if (a.hasSeal) {
      EXPECT_TRUE(protocol::parseSealPackage(store.readSeal(a.id)).has_value()) << a.id;
    }
  }
  // The store may hold more than was acknowledged, because an upload can finish just before its
  // reply is lost, but it must never hold less.
  for (const std::string& id : acknowledged) EXPECT_TRUE(ids.contains(id)) << "acknowledged but lost: " << id;
  // This guards against a run in which the kills came too early for any upload to finish, which
  // would make the checks above pass trivially.
  EXPECT_GT(acknowledged.size(), 10u);
  // The archives directory must hold exactly the listed applications' archives, with no orphan
  // left by a killed upload.
  EXPECT_EQ(namesIn(data / "archives"), archives);
  EXPECT_TRUE(fs::is_empty(data / "incoming"));
  restarted.kill();
}

// Writes an application in the earlier layout: applications/<id>/ files.
void writeOldApplication(const fs::path& data, const std::string& id, const ApplicationRecord& record,
                         const std::string& received, const std::string& state, const std::string& archive,
                         const std::optional<std::string>& seal) {
  // Each field goes into its own file in applications/<id>/, and the seal file is written only
  // when a seal is given.
  const fs::path dir = data / "applications" / id;
  fs::create_directories(dir);
  writeFile(dir / "record", application::writeApplicationRecord(record));
  writeFile(dir / "received", received);
  writeFile(dir / "state", state);
  writeFile(dir / "archive", archive);
  if (seal) writeFile(dir / "seal", *seal);
}

TEST(StoreMigration, TakesOverTheFolderLayoutOnce) {
  TempDir keys, data;
  const TestUser user = makeUser(keys.path(), "OLDLAYOUT000001 ", 8);
  const std::string later = "C2A7A7E4-1111-4000-8000-000000000001";
  const std::string earlier = "0A0B0C0D-2222-4000-8000-000000000002";
  const std::string seal = "a seal package";
  writeOldApplication(data.path(), later, recordOf(user, "later"), "2026-03-02 10:00:00", "3", "archive two", std::nullopt);
  // A seal written by a process killed before it set the state.
  writeOldApplication(data.path(), earlier, recordOf(user, "earlier"), "2026-03-01 10:00:00", "1", "archive one", seal);
  // An application folder with no files is expected to be dropped, which keeps the listed count at
  // 2.
  fs::create_directories(data / "applications" / "5E5E5E5E-3333-4000-8000-000000000003");  // never completed
  // The generation file and the trash entry are expected to be gone, so that the top level holds
  // only the SQLite files, archives and incoming.
  writeFile(data / "generation", "x");
  fs::create_directories(data / "trash" / "gone.123");

  // The second opening must see the same result, which proves the takeover runs once and does not
  // duplicate or lose anything.
  for (int open = 0; open < 2; ++open) {  // the second opening finds nothing more to do
    appserver::ApplicationStore store(data.path());
    const auto stored = store.list();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].id, earlier);
    EXPECT_EQ(stored[0].record, recordOf(user, "earlier"));
    EXPECT_EQ(stored[0].received, "2026-03-01 10:00:00");
    EXPECT_EQ(stored[0].state, "7");
    EXPECT_EQ(store.readSeal(earlier), std::vector<std::uint8_t>(seal.begin(), seal.end()));
    EXPECT_EQ(readFile(stored[0].archive), "archive one");
    EXPECT_EQ(stored[1].id, later);
    EXPECT_EQ(stored[1].state, "3");
    EXPECT_FALSE(stored[1].hasSeal);
    EXPECT_EQ(readFile(stored[1].archive), "archive two");
    EXPECT_EQ(store.applicationsOfKey(user.ukid).size(), 2u);
    EXPECT_EQ(namesIn(data.path()), (std::set<std::string>{"applications.sqlite", "applications.sqlite-shm",
                                                          "applications.sqlite-wal", "archives", "incoming"}));
  }
}

TEST(StoreDiskFull, AnUploadThatDoesNotFitIsAnswered507AndNothingIsStored) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir keys, work, mountPoint;
  // The 20 MiB tmpfs is sized so that this 5 MiB upload is expected not to fit.
  ASSERT_EQ(::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=20m"), 0) << std::strerror(errno);
  {
    const TestUser user = makeUser(keys.path(), "DISKFULL0000001 ", 9);
    TestServer server(2, {}, mountPoint / "data");
    envelopeFor(platformCertificate(), zipBytes(5 * 1024 * 1024), "papers.zip", work / "big.enc");
    const std::string fields = application::writeApplicationRecord(recordOf(user, "seal"));
    const transfer::UploadResult result = transfer::uploadFile(
        {server.url(protocol::kUploadPath), (work / "big.enc").string(), "big.enc", "FIELD", fields, ","});
    EXPECT_TRUE(result.text.starts_with("REFUSED: the server's disk is full; nothing was stored")) << result.text;
    EXPECT_TRUE(server.store().list().empty());
    EXPECT_TRUE(fs::is_empty(mountPoint / "data" / "incoming"));
    EXPECT_TRUE(fs::is_empty(mountPoint / "data" / "archives"));
  }
  ::umount(mountPoint.path().c_str());
}

}  // namespace
}  // namespace vz::test
