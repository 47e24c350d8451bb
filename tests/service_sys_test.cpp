// The system service (`ostrel --daemon`) on a private system bus of the
// test's own, on the local test network: who may call what, and the command
// line of a user who is not root driving a connection through it.
//
// The scenery, made once for the suite inside the test's own mount
// namespace: a dbus-daemon with the system bus's usual policy and the
// package's policy file (packaging/org.ostrel.Daemon1.conf), reached through
// DBUS_SYSTEM_BUS_ADDRESS; private copies of /etc/group (the group ostrel,
// with one member) and /etc/passwd (the test users); a stand-in for polkit's
// authority that allows one user (tests/tools/polkit-stand-in.py); the
// service in a client host. Callers are other users through setpriv.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/os_error.hpp"
#include "sys_helpers.hpp"
#include "testnet.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGroupId = "61000";
// In the group ostrel; another member; in no group, allowed by polkit; in
// no group and not allowed.
constexpr const char* kMember = "61001";
constexpr const char* kOtherMember = "61004";
constexpr const char* kPolkitUser = "61003";
constexpr const char* kStranger = "61002";

const std::string kRefusedLine =
    "[ostrel] not authorised to connect through the ostrel service: ask an administrator to add "
    "you to the group ostrel or to allow you the polkit action org.ostrel.connect\n";

class ServiceTest : public testnet::SharedNetworkTest {
 protected:
  static void SetUpTestSuite() {
    SharedNetworkTest::SetUpTestSuite();
    if (net_ == nullptr) return;
    if (auto made = make_scenery(); !made) start_error_ = "the service's scenery: " + made.error();
  }

  static void TearDownTestSuite() {
    daemon_.reset();
    polkit_.reset();
    bus_.reset();
    ::umount("/etc/group");
    ::umount("/etc/passwd");
    dir_.reset();
    SharedNetworkTest::TearDownTestSuite();
  }

  void SetUp() override {
    SharedNetworkTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    ASSERT_TRUE(daemon_ && daemon_->running()) << (daemon_ ? daemon_->output() : "");
    ns_ = var("TESTNET_CLIENT1");
    before_ = testnet::routing_state(ns_);
    log_from_ = daemon_->output().size();
  }

  void TearDown() override {
    for (auto& client : running_) {
      client->send_signal(SIGTERM);
      if (!client->wait(20s)) ADD_FAILURE() << "a client did not stop:\n" << client->output();
    }
    running_.clear();
    if (ns_.empty()) return;  // SetUp failed
    // The service's connections end with their callers.
    for (int i = 0; i < 100 && testnet::routing_state(ns_) != before_; ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(testnet::routing_state(ns_), before_) << "left behind";
    const std::string log = service_log();
    EXPECT_EQ(log.find(var("TESTNET_TOKEN")), std::string::npos) << "the token in the log";
  }

  // The users, the group, the bus, polkit's stand-in and the service.
  static Result<void> make_scenery() {
    dir_ = std::make_unique<test::TempDir>();
    if (::chmod(dir_->path().c_str(), 0755) != 0) return fail("chmod: " + last_os_error_text());
    const std::string group = test::read_text_file("/etc/group") + "ostrel:x:" + kGroupId + ":\n";
    test::write_text_file(dir_->file("group"), group);
    std::string passwd = test::read_text_file("/etc/passwd");
    for (const auto& [name, uid] : {std::pair{"svc-member", kMember},
                                    {"svc-stranger", kStranger},
                                    {"svc-polkit", kPolkitUser},
                                    {"svc-member2", kOtherMember}})
      passwd += std::string(name) + ":x:" + uid + ":" + uid + "::/nonexistent:/usr/sbin/nologin\n";
    test::write_text_file(dir_->file("passwd"), passwd);
    // The interface client runs as the test's users, who may not read the
    // source tree (a clone in a folder of root's own): a copy of it here.
    test::write_text_file(dir_->file("service-client.py"),
                          test::read_text_file(OSTREL_SOURCE_DIR "/tests/tools/service-client.py"));
    ::chmod(dir_->file("service-client.py").c_str(), 0644);
    // So does the program the users run (the daemon runs as root from the build).
    std::filesystem::copy_file(OSTREL_BINARY, dir_->file("ostrel"),
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(dir_->file("ostrel").c_str(), 0755);
    for (const char* file : {"group", "passwd"}) {
      ::chmod(dir_->file(file).c_str(), 0644);
      const std::string target = std::string("/etc/") + file;
      if (::mount(dir_->file(file).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fail("bind " + target + ": " + last_os_error_text());
    }

    // The system bus's usual default policy (Debian's system.conf), and the
    // package's own file for the service's name.
    const std::string socket = dir_->file("system_bus_socket");
    test::write_text_file(
        dir_->file("bus.conf"),
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" +
            socket +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <deny own=\"*\"/>\n"
            "    <deny send_type=\"method_call\"/>\n"
            "    <allow send_type=\"signal\"/>\n"
            "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
            "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
            "    <allow receive_type=\"method_call\"/>\n"
            "    <allow receive_type=\"method_return\"/>\n"
            "    <allow receive_type=\"error\"/>\n"
            "    <allow receive_type=\"signal\"/>\n"
            "    <allow send_destination=\"org.freedesktop.DBus\"/>\n"
            "  </policy>\n"
            "  <policy user=\"root\">\n"
            "    <allow own=\"org.freedesktop.PolicyKit1\"/>\n"
            "  </policy>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"org.freedesktop.PolicyKit1\"/>\n"
            "  </policy>\n"
            "  <include>" OSTREL_SOURCE_DIR
            "/packaging/org.ostrel.Daemon1.conf</include>\n"
            "</busconfig>\n");
    auto bus = testnet::Process::start(
        {"dbus-daemon", "--config-file=" + dir_->file("bus.conf"), "--nofork", "--print-address"});
    if (!bus) return fail(bus.error());
    bus_ = std::move(*bus);
    if (!bus_->wait_for_output("unix:path=", 10s)) return fail("dbus-daemon: " + bus_->output());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);

    auto polkit = testnet::Process::start({"/usr/bin/python3",
                                           OSTREL_SOURCE_DIR "/tests/tools/polkit-stand-in.py",
                                           "org.ostrel.connect", kPolkitUser});
    if (!polkit) return fail(polkit.error());
    polkit_ = std::move(*polkit);
    if (!polkit_->wait_for_output("ready\n", 10s))
      return fail("polkit stand-in: " + polkit_->output());

    auto daemon = testnet::Process::start(
        {"ip", "netns", "exec", net_->var("TESTNET_CLIENT1"), OSTREL_BINARY, "--daemon"});
    if (!daemon) return fail(daemon.error());
    daemon_ = std::move(*daemon);
    if (!daemon_->wait_for_output("[ostrel] service: org.ostrel.Daemon1 ready\n", 10s))
      return fail("the service did not start: " + daemon_->output());
    return {};
  }

  // What the service wrote since this test began.
  static std::string service_log() { return daemon_->output().substr(log_from_); }

  // The program as the test's users run it: a copy they can read, wherever
  // the build lies.
  static std::string program() { return dir_->file("ostrel"); }

  // argv as this user (root: as it is), in the client host.
  static std::vector<std::string> as(const std::string& uid, std::vector<std::string> argv) {
    std::vector<std::string> full{"ip", "netns", "exec", var("TESTNET_CLIENT1")};
    if (uid != "0") {
      full.insert(full.end(), {"setpriv", "--reuid=" + uid, "--regid=" + uid});
      // The group comes from the caller's supplementary groups, as the bus
      // sees them.
      if (uid == kMember || uid == kOtherMember) {
        full.push_back(std::string("--groups=") + kGroupId);
      } else {
        full.push_back("--clear-groups");
      }
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  std::vector<std::string> connect_args(const std::string& name) {
    return {program(), "-s", var("TESTNET_SERVER"), "-t", var("TESTNET_TOKEN"), "-n", name};
  }

  testnet::Process& start(const std::vector<std::string>& argv) {
    auto started = testnet::Process::start(argv);
    EXPECT_TRUE(started) << started.error();
    running_.push_back(std::move(*started));
    return *running_.back();
  }

  // The id the service gave the latest connection of this user.
  static std::string connection_id(const std::string& user) {
    const std::string log = service_log();
    const std::regex line("connect #([0-9]+) by " + user + " \\(uid");
    std::string id;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
      id = (*it)[1];
    return id;
  }

  static testnet::Finished busctl(const std::string& uid, const std::vector<std::string>& call) {
    std::vector<std::string> argv{"busctl",
                                  "--system",
                                  "call",
                                  "org.ostrel.Daemon1",
                                  "/org/ostrel/Daemon1",
                                  "org.ostrel.Daemon1"};
    argv.insert(argv.end(), call.begin(), call.end());
    return testnet::run(as(uid, argv), 30s);
  }

  static testnet::Finished status(const std::string& uid) {
    return testnet::run(as(uid, {program(), "--status", "--json"}), 30s);
  }

  static std::unique_ptr<test::TempDir> dir_;
  static std::unique_ptr<testnet::Process> bus_, polkit_, daemon_;
  static std::size_t log_from_;
  std::string ns_;
  std::string before_;
  std::vector<std::unique_ptr<testnet::Process>> running_;
};

std::unique_ptr<test::TempDir> ServiceTest::dir_;
std::unique_ptr<testnet::Process> ServiceTest::bus_, ServiceTest::polkit_, ServiceTest::daemon_;
std::size_t ServiceTest::log_from_ = 0;

// A user who is not root runs a connection as on the command line: the same
// lines, as they come; the tunnel carries traffic; Ctrl-C tears it down in
// the service and the program ends with 0.
TEST_F(ServiceTest, CommandLineAsAUserRunsTheConnectionInTheService) {
  ASSERT_TRUE(testnet::control({}));
  auto& client = start(as(kMember, connect_args("through-service")));
  ASSERT_TRUE(client.wait_for_output(", udp=:", 30s)) << client.output() << service_log();
  ASSERT_TRUE(testnet::ping_until_answered(ns_, var("TESTNET_SERVER_TUNNEL"), 15s))
      << client.output();
  const std::string output = client.output();
  const std::regex start(
      "^\\[ostrel\\] joining server " + var("TESTNET_SERVER") +
      "\\.\\.\\.\n"
      "\\[ostrel\\] public key: [A-Za-z0-9+/=]{44}\n"
      "\\[ostrel\\] assigned address: 10\\.77\\.0\\.[0-9]+/24\n"
      "(\\[ostrel\\] added route [^\n]*\n)*"
      "\\[ostrel\\] tun=[^,]+, addr=10\\.77\\.0\\.[0-9]+/24, endpoint=[^\n]*, udp=:0\n");
  EXPECT_TRUE(std::regex_search(output, start)) << output;

  // The service names the user, never the token.
  const std::string id = connection_id("svc-member");
  EXPECT_FALSE(id.empty()) << service_log();

  // `ostrel --status` of the same user answers through the service.
  const auto shown = status(kMember);
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("\"server\": \"" + var("TESTNET_SERVER") + "\""), std::string::npos)
      << shown.output;

  client.send_signal(SIGINT);
  EXPECT_EQ(client.wait(20s), std::optional<int>(0)) << client.output();
  EXPECT_TRUE(client.wait_for_output_end(5s));
  EXPECT_TRUE(client.output().ends_with("[ostrel] shutdown\n")) << client.output();
  EXPECT_EQ(client.output().find(var("TESTNET_TOKEN")), std::string::npos);
  running_.clear();
  // The connection's end reached the service's log too.
  for (int i = 0; i < 50 && service_log().find("#" + id + " ended") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(service_log().find("disconnect #" + id + " by svc-member (uid 61001)"), std::string::npos)
      << service_log();
  EXPECT_EQ(testnet::routing_state(ns_), before_) << "left behind";
}

// Each caller against each call. A refused call gets one clear error,
// changes nothing and never reaches the control server.
TEST_F(ServiceTest, CallersAgainstCalls) {
  ASSERT_TRUE(testnet::control({}));
  // A connection of the group's member, to be seen and ended by others.
  auto& owner = start(as(kMember, connect_args("owned")));
  ASSERT_TRUE(owner.wait_for_output(", udp=:", 30s)) << owner.output() << service_log();
  const std::string id = connection_id("svc-member");
  ASSERT_FALSE(id.empty()) << service_log();

  // Status: root and the group see it; the polkit user sees none of it; a
  // stranger is refused.
  {
    SCOPED_TRACE("status");
    struct Case {
      const char* who;
      std::string uid;
      int status;
      bool sees_it;
      std::string refusal;
    } cases[] = {
        {"root", "0", 0, true, ""},
        {"the owner", kMember, 0, true, ""},
        {"another member of the group", kOtherMember, 0, true, ""},
        {"a user polkit allows", kPolkitUser, 1, false, ""},
        {"a stranger", kStranger, 1, false,
         "ostrel --status: not authorised by the ostrel service: not authorised: only root, "
         "members of the group ostrel and users polkit allows (action org.ostrel.connect) may use "
         "the ostrel service\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.who);
      const auto shown = status(c.uid);
      EXPECT_EQ(shown.status, c.status) << shown.output;
      EXPECT_EQ(shown.output.find(var("TESTNET_SERVER")) != std::string::npos, c.sees_it)
          << shown.output;
      if (!c.refusal.empty()) {
        EXPECT_EQ(shown.output, c.refusal);
      }
      EXPECT_EQ(shown.output.find(var("TESTNET_TOKEN")), std::string::npos);
    }
  }

  // Connect refused: a stranger's command line says how to be allowed; the
  // control server (a listener here) hears nothing, nothing is set up.
  {
    SCOPED_TRACE("connect by a stranger");
    testnet::StallingServer control(ns_, 18555, false);
    ASSERT_TRUE(control.listening());
    const auto refused =
        testnet::run(as(kStranger, {program(), "-s", "127.0.0.1", "--control-port", "18555", "-t",
                                    var("TESTNET_TOKEN"), "-n", "refused"}),
                     30s);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_EQ(refused.output, kRefusedLine);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(control.accepted(), 0);
    EXPECT_NE(service_log().find("refused Connect by svc-stranger (uid 61002)"), std::string::npos)
        << service_log();
    EXPECT_EQ(service_log().find("127.0.0.1"), std::string::npos) << service_log();
  }

  // Disconnect another's: refused for a stranger, unknown to the polkit
  // user; the connection runs on. Then another member of the group ends it.
  {
    SCOPED_TRACE("disconnect another's");
    const auto stranger = busctl(kStranger, {"Disconnect", "t", id});
    EXPECT_NE(stranger.status, 0);
    EXPECT_NE(stranger.output.find("not authorised"), std::string::npos) << stranger.output;
    const auto polkit_user = busctl(kPolkitUser, {"Disconnect", "t", id});
    EXPECT_NE(polkit_user.status, 0);
    EXPECT_NE(polkit_user.output.find("no connection #" + id), std::string::npos)
        << polkit_user.output;
    EXPECT_TRUE(owner.running()) << owner.output();
    EXPECT_TRUE(testnet::ping(ns_, var("TESTNET_SERVER_TUNNEL"), 3)) << owner.output();

    const auto member = busctl(kOtherMember, {"Disconnect", "t", id});
    EXPECT_EQ(member.status, 0) << member.output;
    EXPECT_EQ(owner.wait(20s), std::optional<int>(0)) << owner.output();
    EXPECT_TRUE(owner.wait_for_output_end(5s));
    EXPECT_TRUE(owner.output().ends_with("[ostrel] shutdown\n")) << owner.output();
    EXPECT_NE(service_log().find("disconnect #" + id + " by svc-member2 (uid 61004)"), std::string::npos)
        << service_log();
    running_.clear();
  }

  // A user polkit allows connects, sees and ends its own connection; root
  // ends another's.
  {
    SCOPED_TRACE("the polkit user's own connection");
    auto& own = start(as(kPolkitUser, connect_args("polkit")));
    ASSERT_TRUE(own.wait_for_output(", udp=:", 30s)) << own.output() << service_log();
    EXPECT_NE(polkit_->output().find(
                  "CheckAuthorization org.ostrel.connect uid 61003 flags 1: yes"),
              std::string::npos)
        << polkit_->output();
    const std::string own_id = connection_id("svc-polkit");
    const auto shown = status(kPolkitUser);
    EXPECT_EQ(shown.status, 0) << shown.output;
    EXPECT_NE(shown.output.find(var("TESTNET_SERVER")), std::string::npos) << shown.output;
    const auto stranger = busctl(kStranger, {"Disconnect", "t", own_id});
    EXPECT_NE(stranger.status, 0);
    const auto mine = busctl(kPolkitUser, {"Disconnect", "t", own_id});
    EXPECT_EQ(mine.status, 0) << mine.output;
    EXPECT_EQ(own.wait(20s), std::optional<int>(0)) << own.output();
    running_.clear();

    auto& again = start(as(kPolkitUser, connect_args("polkit-again")));
    ASSERT_TRUE(again.wait_for_output(", udp=:", 30s)) << again.output() << service_log();
    const auto by_root = busctl("0", {"Disconnect", "t", connection_id("svc-polkit")});
    EXPECT_EQ(by_root.status, 0) << by_root.output;
    EXPECT_EQ(again.wait(20s), std::optional<int>(0)) << again.output();
    running_.clear();
  }
}

// The interface as another front end sees it: the token in the call or
// through a pipe, every progress line and each state as a signal to the
// caller, Disconnect ending it with the teardown's lines; settings that are
// not the command line's are refused before anything starts.
TEST_F(ServiceTest, TheInterfaceSignalsEachLineAndState) {
  ASSERT_TRUE(testnet::control({}));
  const std::string client = dir_->file("service-client.py");
  for (const char* mode : {"ay", "fd"}) {
    SCOPED_TRACE(mode);
    const auto ran =
        testnet::run(as(kMember, {"/usr/bin/python3", client, mode, var("TESTNET_SERVER"),
                                  var("TESTNET_TOKEN"), std::string("iface-") + mode}),
                     60s);
    EXPECT_EQ(ran.status, 0) << ran.output << service_log();
    const std::regex signals(
        "^StateChanged connecting \n"
        "Progress joining server " +
        var("TESTNET_SERVER") +
        "\\.\\.\\.\n"
        "Progress public key: [^\n]+\n"
        "Progress assigned address: 10\\.77\\.0\\.[0-9]+/24\n"
        "(Progress [^\n]*\n)*"
        "StateChanged connected \n"
        "(Progress [^\n]*\n)*"
        "Progress shutdown\n"
        "(Progress [^\n]*\n)*"
        "StateChanged disconnected \n$");
    EXPECT_TRUE(std::regex_search(ran.output, signals)) << ran.output;
    EXPECT_EQ(ran.output.find(var("TESTNET_TOKEN")), std::string::npos);
  }

  const struct Case {
    const char* what;
    std::vector<std::string> settings;
    std::string answer;
  } refused[] = {
      {"an unknown setting",
       {"server=s:" + var("TESTNET_SERVER"), "colour=s:red"},
       "org.ostrel.Daemon1.Error.InvalidSettings: unknown setting colour\n"},
      {"a setting of another type",
       {"server=s:" + var("TESTNET_SERVER"), "full_tunnel=s:yes"},
       "org.ostrel.Daemon1.Error.InvalidSettings: setting full_tunnel must be of type b\n"},
      {"no server",
       {"name=s:x"},
       "org.ostrel.Daemon1.Error.InvalidSettings: the setting server is required\n"},
      {"a kill switch without full tunnel",
       {"server=s:" + var("TESTNET_SERVER"), "kill_switch=b:1"},
       "org.ostrel.Daemon1.Error.InvalidSettings: the kill switch needs full-tunnel mode "
       "(full_tunnel)\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{"/usr/bin/python3", client, "call"};
    argv.insert(argv.end(), c.settings.begin(), c.settings.end());
    const auto ran = testnet::run(as(kMember, argv), 30s);
    EXPECT_EQ(ran.output, c.answer);
  }
  // Only the two good calls started anything.
  const std::string log = service_log();
  const std::regex started("\\[ostrel\\] connect #");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), started),
                          std::sregex_iterator()),
            2)
      << log;
}

// Without the service the command line of a user who is not root says what
// it said before, and how to start the service.
TEST_F(ServiceTest, WithoutTheServiceTheNotRootLineSaysHowToStartIt) {
  const struct Case {
    const char* what;
    std::string address;
  } cases[] = {
      {"no system bus", "unix:path=" + dir_->file("no-such-socket")},
      {"a bus without the service", ""},  // the service's name is asked of a second bus below
  };
  std::unique_ptr<testnet::Process> empty_bus;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string address = c.address;
    if (address.empty()) {
      auto started = testnet::Process::start(
          {"dbus-daemon", "--config-file=" + dir_->file("bus.conf"), "--nofork", "--print-address",
           "--address=unix:path=" + dir_->file("empty_bus_socket")});
      ASSERT_TRUE(started) << started.error();
      empty_bus = std::move(*started);
      ASSERT_TRUE(empty_bus->wait_for_output("unix:path=", 10s)) << empty_bus->output();
      address = "unix:path=" + dir_->file("empty_bus_socket");
    }
    std::vector<std::string> argv = as(kMember, {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + address});
    for (const auto& arg : connect_args("no-service")) argv.push_back(arg);
    const auto ran = testnet::run(argv, 30s);
    EXPECT_EQ(ran.status, 1) << ran.output;
    EXPECT_EQ(ran.output,
              "[ostrel] ostrel must run as root (or with CAP_NET_ADMIN) to create its network "
              "interface and routes\n"
              "[ostrel] or start the ostrel service (systemctl start ostrel.service) and run this "
              "as a user it allows: members of the group ostrel, or users polkit allows "
              "org.ostrel.connect\n");
  }
}

}  // namespace
}  // namespace ostrel
