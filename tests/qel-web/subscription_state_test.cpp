// The subscription state file: reading (every rule and default), writing
// (private, atomic, nothing left beside it) and the in-place rewrite of a
// configuration file; the last good configuration a managed start leaves.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "qel-web/temp_cwd.h"
#include "qel_core/context/managed_overlay.h"
#include "qel_core/managed_config/envelope.h"
#include "qel_web/api_response.h"
#include "qel_web/instances/file_store.h"
#include "qel_web/subscription/state_file.h"
#include "qel_web/subscription/state_writer.h"
#include "support/eventually.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/run_mt.h"

namespace qel_web::subscription {
namespace {

namespace fs = std::filesystem;
using qel_core::context::StartConfig;
using qel_web_test::run;
using qel_web_test::slurp;
using qel_web_test::spit;

constexpr const char* kBase =
    R"("version":1,"remote_toml":"mtu = 1","target_revision":4,"applied_revision":5)";

std::string obj(std::string_view extra = "") {
  return fmt::format("{{{}{}{}}}", kBase, extra.empty() ? "" : ",", extra);
}

SubscriptionStateFile read_text(const std::string& text) {
  return parse_subscription_state(text).value_or(SubscriptionStateFile{});
}

TEST(SubscriptionStateFile, ReadTable) {
  struct Row {
    std::string name;
    std::string text;
    bool valid;
    uint64_t acknowledged = 0;
  };
  const std::vector<Row> rows = {
      {"minimal", obj(), true, 5},
      {"ack below applied raised", obj(R"("acknowledged_revision":3)"), true, 5},
      {"ack above applied kept", obj(R"("acknowledged_revision":7)"), true, 7},
      {"ack null", obj(R"("acknowledged_revision":null)"), false},
      {"missing target", R"({"version":1,"remote_toml":"","applied_revision":0})", false},
      {"missing version", R"({"remote_toml":"","target_revision":0,"applied_revision":0})", false},
      {"version 256",
       R"({"version":256,"remote_toml":"","target_revision":0,"applied_revision":0})", false},
      {"version 7", R"({"version":7,"remote_toml":"","target_revision":0,"applied_revision":0})",
       true},
      {"target -1", R"({"version":1,"remote_toml":"","target_revision":-1,"applied_revision":0})",
       false},
      {"applied 1.5",
       R"({"version":1,"remote_toml":"","target_revision":0,"applied_revision":1.5})", false},
      {"max u64",
       R"({"version":1,"remote_toml":"","target_revision":18446744073709551615,"applied_revision":0})",
       true, 0},
      {"extra key", obj(R"("note":"x")"), true, 5},
      {"duplicate key", obj(R"("note":1,"note":2)"), false},
      {"duplicate field", obj(R"("version":1)"), false},
      {"sha as numbers", obj(R"("last_good_content_sha256":[1,2,3])"), true, 5},
      {"sha as hex", obj(R"("last_good_content_sha256":"0102")"), false},
      {"trailing text", obj() + " x", false},
      {"trailing space", obj() + " \n", true, 5},
      {"not an object", "[1]", false},
      {"bad last good config", obj(R"("last_good_config":{"mtu":"x"})"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_subscription_state(row.text);
    ASSERT_EQ(parsed.has_value(), row.valid);
    if (row.valid) {
      EXPECT_EQ(parsed->acknowledged_revision, row.acknowledged);
    }
  }
  auto s =
      read_text(obj(R"("last_good_content_sha256":[1,2,3],"failed_revision":9,"last_error":"e")"));
  EXPECT_EQ(s.last_good_content_sha256, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(s.failed_revision, 9u);
  EXPECT_EQ(s.last_error, "e");
}

TEST(SubscriptionStateFile, FilesThatAreNotRecordsReadAsDefault) {
  qel_web_test::TempCwd cwd;
  auto def = run([] { return read_subscription_state("a.toml"); });  // no .managed at all
  EXPECT_EQ(def.version, 1u);
  EXPECT_EQ(def.remote_toml, "");
  EXPECT_EQ(def.applied_revision, 0u);
  EXPECT_FALSE(def.last_good_config);
  fs::create_directories("qel_config/.managed");
  spit(subscription_state_path("good.toml"), obj());
  EXPECT_EQ(run([] { return read_subscription_state("good.toml"); }).applied_revision, 5u);
  // A symbolic link to a valid record and a FIFO are not read.
  fs::create_symlink(fs::absolute(subscription_state_path("good.toml")),
                     subscription_state_path("link.toml"));
  EXPECT_EQ(run([] { return read_subscription_state("link.toml"); }).applied_revision, 0u);
  ASSERT_EQ(::mkfifo(subscription_state_path("fifo.toml").c_str(), 0600), 0);
  EXPECT_EQ(run([] { return read_subscription_state("fifo.toml"); }).applied_revision, 0u);
}

TEST(SubscriptionStateFile, WriteIsPrivateAtomicAndReadsBack) {
  qel_web_test::TempCwd cwd;
  SubscriptionStateFile s;
  s.remote_toml = "mtu = 1300\n";
  s.target_revision = 2;
  s.acknowledged_revision = 2;
  s.applied_revision = 1;
  auto config = qel_core::context::StartConfig::from_toml_str(
      "network_code = \"n\"\nsubscription = \"qel2://join/2/x\"\nmtu = 1300\n");
  ASSERT_TRUE(config) << config.error().full();
  s.last_good_config = *config;
  s.last_good_toml = config->serialize();
  s.failed_revision = 3;
  s.last_error = "boom";
  auto written = run([&] { return write_subscription_state("x.toml", s); });
  ASSERT_TRUE(written) << written.error().full();
  struct stat st {};
  ASSERT_EQ(::stat("qel_config/.managed", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(subscription_state_path("x.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = parse_subscription_state(slurp(subscription_state_path("x.toml")));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->remote_toml, s.remote_toml);
  EXPECT_EQ(back->last_good_config, s.last_good_config);
  EXPECT_EQ(back->failed_revision, 3u);
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator("qel_config/.managed")) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"x.toml.json"}));
}

// The store writes nothing it would refuse to read back: a record over its
// limit (here a pushed configuration of half the limit, doubled by JSON's
// escapes) is refused when written, and the record before it stays.
TEST(SubscriptionStateFile, ARecordOverTheStoreLimitIsRefusedAndTheOneBeforeStays) {
  qel_web_test::TempCwd cwd;
  SubscriptionStateFile s;
  s.remote_toml = "mtu = 1300\n";
  s.applied_revision = 1;
  ASSERT_TRUE(run([&] { return write_subscription_state("x.toml", s); }));
  s.remote_toml = std::string(files::kMaxReadBytes / 2 + 1, '\n');
  s.applied_revision = 2;
  const auto size = format_subscription_state(s).size();
  auto written = run([&] { return write_subscription_state("x.toml", s); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().full(), fmt::format("larger than the limit of {} bytes ({} bytes)",
                                                files::kMaxReadBytes, size));
  auto kept = run([] { return read_subscription_state("x.toml"); });
  EXPECT_EQ(kept.remote_toml, "mtu = 1300\n");
  EXPECT_EQ(kept.applied_revision, 1u);
}

TEST(SubscriptionStateFile, ManagedTomlRewrite) {
  qel_web_test::TempCwd cwd;
  auto names = [] {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator("qel_config")) out.insert(e.path().filename().string());
    return out;
  };
  // A new file: created, no backup made.
  ASSERT_TRUE(run([] { return write_managed_toml("qel_config/x.toml", "a = 1\n"); }));
  EXPECT_EQ(names(), (std::set<std::string>{"x.toml"}));
  // Over an existing file with a stale backup: replaced, nothing else left.
  spit("qel_config/x.toml.managed-backup", "stale");
  ASSERT_TRUE(run([] { return write_managed_toml("qel_config/x.toml", "a = 2\n"); }));
  EXPECT_EQ(slurp("qel_config/x.toml"), "a = 2\n");
  EXPECT_EQ(names(), (std::set<std::string>{"x.toml"}));
  struct stat st {};
  ASSERT_EQ(::stat("qel_config/x.toml", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without an extension, and the longest name.
  ASSERT_TRUE(run([] { return write_managed_toml("qel_config/plain", "b = 1\n"); }));
  const std::string longest = "qel_config/" + std::string(250, 'l') + ".toml";
  ASSERT_TRUE(run([&] { return write_managed_toml(longest, "c = 1\n"); }));
  ASSERT_TRUE(run([&] { return write_managed_toml(longest, "c = 2\n"); }));
  EXPECT_EQ(slurp(longest), "c = 2\n");
  EXPECT_EQ(names().size(), 3u);
  auto no_parent = run([] { return write_managed_toml("x.toml", ""); });
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().full(), "配置路径缺少父目录");
}

// On a file system without hard links the backup is a copy; any other link
// failure is the write's error and leaves the file as it was.
TEST(SubscriptionStateFile, ManagedTomlRewriteWithoutHardLinks) {
  qel_web_test::TempCwd cwd;
  fs::create_directories("qel_config");
  struct Row {
    int err;
    bool written;
  };
  static int g_err = 0;
  static std::string g_seen;  // the target's content when the link was asked for
  const Row rows[] = {{EPERM, true}, {EXDEV, true}, {ENOTSUP, true}, {EIO, false}};
  set_backup_link_for_test([](const char* from, const char*) {
    g_seen = slurp(from);
    errno = g_err;
    return -1;
  });
  for (const auto& row : rows) {
    SCOPED_TRACE(strerror(row.err));
    g_err = row.err;
    spit("qel_config/x.toml", "old = 1\n");
    auto r = run([] { return write_managed_toml("qel_config/x.toml", "new = 1\n"); });
    EXPECT_EQ(r.has_value(), row.written);
    EXPECT_EQ(g_seen, "old = 1\n");
    EXPECT_EQ(slurp("qel_config/x.toml"), row.written ? "new = 1\n" : "old = 1\n");
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator("qel_config")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"x.toml"})) << "no backup or temporary file stays";
  }
  // The target is there for a reader during every rewrite.
  g_err = EPERM;
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!done) {
      if (!fs::exists("qel_config/x.toml")) ++missing;
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(
        run([i] { return write_managed_toml("qel_config/x.toml", fmt::format("n = {}\n", i)); }));
  }
  done = true;
  reader.join();
  set_backup_link_for_test(nullptr);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(slurp("qel_config/x.toml"), "n = 199\n");
}

qel_core::protocol::SubscriptionConfigEnvelope delivery(uint64_t revision, std::string toml) {
  qel_core::protocol::SubscriptionConfigEnvelope e;
  e.revision = revision;
  e.toml = std::move(toml);
  e.managed_ip = base::Ipv4(10, 26, 0, 7);
  e.managed_prefix_len = 24;
  e.managed_device_name = "managed";
  e.network_code = "m-net";
  e.device_id = "m-dev";
  return e;
}

StartConfig local_config(std::string_view text) {
  auto c = StartConfig::from_toml_str(text);
  EXPECT_TRUE(c) << c.error().full();
  return c.value_or(StartConfig{});
}

// The last good configuration is what the core was built from: the delivery
// as the lenient reader takes it, over the local file. Values it dropped are
// absent, entries it skipped left out; the result starts as a plain file.
TEST(SubscriptionStateFile, LastGoodConfigIsWhatTheCoreRuns) {
  const auto local = local_config(
      "subscription = \"qel2://join/2/x\"\nnetwork_code = \"local\"\nmtu = 1400\n"
      "event_script = \"/bin/true\"\ndevice_mode = \"tun\"\nip = \"10.9.0.2/24\"\n"
      "rtx = true\nserver = [\"tcp://127.0.0.1:1\"]\n");
  struct Row {
    std::string name;
    std::string toml;
    std::function<void(const StartConfig&)> check;
  };
  const std::vector<Row> rows = {
      {"values as delivered",
       "mtu = 1300\nallow_port_mapping = true\nfoo = 1\npeer_address = [\"udp://10.0.0.1:9\"]\n",
       [](const StartConfig& c) {
         EXPECT_EQ(c.mtu, 1300);
         EXPECT_TRUE(c.allow_mapping);
         EXPECT_EQ(c.peer_address, (std::vector<std::string>{"udp://10.0.0.1:9"}));
         EXPECT_TRUE(c.rtx);  // not managed: local
       }},
      {"values the reader drops or reads leniently",
       "mtu = 70000\ndevice_mode = \"NO\"\nrtx = \"yes\"\n"
       "peer_address = [\"udp://10.0.0.1:9\", \"nonsense\"]\n"
       "server = [\"tcp://127.0.0.1:2\", \"ftp://x\"]\nturn = [\"bad\"]\n"
       "punch_model = [\"x\"]\nport_mapping = [\"bad\"]\ncert_mode = \"finger:zz\"\n",
       [](const StartConfig& c) {
         EXPECT_FALSE(c.mtu);
         EXPECT_EQ(c.device_mode, qel_core::context::DeviceMode::No);
         EXPECT_FALSE(c.rtx);  // managed, not a boolean: false
         EXPECT_EQ(c.peer_address, (std::vector<std::string>{"udp://10.0.0.1:9"}));
         EXPECT_EQ(c.server, (std::vector<std::string>{"tcp://127.0.0.1:2"}));
         EXPECT_TRUE(c.turn.empty());
         EXPECT_TRUE(c.punch_model.empty());
         EXPECT_TRUE(c.port_mapping.empty());
         EXPECT_FALSE(c.cert_mode);  // a mode that does not read stays local (none)
       }},
      {"no server delivered keeps the local list", "compress = true\n",
       [](const StartConfig& c) {
         EXPECT_EQ(c.server, (std::vector<std::string>{"tcp://127.0.0.1:1"}));
         EXPECT_TRUE(c.compress);
         EXPECT_EQ(c.mtu, 1400);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto update = qel_core::managed_config::managed_update_from(delivery(2, row.toml));
    ASSERT_TRUE(update);
    const auto c = managed_start_config(local, *update);
    EXPECT_EQ(c.network_code, "m-net");
    EXPECT_EQ(c.device_id, "m-dev");
    EXPECT_EQ(c.device_name, "managed");
    EXPECT_EQ(c.ip, (qel_core::context::VirtualIp{base::Ipv4(10, 26, 0, 7), 24}));
    EXPECT_EQ(c.event_script, "/bin/true");
    EXPECT_EQ(c.subscription, "qel2://join/2/x");
    row.check(c);
    // What detach writes: the text read back, checked and converted as a
    // start does, and equal to the configuration it came from.
    auto again = StartConfig::from_toml_str(c.serialize());
    ASSERT_TRUE(again) << again.error().full() << "\n" << c.serialize();
    EXPECT_EQ(*again, c) << c.serialize();
    auto plain = *again;
    plain.subscription.reset();
    EXPECT_TRUE(plain.validate()) << c.serialize();
    auto core = qel_core::context::into_core_config(plain);
    EXPECT_TRUE(core) << core.error().full() << "\n" << c.serialize();
  }
}

qel_core::managed_config::Acknowledged ack(uint64_t revision, const std::string& toml,
                                           const base::Error* refused = nullptr) {
  return {revision, toml, refused};
}

// The start that makes the writer returns long before the control task
// acknowledges its next revision; those acknowledgements still reach the
// file, in the order they were made however many come at once. A delivery
// that is not TOML is recorded as failed; the delivered text stays the one
// that reads.
TEST(SubscriptionStateFile, AcknowledgementsLandInOrder) {
  qel_web_test::TempCwd cwd;
  const base::Error not_toml(base::ErrorKind::InvalidData, "line 1: expected a value");
  test_async::run_mt([&](auto ex) -> boost::asio::awaitable<void> {
    qel_core::managed_config::AckObserver observer;
    {
      auto writer = StateWriter::create(ex, "sub.toml", StartConfig{});
      observer = writer->ack_observer();
    }
    for (uint64_t r = 1; r <= 40; ++r) observer(ack(r, fmt::format("mtu = {}\n", 1200 + r)));
    observer(ack(41, "= not toml", &not_toml));
    co_return;
  });
  auto s = run([] { return read_subscription_state("sub.toml"); });
  EXPECT_EQ(s.acknowledged_revision, 41u);
  EXPECT_EQ(s.target_revision, 41u);
  EXPECT_EQ(s.remote_toml, "mtu = 1240\n");
  EXPECT_EQ(s.failed_revision, 41u);
  EXPECT_EQ(s.last_error, "line 1: expected a value");
}

// Waits until the drain of the file's writers asked for so far has ended,
// on one thread. A hold taken first may have beaten the drain to the lock:
// held over a few rounds of the thread's queue, it lets the drain reach the
// lock and wait there, and hands the lock to it when it goes; a second hold
// then waits for the drain to end.
boost::asio::awaitable<void> drained() {
  {
    auto first = co_await StateWriter::hold("sub.toml");
    for (int round = 0; round < 8; ++round) co_await test_async::yield();
  }
  auto after = co_await StateWriter::hold("sub.toml");
}

qel_core::context::ManagedConfigUpdate update_of(uint64_t revision, const std::string& toml) {
  auto u = qel_core::managed_config::managed_update_from(delivery(revision, toml));
  EXPECT_TRUE(u) << u.error().full();
  return u.value_or(qel_core::context::ManagedConfigUpdate{});
}

// A record that cannot be written is not left unsaid. Too large for the
// store (a delivery of half the limit in quotes, each escaped in JSON): its
// revisions and the store's refusal are written instead, the revision named
// whichever of its acknowledgement and application lands first, over the
// texts of the record before. Not writable at all (a directory where it
// goes, which reads as no record either): that record is kept in memory,
// shown by record() and built on by the next change, which lands once the
// file can be written. Only a later revision applied clears the error.
TEST(SubscriptionStateFile, ARecordThatCannotBeWrittenLeavesItsRevisionsAndTheError) {
  qel_web_test::TempCwd cwd;
  const auto path = fs::path("qel_config/.managed/sub.toml.json");
  enum class Order { Together, AcknowledgedFirst, AppliedFirst };
  struct Row {
    std::string name;
    bool too_large;
    Order order;
    std::string error;                 // how last_error begins
    std::string remote;                // the delivered text shown
    std::optional<uint16_t> good_mtu;  // of the last good configuration shown
  };
  const auto too_large = fmt::format("写入订阅状态文件失败: larger than the limit of {} bytes (",
                                     files::kMaxReadBytes);
  const std::vector<Row> rows = {
      {"too large, acknowledged and applied at once", true, Order::Together, too_large,
       "mtu = 1300\n", 1300},
      // The configuration applied fits (the quotes are a comment).
      {"too large, acknowledged first", true, Order::AcknowledgedFirst, too_large, "mtu = 1300\n",
       1280},
      {"too large, applied first", true, Order::AppliedFirst, too_large, "mtu = 1300\n", 1280},
      {"refused by the store", false, Order::Together, "写入订阅状态文件失败: not a regular file",
       "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all("qel_config");
    const std::string second =
        row.too_large ? "# " + std::string(files::kMaxReadBytes / 2 + 1, '"') + "\nmtu = 1280\n"
                      : "mtu = 1280\n";
    test_async::run_mt(
        [&](auto ex) -> boost::asio::awaitable<void> {
          auto writer = StateWriter::create(ex, "sub.toml", StartConfig{});
          auto acks = writer->ack_observer();
          acks(ack(1, "mtu = 1300\n"));
          writer->applied(update_of(1, "mtu = 1300\n"));
          co_await drained();
          if (!row.too_large) {
            fs::remove(path);
            fs::create_directories(path / "x");
          }

          if (row.order == Order::AppliedFirst) {
            writer->applied(update_of(2, second));
            co_await drained();
          }
          acks(ack(2, second));
          if (row.order == Order::AcknowledgedFirst) co_await drained();
          if (row.order != Order::AppliedFirst) writer->applied(update_of(2, second));
          co_await drained();
          auto shown = co_await StateWriter::record("sub.toml");
          EXPECT_EQ(shown.target_revision, 2u);
          EXPECT_EQ(shown.acknowledged_revision, 2u);
          EXPECT_EQ(shown.applied_revision, 2u);
          EXPECT_EQ(shown.failed_revision, 2u);
          EXPECT_TRUE(shown.last_error.value_or("").starts_with(row.error))
              << shown.last_error.value_or("(none)");
          EXPECT_EQ(shown.remote_toml, row.remote);
          EXPECT_EQ(shown.last_good_config.value_or(StartConfig{}).mtu, row.good_mtu);
          auto on_disk = co_await read_subscription_state("sub.toml");
          EXPECT_TRUE(on_disk == (row.too_large ? shown : SubscriptionStateFile{}));

          if (!row.too_large) fs::remove_all(path);
          acks(ack(3, "mtu = 1270\n"));
          co_await drained();
          on_disk = co_await read_subscription_state("sub.toml");
          EXPECT_EQ(on_disk.acknowledged_revision, 3u);
          EXPECT_EQ(on_disk.applied_revision, 2u);  // as it was shown
          EXPECT_EQ(on_disk.failed_revision, 2u);
          writer->applied(update_of(3, "mtu = 1270\n"));
          co_await drained();
          on_disk = co_await read_subscription_state("sub.toml");
          EXPECT_EQ(on_disk.applied_revision, 3u);
          EXPECT_FALSE(on_disk.failed_revision);
          EXPECT_FALSE(on_disk.last_error);
          auto last = co_await StateWriter::record("sub.toml");
          EXPECT_TRUE(last == on_disk);
        },
        /*threads=*/1);
  }
}

// A message the control connection refused for its size is the last error,
// of no revision. Told again (every registration is answered with it), it
// does not write the file again. Only a revision acknowledged after it
// clears it, once applied, whichever of the two lands first: one
// acknowledged before may still have been on its way to the instance when
// the refusal came. A refusal the file holds from an earlier process came
// before every acknowledgement of this one.
TEST(SubscriptionStateFile, ARefusedMessageIsTheLastErrorUntilARevisionAcknowledgedAfterItApplies) {
  qel_web_test::TempCwd cwd;
  const auto path = fs::path("qel_config/.managed/sub.toml.json");
  const auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto refused = base::Error(base::ErrorKind::InvalidData, "frame size too big")
                     .context("receive from server failed")
                     .context(std::string(qel_core::managed_config::kMessageRefused));
  // What a writer is told after revision 1 was acknowledged and applied, in
  // order: 'r' the refusal, 'a' and 'p' the acknowledgement and the
  // application of a revision, 'R' a process restarted with the file as it
  // was (a new writer).
  struct Step {
    char what;
    uint64_t revision = 0;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    bool cleared;
  };
  const std::vector<Row> rows = {
      {"acknowledged before, applied after", {{'a', 2}, {'r'}, {'p', 2}}, false},
      {"acknowledged after, then applied", {{'r'}, {'a', 2}, {'p', 2}}, true},
      {"applied, then its acknowledgement after", {{'r'}, {'p', 2}, {'a', 2}}, true},
      {"acknowledged after, not applied", {{'r'}, {'a', 2}}, false},
      {"applied, never acknowledged", {{'r'}, {'p', 2}}, false},
      {"refused again after the acknowledgement", {{'r'}, {'a', 2}, {'r'}, {'p', 2}}, false},
      {"a later revision acknowledged after",
       {{'a', 2}, {'r'}, {'p', 2}, {'a', 3}, {'p', 3}},
       true},
      {"the revision applied again, acknowledged after", {{'r'}, {'a', 1}}, true},
      {"restarted, acknowledged and applied", {{'r'}, {'R'}, {'a', 2}, {'p', 2}}, true},
      {"restarted, applied only", {{'r'}, {'R'}, {'p', 2}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all("qel_config");
    test_async::run_mt(
        [&](auto ex) -> boost::asio::awaitable<void> {
          auto writer = StateWriter::create(ex, "sub.toml", StartConfig{});
          writer->ack_observer()(ack(1, "mtu = 1300\n"));
          writer->applied(update_of(1, "mtu = 1300\n"));
          writer->failed(1, "an earlier failure");
          bool told = false;
          for (const auto& step : row.steps) {
            const auto toml = fmt::format("mtu = {}\n", 1300 - step.revision);
            if (step.what == 'r') {
              writer->refusal_observer()(refused);
              if (!told) {
                told = true;
                co_await drained();
                const auto written = inode();
                writer->refusal_observer()(refused);
                co_await drained();
                EXPECT_EQ(inode(), written) << "written again";
              }
            } else if (step.what == 'a') {
              writer->ack_observer()(ack(step.revision, toml));
            } else if (step.what == 'p') {
              writer->applied(update_of(step.revision, toml));
            } else {
              // What the writers of the file remember goes with their process.
              co_await drained();
              writer.reset();
              co_await drained();
              writer = StateWriter::create(ex, "sub.toml", StartConfig{});
            }
          }
          co_await drained();
          auto s = co_await read_subscription_state("sub.toml");
          EXPECT_FALSE(s.failed_revision);
          if (row.cleared) {
            EXPECT_FALSE(s.last_error) << *s.last_error;
          } else {
            EXPECT_EQ(s.last_error, refused.full());
          }
        },
        /*threads=*/1);
  }
}

// Detach holds every writer of the file: a write asked for meanwhile waits,
// and once detached neither it nor a later one lands. One thread, so that a
// write asked for before a hold has taken its turn at the lock.
TEST(SubscriptionStateFile, NoWriteLandsAfterDetach) {
  qel_web_test::TempCwd cwd;
  const auto path = fs::path("qel_config/.managed/sub.toml.json");
  test_async::run_mt(
      [&](auto ex) -> boost::asio::awaitable<void> {
        auto writer = StateWriter::create(ex, "sub.toml", StartConfig{});
        auto observer = writer->ack_observer();
        {
          auto held = co_await StateWriter::hold("sub.toml");
          observer(ack(1, "mtu = 1300\n"));
          co_await test_async::yield();
          EXPECT_FALSE(fs::exists(path));  // waits for the hold
        }
        // Released without detaching: the write lands.
        { auto again = co_await StateWriter::hold("sub.toml"); }
        auto first = co_await read_subscription_state("sub.toml");
        EXPECT_EQ(first.acknowledged_revision, 1u);
        {
          auto held = co_await StateWriter::hold("sub.toml");
          observer(ack(2, "mtu = 1280\n"));
          fs::remove(path);
          held.detach();
        }
        observer(ack(3, "mtu = 1280\n"));
        writer->failed(3, "x");
        // A hold waits for every write asked for before it.
        { auto after = co_await StateWriter::hold("sub.toml"); }
        EXPECT_FALSE(fs::exists(path));
        // Another start of the file makes a writer of its own, not detached.
        auto next = StateWriter::create(ex, "sub.toml", StartConfig{});
        next->ack_observer()(ack(4, "mtu = 1280\n"));
        co_await test_async::yield();
        { auto after = co_await StateWriter::hold("sub.toml"); }
        auto last = co_await read_subscription_state("sub.toml");
        EXPECT_EQ(last.acknowledged_revision, 4u);
        // A run that ended leaves its writer's last change queued while the
        // file is held: the writer is gone when a detach waiting meanwhile
        // takes its turn, and the detach reaches the change all the same.
        bool detached = false;
        {
          auto first = co_await StateWriter::hold("sub.toml");
          boost::asio::co_spawn(
              ex,
              [&]() -> boost::asio::awaitable<void> {
                auto held = co_await StateWriter::hold("sub.toml");
                held.detach();
                detached = true;
              },
              boost::asio::detached);
          co_await test_async::yield();  // the detach waits behind `first`
          next->ack_observer()(ack(5, "mtu = 1280\n"));
          next.reset();
        }
        while (!detached) co_await test_async::yield();
        { auto after = co_await StateWriter::hold("sub.toml"); }
        auto left = co_await read_subscription_state("sub.toml");
        EXPECT_EQ(left.acknowledged_revision, 4u);
      },
      /*threads=*/1);
}

// A change that throws costs only itself, a write that fails the changes
// written with it; both are logged: the writer goes on, and the next write
// lands.
TEST(SubscriptionStateFile, AFailedChangeOrWriteIsLoggedAndTheNextLands) {
  qel_web_test::TempCwd cwd;
  test_support::LogCapture logs;
  const auto landed = [](uint64_t revision) {
    return support::eventually([&] {
      return run([] { return read_subscription_state("sub.toml"); }).acknowledged_revision ==
             revision;
    });
  };
  test_support::IoRunner io(2);
  auto writer = StateWriter::create(io.io().get_executor(), "sub.toml", StartConfig{});
  auto observer = writer->ack_observer();

  writer->update(
      [](SubscriptionStateFile&) { throw std::runtime_error("no room for the record"); });
  ASSERT_TRUE(
      support::eventually([&] { return !logs.matching("no room for the record").empty(); }));
  observer(ack(1, "mtu = 1300\n"));
  EXPECT_TRUE(landed(1));

  // A directory where the record goes: the write fails until it is gone.
  fs::remove("qel_config/.managed/sub.toml.json");
  fs::create_directories("qel_config/.managed/sub.toml.json/x");
  observer(ack(2, "mtu = 1280\n"));
  ASSERT_TRUE(support::eventually(
      [&] { return logs.matching("写入订阅状态文件失败 sub.toml: ").size() == 1; }));
  fs::remove_all("qel_config/.managed/sub.toml.json");
  observer(ack(3, "mtu = 1280\n"));
  EXPECT_TRUE(landed(3));
}

// One drain writes the changes of every writer of the file asked for while
// it ran, in one batch. A change that throws is dropped alone, and with
// nothing of itself (it threw halfway): the others of its batch, another
// writer's too, land. What it threw is logged, whatever it was.
TEST(SubscriptionStateFile, AChangeThatThrowsIsDroppedAlone) {
  qel_web_test::TempCwd cwd;
  test_support::LogCapture logs;
  struct Row {
    std::string name;
    void (*raise)();
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"a standard exception", [] { throw std::runtime_error("no room for the record"); },
       "丢弃订阅状态文件的一项修改 sub.toml: no room for the record"},
      {"anything else", [] { throw 7; }, "丢弃订阅状态文件的一项修改 sub.toml: unknown exception"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all("qel_config");
    // One thread: the three changes are all asked before the drain runs.
    test_async::run_mt(
        [&](auto ex) -> boost::asio::awaitable<void> {
          auto previous = StateWriter::create(ex, "sub.toml", StartConfig{});
          auto next = StateWriter::create(ex, "sub.toml", StartConfig{});
          previous->failed(3, "run 3");
          next->update([&](SubscriptionStateFile& s) {
            s.applied_revision = 99;
            s.last_error = "half";
            row.raise();
          });
          next->ack_observer()(ack(4, "mtu = 1280\n"));
          co_return;
        },
        /*threads=*/1);
    auto s = run([] { return read_subscription_state("sub.toml"); });
    EXPECT_EQ(s.failed_revision, 3u);
    EXPECT_EQ(s.last_error, "run 3");
    EXPECT_EQ(s.acknowledged_revision, 4u);
    EXPECT_EQ(s.remote_toml, "mtu = 1280\n");
    EXPECT_EQ(s.applied_revision, 0u);
    EXPECT_EQ(logs.matching(row.logged).size(), 1u);
  }
}

// Where a drain fails, and what it does when it gets there.
struct DrainFaultOnce {
  static inline std::atomic<bool> armed{false};
  static inline StateWriter::DrainStep at{};
  static inline std::function<void()> meanwhile;  // asked while the step runs
  static inline void (*raise)() = nullptr;

  static void fault(StateWriter::DrainStep step) {
    if (step != at || !armed.exchange(false)) return;
    meanwhile();
    raise();
  }
};

// A drain that an exception ends (its wait for the lock cancelled, the write
// throwing) costs at most the batch it was writing: what its writers asked
// for meanwhile lands at once, with no other change asked for after it.
TEST(SubscriptionStateFile, ADrainEndedByAnExceptionLeavesNothingQueued) {
  qel_web_test::TempCwd cwd;
  test_support::LogCapture logs;
  struct Row {
    std::string name;
    StateWriter::DrainStep at;
    void (*raise)();
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"the wait for the lock cancelled", StateWriter::DrainStep::LockWait,
       [] { throw boost::system::system_error(boost::asio::error::operation_aborted); },
       "写入订阅状态文件失败 sub.toml: Operation canceled"},
      {"the write throwing", StateWriter::DrainStep::Write,
       [] { throw std::runtime_error("the disk went away"); },
       "写入订阅状态文件失败 sub.toml: the disk went away"},
  };
  StateWriter::set_drain_fault_for_test(&DrainFaultOnce::fault);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all("qel_config");
    test_async::run_mt([&](auto ex) -> boost::asio::awaitable<void> {
      auto writer = StateWriter::create(ex, "sub.toml", StartConfig{});
      auto observer = writer->ack_observer();
      DrainFaultOnce::at = row.at;
      DrainFaultOnce::raise = row.raise;
      DrainFaultOnce::meanwhile = [observer] { observer(ack(2, "mtu = 1280\n")); };
      DrainFaultOnce::armed = true;
      observer(ack(1, "mtu = 1300\n"));
      co_return;
    });
    // Every task has ended: what is not in the file now never will be.
    EXPECT_FALSE(DrainFaultOnce::armed);
    auto s = run([] { return read_subscription_state("sub.toml"); });
    EXPECT_EQ(s.acknowledged_revision, 2u);
    EXPECT_EQ(s.remote_toml, "mtu = 1280\n");
    EXPECT_EQ(logs.matching(row.logged).size(), 1u);
  }
  StateWriter::set_drain_fault_for_test(nullptr);
  DrainFaultOnce::meanwhile = nullptr;
}

// A detach reaches the writer of every start that may have read the
// configuration before the detach rewrote it: one made while the detach
// holds the file, with or without other writers of it then, and one made
// after the detach ended by a start that began (claimed) before. Neither
// brings the state file back. A start that begins after the detach ended is
// a new subscription's: its writes land.
TEST(SubscriptionStateFile, WritersOfStartsThatReadTheFileBeforeADetachAreDetached) {
  qel_web_test::TempCwd cwd;
  const auto path = fs::path("qel_config/.managed/sub.toml.json");
  struct Row {
    std::string name;
    bool running;  // an instance of the file runs when the detach begins
  };
  const std::vector<Row> rows = {{"no writer of the file before", false},
                                 {"a running instance's writer before", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all("qel_config");
    // One thread: a write asked for before a hold has taken its turn at the
    // lock once the asking task yields.
    test_async::run_mt(
        [&](auto ex) -> boost::asio::awaitable<void> {
          std::shared_ptr<StateWriter> running;
          if (row.running) {
            running = StateWriter::create(ex, "sub.toml", StartConfig{});
            running->ack_observer()(ack(1, "mtu = 1300\n"));
            co_await test_async::yield();
          }
          auto early = StateWriter::claim("sub.toml");  // a start reads the file
          std::shared_ptr<StateWriter> during;
          {
            auto held = co_await StateWriter::hold("sub.toml");
            EXPECT_EQ(fs::exists(path), row.running);
            // Another start made its writer from the file as it was.
            during = StateWriter::create(ex, "sub.toml", StartConfig{});
            during->ack_observer()(ack(2, "mtu = 1280\n"));
            fs::remove(path);
            held.detach();
            during->failed(2, "x");
          }
          // The start that read the file before makes its writer now.
          auto late = StateWriter::create(ex, std::move(early), StartConfig{});
          late->ack_observer()(ack(3, "mtu = 1280\n"));
          if (running) running->failed(3, "y");
          co_await test_async::yield();
          { auto after = co_await StateWriter::hold("sub.toml"); }
          EXPECT_FALSE(fs::exists(path));
          // A start after the detach: a writer of its own, not detached.
          auto fresh = StateWriter::create(ex, "sub.toml", StartConfig{});
          fresh->ack_observer()(ack(4, "mtu = 1280\n"));
          during->failed(4, "x");
          late->failed(4, "x");
          co_return;
        },
        /*threads=*/1);
    auto s = run([] { return read_subscription_state("sub.toml"); });
    EXPECT_EQ(s.acknowledged_revision, 4u);
    EXPECT_FALSE(s.failed_revision);
  }
}

// A save gives the file another join link, and the record of the old one
// goes: the writers of that link (an instance that runs it, a start that
// read the file before the save) never write the file again, what they
// queued included; a writer of the new link, made from a start that began
// before the save or after, writes on. Saved back to the old link, the file
// is the old writers' again. One thread, as for the detach.
TEST(SubscriptionStateFile, WritersOfAnotherLinkThanTheSavedOneWriteNoMore) {
  qel_web_test::TempCwd cwd;
  const auto path = fs::path("qel_config/.managed/sub.toml.json");
  const auto following = [](const char* link) {
    StartConfig c;
    c.subscription = link;
    return c;
  };
  const auto acknowledged = [] {
    return run([] { return read_subscription_state("sub.toml"); }).acknowledged_revision;
  };
  test_async::run_mt(
      [&](auto ex) -> boost::asio::awaitable<void> {
        auto old_run = StateWriter::create(ex, "sub.toml", following("L1"));
        old_run->ack_observer()(ack(1, "mtu = 1300\n"));
        co_await drained();
        EXPECT_TRUE(fs::exists(path));
        auto read_before = StateWriter::claim("sub.toml");
        auto read_after = StateWriter::claim("sub.toml");
        {
          auto held = co_await StateWriter::hold("sub.toml");
          old_run->ack_observer()(ack(2, "mtu = 1280\n"));
          fs::remove(path);
          held.relink("L2");
        }
        auto late_old = StateWriter::create(ex, std::move(read_before), following("L1"));
        auto late_new = StateWriter::create(ex, std::move(read_after), following("L2"));
        old_run->failed(2, "x");
        late_old->ack_observer()(ack(3, "mtu = 1280\n"));
        co_await drained();
        EXPECT_FALSE(fs::exists(path));
        late_new->ack_observer()(ack(4, "mtu = 1280\n"));
        co_await drained();
        auto s = co_await read_subscription_state("sub.toml");
        EXPECT_EQ(s.acknowledged_revision, 4u);
        EXPECT_FALSE(s.failed_revision);
        {
          auto held = co_await StateWriter::hold("sub.toml");
          fs::remove(path);
          held.relink("L1");
        }
        late_new->ack_observer()(ack(5, "mtu = 1280\n"));
        co_await drained();
        EXPECT_FALSE(fs::exists(path));
        old_run->ack_observer()(ack(6, "mtu = 1280\n"));
        co_await drained();
        s = co_await read_subscription_state("sub.toml");
        EXPECT_EQ(s.acknowledged_revision, 6u);
      },
      /*threads=*/1);
  EXPECT_EQ(acknowledged(), 6u);
}

// The writer of an instance's previous run may still be draining when the
// next run's writer of the same file writes: their read-change-writes take
// turns, and neither loses the other's change. Each round, one writes the
// failure, the other the acknowledgement, asked for at once.
TEST(SubscriptionStateFile, WritersOfOneFileLoseNothing) {
  qel_web_test::TempCwd cwd;
  test_support::IoRunner io(2);
  auto previous = StateWriter::create(io.io().get_executor(), "sub.toml", StartConfig{});
  auto next = StateWriter::create(io.io().get_executor(), "sub.toml", StartConfig{});
  auto next_acks = next->ack_observer();
  for (uint64_t r = 1; r <= 20; ++r) {
    SCOPED_TRACE(r);
    previous->failed(r, fmt::format("run {}", r));
    next_acks(ack(r, fmt::format("mtu = {}\n", 1200 + r)));
    SubscriptionStateFile s;
    EXPECT_TRUE(support::eventually([&] {
      s = run([] { return read_subscription_state("sub.toml"); });
      return s.acknowledged_revision == r && s.failed_revision == r;
    })) << "acknowledged "
        << s.acknowledged_revision << ", failed " << s.failed_revision.value_or(0);
    if (HasFailure()) break;
  }
}

// The writers of an instance's previous and next run again, each round one
// change of each asked back to back, the previous run's first: both set the
// error, so the text left is that of the change that landed last, and it
// must be the later one.
TEST(SubscriptionStateFile, WritersOfOneFileLandInTheOrderAsked) {
  qel_web_test::TempCwd cwd;
  test_support::IoRunner io(2);
  auto previous = StateWriter::create(io.io().get_executor(), "sub.toml", StartConfig{});
  auto next = StateWriter::create(io.io().get_executor(), "sub.toml", StartConfig{});
  int reversed = 0;
  for (uint64_t r = 1; r <= 400; ++r) {
    previous->update([r](SubscriptionStateFile& s) {
      s.target_revision = r;
      s.last_error = "previous run";
    });
    next->update([r](SubscriptionStateFile& s) {
      s.acknowledged_revision = r;
      s.last_error = "next run";
    });
    SubscriptionStateFile s;
    ASSERT_TRUE(support::eventually([&] {
      s = run([] { return read_subscription_state("sub.toml"); });
      return s.target_revision == r && s.acknowledged_revision == r;
    })) << "round "
        << r << ": target " << s.target_revision << ", acknowledged " << s.acknowledged_revision;
    if (s.last_error != "next run") ++reversed;
  }
  EXPECT_EQ(reversed, 0) << "rounds of 400 where the earlier change landed last";
}

}  // namespace
}  // namespace qel_web::subscription
