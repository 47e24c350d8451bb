// The connection's ownership of its changes, in this process's private
// network and mount namespaces: crash records and their repair (a process
// that died in full-tunnel mode is played by a child that sets up and exits
// without its teardown), the full-tunnel lock, process identity, and the
// whole connection torn down on every path, with the state folder and the
// resolver files in a temporary directory.
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "api/address.hpp"
#include "api/http.hpp"
#include "connection/connection.hpp"
#include "connection/record.hpp"
#include "engine/keys.hpp"
#include "loopback_server.hpp"
#include "main/session.hpp"
#include "sys_helpers.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kServer = "203.0.113.7";
const char* const kOriginal = "# the user's own\nnameserver 192.0.2.53\n";

std::string folder_listing(const std::string& folder) {
  return test::shell_output("ls -A " + folder + " 2>/dev/null");
}

// A LAN uplink (up0, 192.168.77.2/24, default route via .1), a state folder
// and resolver files of the test's own.
class ConnectionSys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        test::shell("ip link add up0 type veth peer name up1 && ip link set up0 up && "
                    "ip link set up1 up && ip addr add 192.168.77.2/24 dev up0 && "
                    "ip route add default via 192.168.77.1 dev up0"));
    folder = dir.file("state");
    files.resolver = dir.file("resolv.conf");
    files.backup = dir.file("resolv.conf.vpn-backup");
    test::write_text_file(files.resolver, kOriginal);
    before = test::routing_snapshot();
  }
  void TearDown() override { test::shell_output("ip link del up0"); }

  // Who a record names when its writer is gone: a child that has exited
  // (and been reaped) in this process's namespaces.
  static ProcessIdentity gone_process() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    ProcessIdentity gone = this_process();
    gone.pid = child;
    return gone;
  }

  // A process that sets full-tunnel mode up, keeping its record, and dies
  // without a teardown. Returns its pid (already reaped).
  pid_t crashed_full_tunnel(const std::vector<std::string>& kept = {kServer}) {
    const pid_t child = fork();
    if (child == 0) {
      auto tun = open_tun(1420);
      if (!tun) _exit(2);
      set_ipv4_address(tun->name, {10, 8, 0, 2}, 24);
      bring_interface_up(tun->name);
      auto record = CrashRecord::create(folder);
      if (!record) _exit(3);
      FullTunnelHooks hooks{.before_change = [&](const RouteState& s) { (void)record->save(s); }};
      auto state = enable_full_tunnel(kept, tun->name, "10.8.0.0/24", false, files, hooks);
      _exit(state ? 0 : 4);  // no destructors: as if killed
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return child;
  }

  test::TempDir dir;
  std::string folder;
  ResolverFiles files;
  std::string before;
};

TEST_F(ConnectionSys, WhatADeadProcessLeftIsRepairedAsFarAsItIsStillItsOwn) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // what happens between the crash and the repair
    std::string resolver_after;       // "" : no resolver file
    std::string resolver_item;        // what the line says about the resolver file
  } cases[] = {
      {"everything as it was left", [] {}, kOriginal, "restored " + files.resolver},
      {"the resolver file rewritten since",
       [&] { test::write_text_file(files.resolver, "nameserver 192.0.2.5\n"); },
       "nameserver 192.0.2.5\n", "dropped the stale " + files.backup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text_file(files.resolver, kOriginal);
    const pid_t dead = crashed_full_tunnel();
    ASSERT_NE(test::routing_snapshot(), before);
    EXPECT_EQ(test::read_text_file(files.resolver), "nameserver 10.8.0.1\n");
    ASSERT_EQ(folder_listing(folder), "connection-" + std::to_string(dead) + ".record\n");
    c.meanwhile();

    const std::optional<std::string> line = repair_after_crashes(folder, files);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "repaired what an earlier run left behind: " + c.resolver_item +
                         ", host route 203.0.113.7, rule from 192.168.77.2, table-100 route"
                         " (left by pid " +
                         std::to_string(dead) + ")");
    EXPECT_EQ(test::routing_snapshot(), before);
    EXPECT_EQ(test::read_text_file(files.resolver), c.resolver_after);
    EXPECT_NE(access(files.backup.c_str(), F_OK), 0);
    EXPECT_EQ(folder_listing(folder), "");
    // Nothing is left to do a second time.
    EXPECT_EQ(repair_after_crashes(folder), std::nullopt);
  }
}

// A folder that others could write (or another user owns) may hold records
// anyone planted: nothing in it is acted on, and the line says why.
TEST_F(ConnectionSys, RecordsInAFolderOthersCouldWriteAreNotActedOn) {
  const struct {
    const char* name;
    std::function<void()> loosen;
    std::string why;
  } cases[] = {
      {"writable by all", [&] { ASSERT_EQ(chmod(folder.c_str(), 0777), 0); },
       "writable by its group"},
      {"writable by others", [&] { ASSERT_EQ(chmod(folder.c_str(), 0703), 0); },
       "writable by others"},
      {"another user's", [&] { ASSERT_EQ(chown(folder.c_str(), 4242, 4242), 0); },
       "owned by user 4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t dead = crashed_full_tunnel();
    const std::string left = test::routing_snapshot();
    ASSERT_NE(left, before);
    c.loosen();
    EXPECT_EQ(repair_after_crashes(folder, files),
              "crash records not read: cannot use " + folder + ": " + c.why);
    EXPECT_EQ(test::routing_snapshot(), left);
    EXPECT_EQ(folder_listing(folder), "connection-" + std::to_string(dead) + ".record\n");
    // Made root's own again, the folder is repaired as usual.
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    ASSERT_TRUE(repair_after_crashes(folder, files));
    EXPECT_EQ(test::routing_snapshot(), before);
  }
}

// An IPv6 server's kept path (via the IPv6 default route) is recorded and
// repaired like an IPv4 one.
TEST_F(ConnectionSys, AnIpv6ServersKeptPathIsRepaired) {
  ASSERT_TRUE(
      test::shell("ip -6 addr add 2001:db8:77::2/64 dev up0 nodad && "
                  "ip -6 route add default via 2001:db8:77::1 dev up0"));
  before = test::routing_snapshot();
  const pid_t dead = crashed_full_tunnel({"2001:db8:99::7", kServer});
  EXPECT_EQ(test::shell_output("ip -6 route show 2001:db8:99::7"),
            "2001:db8:99::7 via 2001:db8:77::1 dev up0 metric 1024 pref medium\n");
  const std::optional<std::string> line = repair_after_crashes(folder, files);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "repaired what an earlier run left behind: restored " + files.resolver +
                       ", host route 2001:db8:99::7, host route 203.0.113.7, rule from "
                       "192.168.77.2, table-100 route (left by pid " +
                       std::to_string(dead) + ")");
  EXPECT_EQ(test::routing_snapshot(), before);
  EXPECT_EQ(folder_listing(folder), "");
}

// Split mode's host routes that kept the server's path are repaired too.
TEST_F(ConnectionSys, KeptPathsOfADeadProcessAreRemoved) {
  ASSERT_TRUE(test::shell("ip route add 203.0.113.7/32 via 192.168.77.1 dev up0"));
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  ProcessIdentity dead = this_process();
  dead.pid = child;
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const HostRoute kept{"203.0.113.7", "192.168.77.1", "up0"};
  test::write_text_file(folder + "/connection-" + std::to_string(child) + ".record",
                        encode_record(dead, RouteState{}, {kept}));
  EXPECT_EQ(repair_after_crashes(folder),
            "repaired what an earlier run left behind: host route 203.0.113.7/32 (left by pid " +
                std::to_string(child) + ")");
  EXPECT_EQ(test::routing_snapshot(), before);
  EXPECT_EQ(folder_listing(folder), "");
}

TEST_F(ConnectionSys, RecordsOfLiveOrForeignProcessesAreLeftAlone) {
  auto record = CrashRecord::create(folder);
  ASSERT_TRUE(record) << record.error();
  RouteState state;
  state.gateway = "192.168.77.1";
  state.device = "up0";
  state.kept_paths = {kServer};
  ASSERT_TRUE(record->save(state));
  ASSERT_TRUE(test::shell("ip route add 203.0.113.7/32 via 192.168.77.1 dev up0"));
  const std::string with_route = test::routing_snapshot();

  // This process is alive: its record stays, and so does its route.
  EXPECT_EQ(repair_after_crashes(folder), std::nullopt);
  EXPECT_EQ(test::routing_snapshot(), with_route);

  // A record from another pid or network namespace cannot be judged here.
  ProcessIdentity foreign = this_process();
  foreign.pid = 999999;
  for (const auto& [name, change] :
       std::vector<std::pair<std::string, std::function<void(ProcessIdentity&)>>>{
           {"pid", [](ProcessIdentity& p) { p.pid_namespace += 1; }},
           {"net", [](ProcessIdentity& p) { p.net_namespace += 1; }}}) {
    ProcessIdentity other = foreign;
    change(other);
    const std::string path = folder + "/connection-foreign-" + name + ".record";
    test::write_text_file(path, encode_record(other, state));
  }
  EXPECT_EQ(repair_after_crashes(folder), std::nullopt);
  EXPECT_EQ(test::routing_snapshot(), with_route);
  EXPECT_EQ(folder_listing(folder), "connection-" + std::to_string(getpid()) +
                                        ".record\nconnection-foreign-net.record\n"
                                        "connection-foreign-pid.record\n");

  // Unreadable records are removed, and the line says so.
  test::write_text_file(folder + "/connection-7.record", "ostrel-record 1\npid 7\n");
  EXPECT_EQ(repair_after_crashes(folder),
            "repaired what an earlier run left behind: removed the unreadable record " + folder +
                "/connection-7.record");
  ASSERT_TRUE(test::shell("ip route del 203.0.113.7/32"));
}

// A record is a list of facts, and a planted one can make a start undo
// nothing but entries in the exact forms this program makes: named files,
// a default route, an administrator's route and other programs' rules stay.
TEST_F(ConnectionSys, PlantedRecordsChangeNothingOutsideOurOwnEntries) {
  ASSERT_TRUE(
      test::shell("ip route add 198.51.100.7/32 via 192.168.77.1 dev up0 proto static && "
                  "ip route add 198.51.100.8/32 via 192.168.77.1 dev up0 metric 50 && "
                  "ip rule add from 192.168.77.2 table 200 && ip rule add from all table 100 && "
                  "ip route add default via 192.168.77.1 dev up0 table 100 metric 7"));
  const std::string victim = dir.file("victim");
  test::write_text_file(victim, "precious\n");
  test::write_text_file(files.resolver, "nameserver 10.8.0.1\n");
  test::write_text_file(files.backup, "# the user's own\n");
  const std::string planted_before = test::routing_snapshot();
  const std::string foreign_paths = "resolver " + victim + "\nbackup " + victim + "\n";

  struct Case {
    const char* name;
    std::string lines;  // between the identity and "end"
    bool readable;      // decoded (else removed as unreadable)
  } cases[] = {
      {"file paths of its own choosing", foreign_paths, true},
      {"the default route as a kept path", "kept-path route add default via 192.168.77.1 dev up0\n",
       false},
      {"the default route as a kept route", "kept-route default via 192.168.77.1 dev up0\n", false},
      {"a subnet as a kept path", "kept-path route add 192.168.77.0/24 dev up0\n", false},
      {"an administrator's route (static)",
       "gateway 192.168.77.1\ndevice up0\nhost-route 198.51.100.7\n", true},
      {"an administrator's route (metric)", "kept-route 198.51.100.8 via 192.168.77.1 dev up0\n",
       true},
      {"another table's rule", "rule-from 192.168.77.2\n", true},
      {"a rule for everything", "rule-from all\n", false},
      {"a table-100 route of another metric", "gateway 192.168.77.1\ndevice up0\ntable-route 1\n",
       true},
      {"an option for ip(8)", "gateway 192.168.77.1\ndevice -force\ntable-route 1\n", false},
      {"words in an address", "host-route 198.51.100.7 dev up0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    ProcessIdentity dead = this_process();
    dead.pid = child;
    mkdir(folder.c_str(), 0700);
    std::string text = encode_record(dead, RouteState{});
    text.insert(text.rfind("end\n"), c.lines);
    EXPECT_EQ(decode_record(text).has_value(), c.readable) << text;
    const std::string path = folder + "/connection-" + std::to_string(child) + ".record";
    test::write_text_file(path, text);
    const auto line = repair_after_crashes(folder, files);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              c.readable
                  ? "repaired what an earlier run left behind: nothing left of pid " +
                        std::to_string(child) + " to undo"
                  : "repaired what an earlier run left behind: removed the unreadable record " + path);
    EXPECT_EQ(test::routing_snapshot(), planted_before);
    EXPECT_EQ(test::read_text_file(victim), "precious\n");
    EXPECT_EQ(test::read_text_file(files.resolver), "nameserver 10.8.0.1\n");
    EXPECT_EQ(test::read_text_file(files.backup), "# the user's own\n");
    EXPECT_EQ(folder_listing(folder), "");
  }
  ASSERT_TRUE(
      test::shell("ip route del 198.51.100.7/32 && ip route del 198.51.100.8/32 && "
                  "ip rule del from 192.168.77.2 table 200 && ip rule del from all table 100 && "
                  "ip route flush table 100"));
}

// A record written by the version before (with its resolver paths and kept
// paths as "route add" lists) is still repaired, with the program's own
// resolver files.
TEST_F(ConnectionSys, RecordsOfTheEarlierVersionAreRepairedSafely) {
  ASSERT_TRUE(test::shell("ip route add 203.0.113.7/32 via 192.168.77.1 dev up0"));
  test::write_text_file(files.resolver, "nameserver 10.8.0.1\n");
  test::write_text_file(files.backup, kOriginal);
  const ProcessIdentity dead = gone_process();
  const pid_t child = dead.pid;
  std::string text = encode_record(dead, RouteState{});
  text.insert(text.rfind("end\n"),
              "dns-server 10.8.0.1\nresolver /nowhere/resolv.conf\nbackup /nowhere/backup\n"
              "kept-path route add 203.0.113.7/32 via 192.168.77.1 dev up0\n");
  mkdir(folder.c_str(), 0700);
  test::write_text_file(folder + "/connection-" + std::to_string(child) + ".record", text);
  EXPECT_EQ(repair_after_crashes(folder, files),
            "repaired what an earlier run left behind: restored " + files.resolver +
                ", host route 203.0.113.7/32 (left by pid " + std::to_string(child) + ")");
  EXPECT_EQ(test::routing_snapshot(), before);
  EXPECT_EQ(test::read_text_file(files.resolver), kOriginal);
}

// A record as the landed version (before kept paths, the record and repair
// held typed host routes) wrote it: every kind of entry it made is still
// read and undone. The lines after the identity are that version's own
// bytes, taken from its encode_record; only who wrote it (pid, start time,
// namespaces) is this test's dead child.
TEST_F(ConnectionSys, ARecordOfTheLandedVersionIsStillRepaired) {
  constexpr std::string_view kWrittenByTheLandedVersion =
      "gateway 192.168.77.1\n"
      "device up0\n"
      "tun tun0\n"
      "gateway6 2001:db8:77::1\n"
      "device6 up0\n"
      "host-route 203.0.113.7\n"
      "host-route 2001:db8:99::7\n"
      "rule-from 192.168.77.2\n"
      "table-route 1\n"
      "dns-server 10.8.0.1\n"
      "kill-switch 1\n"
      "kept-route 198.51.100.9 via 192.168.77.1 dev up0\n"
      "end\n";
  ASSERT_TRUE(
      test::shell("ip -6 addr add 2001:db8:77::2/64 dev up0 nodad && "
                  "ip -6 route add default via 2001:db8:77::1 dev up0"));
  before = test::routing_snapshot();
  ASSERT_TRUE(
      test::shell("ip route add 203.0.113.7/32 via 192.168.77.1 dev up0 && "
                  "ip -6 route add 2001:db8:99::7/128 via 2001:db8:77::1 dev up0 && "
                  "ip rule add from 192.168.77.2 table 100 && "
                  "ip route add default via 192.168.77.1 dev up0 table 100 && "
                  "ip route add 198.51.100.9/32 via 192.168.77.1 dev up0 && "
                  "nft add table inet ostrel"));
  test::write_text_file(files.resolver, "nameserver 10.8.0.1\n");
  test::write_text_file(files.backup, kOriginal);
  const ProcessIdentity dead = gone_process();
  const pid_t child = dead.pid;
  const std::string text = "ostrel-record 1\npid " + std::to_string(dead.pid) + "\nstart " +
                           std::to_string(dead.start_time) + "\npid-ns " +
                           std::to_string(dead.pid_namespace) + "\nnet-ns " +
                           std::to_string(dead.net_namespace) + "\n" +
                           std::string(kWrittenByTheLandedVersion);
  const auto decoded = decode_record(text);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->kept_paths, (std::vector<HostRoute>{{"198.51.100.9", "192.168.77.1", "up0"}}));
  // Written again, it is the same text: the format did not change.
  EXPECT_EQ(encode_record(*decoded), text);
  mkdir(folder.c_str(), 0700);
  test::write_text_file(folder + "/connection-" + std::to_string(child) + ".record", text);
  EXPECT_EQ(repair_after_crashes(folder, files),
            "repaired what an earlier run left behind: restored " + files.resolver +
                ", host route 203.0.113.7, host route 2001:db8:99::7, rule from 192.168.77.2, "
                "table-100 route, host route 198.51.100.9/32, kill switch (left by pid " +
                std::to_string(child) + ")");
  EXPECT_EQ(test::routing_snapshot(), before);
  EXPECT_EQ(test::read_text_file(files.resolver), kOriginal);
  EXPECT_EQ(test::shell_output("nft list tables"), "");
  EXPECT_EQ(folder_listing(folder), "");
}

// Links planted in the state folder and at the resolver backup are replaced
// or ignored, never written or read through.
TEST_F(ConnectionSys, LinksInTheStateFolderAndAtTheBackupAreNotFollowed) {
  const std::string victim = dir.file("victim");
  test::write_text_file(victim, "precious\n");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string own = folder + "/connection-" + std::to_string(getpid()) + ".record";
  ASSERT_EQ(symlink(victim.c_str(), own.c_str()), 0);
  {
    auto record = CrashRecord::create(folder);
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE(record->save(RouteState{}));
    EXPECT_EQ(test::read_text_file(victim), "precious\n");
    struct stat info;
    ASSERT_EQ(lstat(own.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
  }
  // A link with a record's name is removed unread by the repair.
  const std::string planted = folder + "/connection-1.record";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  EXPECT_EQ(repair_after_crashes(folder, files),
            "repaired what an earlier run left behind: removed the unreadable record " + planted);
  EXPECT_EQ(test::read_text_file(victim), "precious\n");

  // The backup: a planted link is replaced by the real backup, and a link
  // there is never taken for one when the resolver file is put back.
  ASSERT_EQ(symlink(victim.c_str(), files.backup.c_str()), 0);
  const ResolverChange change = point_resolver_at("10.8.0.1", files, nullptr);
  ASSERT_TRUE(change.nameserver);
  EXPECT_EQ(test::read_text_file(victim), "precious\n");
  EXPECT_EQ(test::read_text_file(files.backup), kOriginal);
  ASSERT_EQ(unlink(files.backup.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), files.backup.c_str()), 0);
  EXPECT_EQ(restore_resolver(files, "10.8.0.1", false), "");
  EXPECT_EQ(test::read_text_file(files.resolver), "nameserver 10.8.0.1\n");
  EXPECT_EQ(test::read_text_file(victim), "precious\n");

  // A state folder that is a link is refused.
  const std::string linked = dir.file("linked-state");
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), linked.c_str()), 0);
  mkdir(dir.file("elsewhere").c_str(), 0700);
  EXPECT_FALSE(CrashRecord::create(linked));
  EXPECT_FALSE(FullTunnelLock::acquire(linked));
}

TEST(ProcessIdentityTest, LivenessByPidAndStartTime) {
  const ProcessIdentity me = this_process();
  EXPECT_EQ(me.pid, getpid());
  EXPECT_NE(me.start_time, 0u);
  EXPECT_EQ(liveness(me), Liveness::Alive);

  ProcessIdentity reused = me;
  reused.start_time += 1;  // the same pid, another process
  EXPECT_EQ(liveness(reused), Liveness::Gone);

  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  ProcessIdentity dead = me;
  dead.pid = child;
  EXPECT_EQ(liveness(dead), Liveness::Gone);

  ProcessIdentity elsewhere = me;
  elsewhere.pid_namespace += 1;
  EXPECT_EQ(liveness(elsewhere), Liveness::Unknown);
}

TEST(CrashRecordText, RoundTripAndDamagedRecords) {
  ProcessIdentity owner{1234, 5678, 11, 22};
  RouteState state;
  state.gateway = "192.168.1.1";
  state.device = "eth0";
  state.tun_name = "tun3";
  state.kept_paths = {"203.0.113.7", "198.51.100.9"};
  state.rule_from = "192.168.1.23";
  state.table_route = true;
  state.dns_server = "10.8.0.1";
  state.resolver_created = true;
  state.files = {"/x/resolv.conf", "/x/backup"};
  const std::string text = encode_record(owner, state);
  auto decoded = decode_record(text);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->owner, owner);
  EXPECT_EQ(encode_record(decoded->owner, decoded->state), text);

  // The resolved link and the kill switch go through too.
  state.resolved_link = 7;
  const std::string with_switch = encode_record(owner, state, {}, true);
  auto switched = decode_record(with_switch);
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_TRUE(switched->kill_switch);
  EXPECT_EQ(switched->state.resolved_link, 7);
  EXPECT_EQ(encode_record(*switched), with_switch);
  const std::string body = with_switch.substr(0, with_switch.find("end\n"));
  for (const char* wrong : {"resolved-link 0\n", "resolved-link -3\n", "resolved-link 4294967296\n",
                            "kill-switch yes\n"}) {
    EXPECT_FALSE(decode_record(body + wrong + "end\n")) << wrong;
  }

  // An IPv6 server's kept path and its gateway go through; an address in
  // another form than ip(8) prints, or of the wrong family, does not.
  RouteState with_ipv6 = state;
  with_ipv6.gateway6 = "fe80::1";
  with_ipv6.device6 = "eth1";
  with_ipv6.kept_paths.push_back("2001:db8::7");
  const std::string text6 = encode_record(owner, with_ipv6);
  auto decoded6 = decode_record(text6);
  ASSERT_TRUE(decoded6) << decoded6.error() << text6;
  EXPECT_EQ(decoded6->state.kept_paths, with_ipv6.kept_paths);
  EXPECT_EQ(decoded6->state.gateway6, "fe80::1");
  EXPECT_EQ(decoded6->state.device6, "eth1");
  EXPECT_EQ(encode_record(decoded6->owner, decoded6->state), text6);
  const std::string body6 = text.substr(0, text.find("end\n"));
  for (const char* wrong :
       {"gateway6 192.168.1.1\n", "gateway fe80::1\n", "gateway6 FE80::1\n",
        "host-route 2001:db8:0::7\n", "host-route 2001:db8::7/64\n", "device6 -6\n"}) {
    EXPECT_FALSE(decode_record(body6 + wrong + "end\n")) << wrong;
  }

  for (const std::string& damaged :
       {text.substr(0, text.size() - 4), text.substr(0, text.size() / 2), std::string(""),
        "ostrel-record 2\n" + text.substr(text.find('\n') + 1),
        text.substr(0, text.find("end\n")) + "colour blue\nend\n",
        text.substr(0, text.find("pid ")) + text.substr(text.find("start "))}) {
    EXPECT_FALSE(decode_record(damaged)) << damaged;
  }
}

TEST(FullTunnelLockTest, OnePerNetworkNamespace) {
  test::TempDir dir;
  const std::string folder = dir.file("state");
  {
    auto first = FullTunnelLock::acquire(folder);
    ASSERT_TRUE(first) << first.error();
    auto second = FullTunnelLock::acquire(folder);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "full-tunnel mode is already in use by another ostrel process (pid " +
                                  std::to_string(getpid()) + ")");
  }
  EXPECT_EQ(folder_listing(folder), "");
  auto again = FullTunnelLock::acquire(folder);
  EXPECT_TRUE(again) << again.error();

  // A holder that died leaves the file, unlocked: the next repair removes
  // it; a held one stays.
  test::write_text_file(folder + "/full-tunnel-1.lock", "12345\n");
  EXPECT_EQ(repair_after_crashes(folder), std::nullopt);
  EXPECT_EQ(folder_listing(folder).find("full-tunnel-1.lock"), std::string::npos);
  EXPECT_NE(folder_listing(folder), "");  // ours, held
}

// A name server that never answers: the lookup itself is a wait that a stop
// ends at once (the resolver's own limit here is 30 s).
TEST(NameLookup, StopEndsTheWaitForTheResolver) {
  test::TempDir dir;
  test::write_text_file(dir.file("resolv.conf"),
                        "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  ASSERT_EQ(mount(dir.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    ~Unmount() { umount("/etc/resolv.conf"); }
  } unmount;
  UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ShutdownFlag stop;
  Clock::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stopped_at = Clock::now();
    stop.store(true);
  });
  const auto reply = http_exchange("nowhere.ostrel.test:80", "GET / HTTP/1.1\r\n\r\n", &stop);
  const auto returned = Clock::now();
  stopper.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "resolve nowhere.ostrel.test:80: stopped");
  EXPECT_LT(returned - stopped_at, 1s);
  const auto endpoint = resolve_server_endpoint("nowhere.ostrel.test", &stop);
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error(), "resolve nowhere.ostrel.test:51820: stopped");
}

// --- The whole connection ----------------------------------------------------

std::string join_reply() {
  const auto keys = generate_key_pair();
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
         R"({"address":"10.8.0.2/24","server_public_key":")" +
         key_to_text(keys->public_key) +
         R"(","server_endpoint":"127.0.0.1:51820","vpn_network":"10.8.0.0/24",)"
         R"("peers":[{"allowed_ips":["10.9.0.0/16"]}]})";
}

class WholeConnection : public ConnectionSys {
 protected:
  ConnectPlan plan_for(const std::string& control_address, bool full_tunnel) {
    ConnectSettings settings;
    settings.server = "127.0.0.1";
    settings.full_tunnel = full_tunnel;
    ConnectPlan plan = command_line_plan(settings);
    plan.control = ControlTarget{control_address, std::nullopt};
    plan.state_folder = folder;
    plan.resolver_files = files;
    plan.log = [this](const std::string& line) { log += line + "\n"; };
    return plan;
  }
  std::string log;
};

TEST_F(WholeConnection, EveryPathLeavesNothing) {
  using testing::LoopbackServer;
  LoopbackServer server(testing::replying(join_reply()));
  LoopbackServer silent(testing::never_answering());
  for (const bool full_tunnel : {true, false}) {
    SCOPED_TRACE(full_tunnel ? "full tunnel" : "split");
    // Up, with everything in place; then a stop and the teardown.
    ShutdownFlag stop;
    auto connection = establish_connection(plan_for(server.address(), full_tunnel), stop);
    ASSERT_TRUE(connection) << connection.error() << "\n" << log;
    EXPECT_EQ((*connection)->full_tunnel_up(), full_tunnel);
    EXPECT_NE(test::routing_snapshot(), before);
    if (full_tunnel) {
      EXPECT_EQ(test::read_text_file(files.resolver), "nameserver 10.8.0.1\n");
      EXPECT_NE(folder_listing(folder), "");
      // A second full-tunnel connection is refused while this one lives.
      ShutdownFlag other;
      auto second = establish_connection(plan_for(server.address(), true), other);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().rfind("full-tunnel mode is already in use", 0), 0u) << second.error();
    }
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop.store(true);
    });
    (*connection)->run(stop);
    stopper.join();
    connection->reset();
    EXPECT_EQ(test::routing_snapshot(), before);
    EXPECT_EQ(test::read_text_file(files.resolver), kOriginal);
    EXPECT_EQ(folder_listing(folder), "");

    // A stop while the join waits on a server that never answers.
    ShutdownFlag during_join;
    std::thread late_stop([&] {
      std::this_thread::sleep_for(300ms);
      during_join.store(true);
    });
    const auto start = Clock::now();
    auto stopped = establish_connection(plan_for(silent.address(), full_tunnel), during_join);
    const auto took = Clock::now() - start;
    late_stop.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "stopped");
    EXPECT_LT(took, 1300ms);
    EXPECT_EQ(test::routing_snapshot(), before);
    EXPECT_EQ(folder_listing(folder), "");

    // A failure after the routes are in: the tunnel socket's port is taken.
    const int busy = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(51999);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ConnectPlan busy_plan = plan_for(server.address(), full_tunnel);
    busy_plan.settings.listen_port = 51999;
    ShutdownFlag never;
    auto failed = establish_connection(busy_plan, never);
    ::close(busy);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "failed to bind UDP: Address already in use (os error 98)");
    EXPECT_EQ(test::routing_snapshot(), before);
    EXPECT_EQ(test::read_text_file(files.resolver), kOriginal);
    EXPECT_EQ(folder_listing(folder), "");
  }
}

// A long peer list: a stop between two route additions ends the set-up at
// once instead of after every remaining ip(8) command.
TEST_F(WholeConnection, StopBetweenRouteAdditions) {
  std::string prefixes;
  for (int i = 0; i < 4000; ++i) {
    if (!prefixes.empty()) prefixes += ",";
    prefixes += "\"10." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256) + ".0/24\"";
  }
  const auto keys = generate_key_pair();
  testing::LoopbackServer server(testing::replying(
      "HTTP/1.1 200 OK\r\n\r\n"
      R"({"address":"10.8.0.2/24","server_public_key":")" +
      key_to_text(keys->public_key) +
      R"(","server_endpoint":"127.0.0.1:51820","peers":[{"allowed_ips":[)" + prefixes + "]}]}"));
  ShutdownFlag stop;
  Clock::time_point requested_at;
  std::thread stopper([&] {
    // Once the routes are being added.
    while (test::shell_output("ip -4 route show 10.100.5.0/24").empty())
      std::this_thread::sleep_for(20ms);
    requested_at = Clock::now();
    stop.store(true);
  });
  auto connection = establish_connection(plan_for(server.address(), false), stop);
  const auto returned = Clock::now();
  stopper.join();
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), "stopped");
  EXPECT_LT(returned - requested_at, 1s);
  EXPECT_EQ(test::routing_snapshot(), before);
}

// A stop at any step of the set-up: the set-up ends with "stopped" and
// leaves nothing. The stop comes from the progress lines, one moment each.
TEST_F(WholeConnection, StopAtEveryStepLeavesNothing) {
  testing::LoopbackServer server(testing::replying(join_reply()));
  for (const std::string moment :
       {"public key: ", "assigned address: ", "internet routing enabled", "tun=", "added route"}) {
    SCOPED_TRACE(moment);
    for (const bool full_tunnel : {true, false}) {
      if (full_tunnel == (moment == "added route")) continue;
      ShutdownFlag stop;
      ConnectPlan plan = plan_for(server.address(), full_tunnel);
      plan.settings.vpn_network = "10.98.0.0/16";
      plan.log = [&](const std::string& line) {
        if (line.rfind(moment, 0) == 0) stop.store(true);
      };
      auto connection = establish_connection(plan, stop);
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error(), "stopped");
      EXPECT_EQ(test::routing_snapshot(), before);
      EXPECT_EQ(test::read_text_file(files.resolver), kOriginal);
      EXPECT_NE(access(files.backup.c_str(), F_OK), 0);
      EXPECT_EQ(folder_listing(folder), "");
    }
  }
}

}  // namespace
}  // namespace ostrel
