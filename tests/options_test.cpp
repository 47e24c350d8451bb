/*
 * Checks how ostrel turns its arguments and environment into settings, first by calling the parser
 * in process and then by running the built program. Most cases go through a fixture that clears
 * the environment and a helper that prepends the program name and expects success; cases that
 * expect an early exit call the parser directly and compare its status and message. The
 * environment belongs to the whole process, so the tests share it and depend on it being cleared
 * around them. The token file case builds real files, links and folders under /tmp and has to run
 * as root. The last part starts the binary through a shell and compares its exit status and both
 * output streams byte for byte.
 */
#include "main/options.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Each test starts from an environment without the three variables.
class Options : public testing::Test {
 protected:
  // A value left in the developer's shell, or by an earlier test, would be picked up as a fallback
  // and change the results. A variable the parser newly reads belongs in this list too.
  void SetUp() override {
    unsetenv("VPN_SERVER");
    unsetenv("VPN_TOKEN");
    unsetenv("VPN_NAME");
    unsetenv("VPN_SERVER_KEY");
    unsetenv("OSTREL_KILL_SWITCH");
  }
  // Clearing again afterwards matters for tests outside this fixture: the program started by
  // run_program inherits this process's environment and drops just VPN_SERVER and VPN_TOKEN by
  // itself.
  void TearDown() override { SetUp(); }

  // Takes the arguments without the program name. A parse error is recorded as a test failure, and
  // default options are returned so that the caller can go on. EXPECT is needed here because the
  // ASSERT macros return without a value, which a function with a result cannot do.
  static CliOptions parse(std::vector<std::string> args) {
    args.insert(args.begin(), "ostrel");
    auto options = parse_cli_options(args);
    EXPECT_TRUE(options.has_value()) << (options ? "" : options.error().message);
    return options.value_or(CliOptions{});
  }
};

TEST_F(Options, FrontEndChoice) {
  using V = std::vector<std::string>;
  EXPECT_EQ(choose_front_end(V{"ostrel"}), FrontEnd::Window);
  // An explicit --gui wins even though a server is given, which by itself would mean the command
  // line.
  EXPECT_EQ(choose_front_end(V{"ostrel", "-s", "10.0.0.1", "--gui"}), FrontEnd::Window);
  // The service, whatever else is there.
  EXPECT_EQ(choose_front_end(V{"ostrel", "--daemon"}), FrontEnd::Daemon);
  EXPECT_EQ(choose_front_end(V{"ostrel", "--gui", "--daemon"}), FrontEnd::Daemon);
  // A token alone is enough to choose the command line, although parsing then fails for want of a
  // server. The user gets that error in the terminal instead of a window.
  EXPECT_EQ(choose_front_end(V{"ostrel", "-t", "x"}), FrontEnd::CommandLine);
  // Being set is what counts here, not the content: an empty VPN_SERVER still selects the command
  // line.
  setenv("VPN_SERVER", "", 1);
  EXPECT_EQ(choose_front_end(V{"ostrel"}), FrontEnd::CommandLine);
  // These bytes are not valid UTF-8, so the variable is treated as unset and the choice falls back
  // to the window.
  setenv("VPN_SERVER", "\xff\xfe", 1);
  EXPECT_EQ(choose_front_end(V{"ostrel"}), FrontEnd::Window);
}

TEST_F(Options, ScanOrders) {
  struct Case {
    std::vector<std::string> args;
    std::string server, token;
    std::uint16_t control_port;
  };
  // A bad port yields the default 9190 rather than an error: 70000 does not fit in 16 bits, and
  // -1, 80x, a lone plus and the empty text are not plain numbers. The bad value also displaces an
  // earlier good one, so 5000 followed by x gives 9190, not 5000. Zero is a valid number and is
  // kept.
  const Case cases[] = {
      {{"-s", "--token"}, "--token", "", 9190},         // a value may start with a dash
      {{"-s", "a", "-s", "b"}, "b", "", 9190},          // repeated option: last wins
      {{"--bogus", "-s", "a"}, "a", "", 9190},          // unknown option, then -s replaces it
      {{"--bogus"}, "--bogus", "", 9190},               // lone unknown option is the server
      {{"-s", "a", "--bogus", "word"}, "a", "", 9190},  // stray words ignored once set
      {{"10.0.0.1:51820", "-t", "tok"}, "10.0.0.1:51820", "tok", 9190},
      {{"-s", "a", "--control-port"}, "a", "", 9190},  // value option last: ignored
      {{"-s", "a", "--control-port", "+8080"}, "a", "", 8080},
      {{"-s", "a", "--control-port", "70000"}, "a", "", 9190},
      {{"-s", "a", "--control-port", "-1"}, "a", "", 9190},
      {{"-s", "a", "--control-port", "80x"}, "a", "", 9190},
      {{"-s", "a", "--control-port", "+"}, "a", "", 9190},
      {{"-s", "a", "--control-port", ""}, "a", "", 9190},
      {{"-s", "a", "--control-port", "5000", "--control-port", "x"}, "a", "", 9190},
      {{"-s", "a", "--control-port", "0"}, "a", "", 0},
      {{"-s", "", "b"}, "b", "", 9190},  // an empty value counts as not given
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets keep argument boundaries and empty arguments visible in a failure: -s, an empty
    // value and b show as [-s][][b].
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const CliOptions o = parse(c.args);
    EXPECT_EQ(o.server, c.server);
    EXPECT_EQ(o.token, c.token);
    EXPECT_EQ(o.control_port, c.control_port);
  }
}

TEST_F(Options, NumbersAndSwitches) {
  // Values at the edges of their ranges: an MTU of 0 is kept as given, not replaced by the
  // default, and 65535 is the largest port 16 bits can hold.
  CliOptions o = parse({"-s", "a", "--mtu", "0", "--listen-port", "65535", "--exit", "--network",
                        "10.8.0.0/24", "-n", "me"});
  EXPECT_EQ(o.mtu, 0u);
  EXPECT_EQ(o.listen_port, 65535);
  EXPECT_TRUE(o.full_tunnel);
  EXPECT_EQ(o.vpn_network, "10.8.0.0/24");
  EXPECT_EQ(o.client_name, "me");

  // The MTU is 2^64 - 1, the largest that fits in 64 bits, and is accepted. The port is one past
  // its range and falls back to 0, the value that goes with a port chosen by the system.
  o = parse({"-s", "a", "--mtu", "18446744073709551615", "--listen-port", "65536"});
  EXPECT_EQ(o.mtu, UINT64_MAX);
  EXPECT_EQ(o.listen_port, 0);
  // One more than the previous MTU overflows 64 bits, so the default 1420 applies instead of a
  // wrapped 0. --internet sets the same flag as --exit above.
  o = parse({"-s", "a", "--mtu", "18446744073709551616", "--internet"});
  EXPECT_EQ(o.mtu, 1420u);
  EXPECT_TRUE(o.full_tunnel);
  o = parse({"-s", "a"});
  EXPECT_EQ(o.mtu, 1420u);
  EXPECT_FALSE(o.full_tunnel);
  EXPECT_FALSE(o.vpn_network.has_value());
}

TEST_F(Options, EnvironmentFallback) {
  setenv("VPN_SERVER", "env-server", 1);
  setenv("VPN_TOKEN", "env-token", 1);
  setenv("VPN_NAME", "env-name", 1);
  // No arguments at all: VPN_SERVER alone satisfies the demand for a server.
  CliOptions o = parse({});
  EXPECT_EQ(o.server, "env-server");
  EXPECT_EQ(o.token, "env-token");
  EXPECT_EQ(o.client_name, "env-name");
  o = parse({"-s", "cli", "-t", "cli-token", "-n", "cli-name"});
  EXPECT_EQ(o.server, "cli");
  EXPECT_EQ(o.token, "cli-token");
  EXPECT_EQ(o.client_name, "cli-name");
  // The byte c3 opens a two-byte sequence, but 28 cannot continue one. VPN_SERVER is still set
  // from above, so the parse succeeds and just the token ends up empty.
  setenv("VPN_TOKEN", "\xc3\x28", 1);  // not UTF-8: as if unset
  EXPECT_EQ(parse({}).token, "");
}

TEST_F(Options, EarlyExits) {
  // -h ends the scan where it stands, so neither the absent server nor the unknown option after it
  // is reported. Help travels as the error result with status 0, which means a caller must look at
  // the status before calling it a failure.
  auto help = parse_cli_options({"ostrel", "-t", "x", "-h", "--bogus"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_EQ(help.error().message, usage_text());

  auto missing = parse_cli_options({"ostrel", "-t", "x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 1);
  EXPECT_EQ(missing.error().message, "Error: --server required\n");

  // Arguments are counted with the program name as 0, so -s is 1 and the broken value is 2. In the
  // message the bad byte is replaced by U+FFFD, encoded as EF BF BD, which keeps the output valid
  // UTF-8.
  auto not_utf8 = parse_cli_options({"ostrel", "-s", "a\xff"});
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().status, 1);
  EXPECT_EQ(not_utf8.error().message, "Error: argument 2 is not valid UTF-8: a\xEF\xBF\xBD\n");
}

// --status needs no server; --json only says how it answers; a value
// option still takes "--status" as its value.
TEST_F(Options, StatusRequest) {
  // The result has three states: empty when status was not asked for, false for the plain answer
  // and true for JSON.
  const auto request = [](std::vector<std::string> args) {
    args.insert(args.begin(), "ostrel");
    return status_request(args);
  };
  EXPECT_EQ(request({"--status"}), std::optional<bool>(false));
  EXPECT_EQ(request({"--json", "--status", "-t", "x"}), std::optional<bool>(true));
  // Here --status is the server's value, and in the next check -h has ended the scan before it.
  // Neither counts as a request.
  EXPECT_EQ(request({"-s", "--status"}), std::nullopt);
  EXPECT_EQ(request({"-h", "--status"}), std::nullopt);
  EXPECT_EQ(request({"-s", "a"}), std::nullopt);
  // Without --status, --json changes nothing and is no server setting.
  EXPECT_EQ(parse({"--json", "-s", "a"}).server, "a");
  // Unlike an unknown option, a lone --json is not taken as the server, so the server is still
  // missing.
  auto json_alone = parse_cli_options({"ostrel", "--json"});
  ASSERT_FALSE(json_alone.has_value());
  EXPECT_EQ(json_alone.error().message, "Error: --server required\n");
}

// The kill switch from the option or the service's setting, only with
// full-tunnel mode; a setting that is neither on nor off is refused.
TEST_F(Options, KillSwitch) {
  // One row of the table. The expected switch state is compared just for accepted rows; a refused
  // row has no options to look at.
  struct Case {
    std::vector<std::string> args;
    const char* env;  // OSTREL_KILL_SWITCH, null: unset
    bool on;
    const char* refused;  // the early exit's message, null: accepted
  };
  const char* const needs = "Error: the kill switch needs full-tunnel mode (--internet)\n";
  // The option and the variable can each turn the switch on, but a 0 in the variable does not
  // cancel the option. An empty variable counts as off. The order of --kill-switch and --exit
  // makes no difference, so the full-tunnel demand has to be judged after the whole scan. It also
  // applies when the variable alone asks for the switch, as in the row without arguments.
  const Case cases[] = {
      {{"--internet"}, nullptr, false, nullptr},
      {{"--internet", "--kill-switch"}, nullptr, true, nullptr},
      {{"--kill-switch", "--exit"}, nullptr, true, nullptr},
      {{"--internet"}, "1", true, nullptr},
      {{"--internet"}, "0", false, nullptr},
      {{"--internet"}, "", false, nullptr},
      {{"--internet", "--kill-switch"}, "0", true, nullptr},
      {{"--kill-switch"}, nullptr, false, needs},
      {{}, "1", false, needs},
      {{"--internet"}, "yes", false, "Error: OSTREL_KILL_SWITCH must be 1 or 0, not 'yes'\n"},
      {{"--internet"}, "true", false, "Error: OSTREL_KILL_SWITCH must be 1 or 0, not 'true'\n"},
      // What the error repeats cannot reach the terminal as it is.
      {{"--internet"},
       "1\x1b[2J\xe2\x80\xae\xe2\x80\x8b",
       false,
       "Error: OSTREL_KILL_SWITCH must be 1 or 0, not '1\\x1b[2J\\u202e\\u200b'\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"ostrel", "-s", "a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The null rows need a real unset, since the value of the row before would otherwise still be
    // in place.
    if (c.env)
      setenv("OSTREL_KILL_SWITCH", c.env, 1);
    else
      unsetenv("OSTREL_KILL_SWITCH");
    const auto parsed = parse_cli_options(args);
    const std::string what =
        testing::PrintToString(c.args) + " OSTREL_KILL_SWITCH=" + (c.env ? c.env : "(unset)");
    // ASSERT leaves the test at once, so error() is not read from a successful result, nor
    // kill_switch from a failed one.
    if (c.refused) {
      ASSERT_FALSE(parsed.has_value()) << what;
      EXPECT_EQ(parsed.error().status, 1) << what;
      EXPECT_EQ(parsed.error().message, c.refused) << what;
    } else {
      // The streamed text is evaluated on failure alone, which is why naming error() here does no
      // harm when parsing succeeded.
      ASSERT_TRUE(parsed.has_value()) << what << ": " << parsed.error().message;
      EXPECT_EQ(parsed->kill_switch, c.on) << what;
    }
  }
}

// "-V" and "--version" end the scan like "-h": the version, status 0.
TEST_F(Options, Version) {
  for (const char* option : {"-V", "--version"}) {
    SCOPED_TRACE(option);
    auto version = parse_cli_options({"ostrel", "-t", "x", option, "--bogus"});
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().status, 0);
    EXPECT_EQ(version.error().message, "ostrel " OSTREL_VERSION "\n");
  }
  EXPECT_EQ(version_text(), "ostrel " OSTREL_VERSION "\n");
  // With an empty version the comparisons above would still pass, as both sides would read "ostrel
  // " and a line break.
  EXPECT_NE(std::string(OSTREL_VERSION), "");
}

// An unknown option is still a stray word (the server when none is set yet),
// and one warning line says which it was and what became of it.
TEST_F(Options, UnknownOptionsAreNamed) {
  const std::string lists = " (ostrel --help lists the options)\n";
  // The wording follows the final outcome, not the state when the word was met. With --verbose
  // before -s a, the word stands in as server for a moment, but -s replaces it, so the warning
  // says ignored.
  const struct Case {
    std::vector<std::string> args;
    std::string server;
    std::vector<std::string> warnings;
  } cases[] = {
      {{"--verbose"}, "--verbose", {"Warning: unknown option --verbose, taken as the server" + lists}},
      {{"--verbose", "-s", "a"}, "a", {"Warning: unknown option --verbose, ignored" + lists}},
      {{"-s", "a", "-v", "--exit-node"},
       "a",
       {"Warning: unknown option -v, ignored" + lists,
        "Warning: unknown option --exit-node, ignored" + lists}},
      {{"-s", "--verbose"}, "--verbose", {}},  // a value, not an option
      {{"word", "-"}, "word", {}},             // stray words without a dash, and a lone dash
      {{"-s", "a", "--internet", "--gui-less"},
       "a",
       {"Warning: unknown option --gui-less, ignored" + lists}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    std::vector<std::string> args = c.args, warnings;
    args.insert(args.begin(), "ostrel");
    // Passing a vector collects the warnings; the other tests leave this argument out.
    const auto o = parse_cli_options(args, &warnings);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->server, c.server);
    // Comparing whole vectors also checks the order of the warnings and that there are no extra
    // ones.
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The token in a file that only its owner may open; the last of -t and
// --token-file wins, and either wins over VPN_TOKEN.
TEST_F(Options, TokenFile) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal. The folder it makes has mode 0700.
  char pattern[] = "/tmp/ostrel-token-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // Writes a file and returns its path. The mode is set by chmod after writing, because the one
  // fopen gives depends on the umask and a 0400 file could not normally be opened for writing
  // afterwards.
  const auto file = [&](const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir + "/" + name;
    FILE* out = std::fopen(path.c_str(), "w");
    std::fputs(content.c_str(), out);
    std::fclose(out);
    chmod(path.c_str(), mode);
    return path;
  };
  // The line ends after the token are not part of it: the checks below expect s3cret-token alone,
  // without the carriage return or either newline.
  const std::string good = file("good", "s3cret-token\r\n\n", 0600);
  const std::string readonly = file("readonly", "ro-token", 0400);
  const std::string shared = file("shared", "x", 0640);
  const std::string world = file("world", "x", 0604);
  const std::string group_write = file("group-write", "x", 0620);
  const std::string empty = file("empty", "", 0600);
  // Owned by another user: a root-run ostrel must not send it.
  const std::string foreign = file("foreign", "x", 0600);
  // Giving a file to another user takes root, so the test stops here without it. The expected
  // message further down also names 0 as the user ostrel runs as.
  ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
  const std::string fifo = dir + "/fifo";  // would block the reader until written
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Links in the test's own folder (root's, 0700) are followed.
  const std::string own_link = dir + "/own-link";
  ASSERT_EQ(symlink(good.c_str(), own_link.c_str()), 0);
  // A folder another user owns: a link there could point anywhere, to the
  // file itself or (as a folder link) to a folder above it.
  const std::string planted = dir + "/planted";
  ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
  ASSERT_EQ(symlink(good.c_str(), (planted + "/token").c_str()), 0);
  ASSERT_EQ(symlink(dir.c_str(), (planted + "/folder").c_str()), 0);
  ASSERT_EQ(chown(planted.c_str(), 4242, 4242), 0);
  // A folder others may write, though root owns it.
  const std::string open_folder = dir + "/open";
  ASSERT_EQ(mkdir(open_folder.c_str(), 0777), 0);
  // The umask cuts down the mode given to mkdir, so chmod sets it exactly: writable by all with
  // the sticky bit, as /tmp usually is.
  ASSERT_EQ(chmod(open_folder.c_str(), 01777), 0);
  ASSERT_EQ(symlink(good.c_str(), (open_folder + "/token").c_str()), 0);
  // A real file in such a folder is the user's own choice, and is read.
  ASSERT_EQ(rename(readonly.c_str(), (open_folder + "/readonly").c_str()), 0);

  // A fallback that differs from the other tokens, so a wrong order of precedence shows up in the
  // value.
  setenv("VPN_TOKEN", "env-token", 1);
  EXPECT_EQ(parse({"-s", "a", "--token-file", good}).token, "s3cret-token");
  EXPECT_EQ(parse({"-s", "a", "--token-file", open_folder + "/readonly"}).token, "ro-token");
  EXPECT_EQ(parse({"-s", "a", "--token-file", own_link}).token, "s3cret-token");
  // substr(5) drops "/tmp/", so the path climbs from the test folder to /tmp and comes back down
  // by name. It passes through a folder others can write, yet is accepted because no part of it is
  // a symbolic link.
  EXPECT_EQ(parse({"-s", "a", "--token-file", dir + "/../" + dir.substr(5) + "/good"}).token,
            "s3cret-token");
  EXPECT_EQ(parse({"-s", "a", "--token-file", good, "-t", "later"}).token, "later");
  EXPECT_EQ(parse({"-s", "a", "-t", "earlier", "--token-file", good}).token, "s3cret-token");
  // An empty file counts as no token given, so VPN_TOKEN applies again.
  EXPECT_EQ(parse({"-s", "a", "--token-file", empty}).token, "env-token");

  struct Refused {
    std::string path;
    std::string message;
  };
  // The three modes each add a single permission for others: group read, read for everyone else,
  // and group write. The fifo must be refused without waiting for a writer; otherwise this test
  // would hang instead of fail. For a link in the middle of a path, the message names the link
  // itself, not the whole path.
  const Refused refused[] = {
      {shared, "Error: --token-file " + shared +
                   ": open to other users (mode 0640); make it its owner's only (chmod 600)\n"},
      {world, "Error: --token-file " + world +
                  ": open to other users (mode 0604); make it its owner's only (chmod 600)\n"},
      {group_write,
       "Error: --token-file " + group_write +
           ": open to other users (mode 0620); make it its owner's only (chmod 600)\n"},
      {dir + "/missing",
       "Error: --token-file " + dir + "/missing: No such file or directory (os error 2)\n"},
      {dir, "Error: --token-file " + dir + ": not a regular file\n"},
      {fifo, "Error: --token-file " + fifo + ": not a regular file\n"},
      {foreign, "Error: --token-file " + foreign +
                    ": owned by user 4242, not by the user ostrel runs as (0)\n"},
      {planted + "/token", "Error: --token-file " + planted + "/token: the symbolic link " + planted +
                               "/token is in a folder other users can write; name the "
                               "file itself\n"},
      {planted + "/folder/good", "Error: --token-file " + planted +
                                     "/folder/good: the symbolic link " + planted +
                                     "/folder is in a folder other users can write; name the "
                                     "file itself\n"},
      {open_folder + "/token", "Error: --token-file " + open_folder + "/token: the symbolic link " +
                                   open_folder +
                                   "/token is in a folder other users can write; name the file "
                                   "itself\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    // VPN_TOKEN is still set here, so these rows also show that a refused file ends the parse
    // instead of falling back to the environment.
    auto options = parse_cli_options({"ostrel", "-s", "a", "--token-file", r.path});
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error().status, 1);
    EXPECT_EQ(options.error().message, r.message);
  }
  // rm removes the symbolic links themselves and does not follow them.
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(Options, ServerKey) {
  // Two different keys, so that each check shows which source won: the option goes before
  // VPN_SERVER_KEY.
  const std::string key = "q5m5hxVSQ4B/7Jx3Ic8ZyGeo3Vd7sBHcEYmBOmCe9ns=";
  const std::string other = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  EXPECT_EQ(parse({"-s", "a"}).server_key, std::nullopt);
  EXPECT_EQ(parse({"-s", "a", "--server-key", key}).server_key, key);
  setenv("VPN_SERVER_KEY", other.c_str(), 1);
  EXPECT_EQ(parse({"-s", "a"}).server_key, other);
  EXPECT_EQ(parse({"-s", "a", "--server-key", key}).server_key, key);
  // With the variable gone, the refusals below can come from the option alone. An empty
  // --server-key is an error too, unlike an empty -s, which counts as not given.
  unsetenv("VPN_SERVER_KEY");

  // A pin that is no key is refused rather than dropped.
  for (const auto& [value, reason] : std::vector<std::pair<std::string, std::string>>{
           {"AAAA", "key too short: 3 bytes"}, {"", "key too short: 0 bytes"}}) {
    auto options = parse_cli_options({"ostrel", "-s", "a", "--server-key", value});
    ASSERT_FALSE(options.has_value()) << value;
    EXPECT_EQ(options.error().status, 1);
    EXPECT_EQ(options.error().message, "Error: --server-key: " + reason + "\n");
  }
  auto not_base64 = parse_cli_options({"ostrel", "-s", "a", "--server-key", "not a key!"});
  ASSERT_FALSE(not_base64.has_value());
  // rfind from position 0 tests for a prefix. The detail after it is left open and printed on
  // failure.
  EXPECT_EQ(not_base64.error().message.rfind("Error: --server-key: invalid base64: ", 0), 0u)
      << not_base64.error().message;
}

TEST_F(Options, DefaultClientName) {
  // A variable that is set but empty is used as it is; a name is made up just when VPN_NAME is
  // unset.
  setenv("VPN_NAME", "", 1);
  EXPECT_EQ(default_client_name(), "");
  EXPECT_EQ(parse({"-s", "a"}).client_name, "");
  unsetenv("VPN_NAME");
  const std::string name = default_client_name();
  // Seven characters of "client-" and four lowercase hexadecimal digits make 11.
  ASSERT_EQ(name.size(), 11u);
  EXPECT_EQ(name.substr(0, 7), "client-");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

// The program itself: exact usage bytes on standard error, nothing on
// standard output, the documented statuses.
struct ProgramRun {
  int status;
  std::string out, err;
};

// Runs the program through a shell with the arguments pasted in unquoted, so callers must pass
// plain words. Both streams go to files named after the shell's process id, then come back through
// one pipe as standard output, a marker line and standard error. The status is saved in s first,
// because the later commands overwrite $?.
ProgramRun run_program(const std::string& args) {
  const std::string command =
      "env -u VPN_SERVER -u VPN_TOKEN " OSTREL_BINARY " " + args +
      " >/tmp/ostrel_out.$$ 2>/tmp/ostrel_err.$$; s=$?; cat /tmp/ostrel_out.$$; "
      "echo '~~~'; cat /tmp/ostrel_err.$$; rm -f /tmp/ostrel_*.$$; exit $s";
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // pclose returns a wait status, from which WEXITSTATUS takes the exit code. Since a shell stands
  // in between, a program killed by a signal shows as 128 plus the signal number.
  const int status = pclose(pipe);
  // The marker and its newline are four characters, hence the 4 below. With nothing on standard
  // output the marker is found at 0 and the first part is empty.
  const auto split = text.find("~~~\n");
  return {WEXITSTATUS(status), text.substr(0, split), text.substr(split + 4)};
}

TEST(Program, HelpAndMissingServer) {
  const ProgramRun help = run_program("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, usage_text());
  // The check above ties the program to usage_text(); this one pins the text itself, so a change
  // to the help has to be made here as well.
  EXPECT_EQ(
      help.err,
      "Usage: ostrel [OPTIONS]\n"
      "  -s, --server IP:PORT      VPN server\n"
      "  -t, --token TOKEN         Auth token\n"
      "  --token-file PATH         Auth token from a file, unseen by ps (mode 600)\n"
      "  --server-key KEY          Refuse a server whose public key is not KEY\n"
      "  -n, --name NAME           Client name\n"
      "  --control-port PORT        Control API port (default: 9190)\n"
      "  --vpn-network CIDR        Server VPN network route\n"
      "  --internet               Route all traffic through VPN\n"
      "  --kill-switch            Block traffic outside the VPN (with --internet)\n"
      "  --gui                    Launch native GUI\n"
      "  --listen-port PORT       Local UDP port of the tunnel (default: chosen by the system)\n"
      "  --mtu MTU                MTU of the tunnel interface (default: 1420)\n"
      "  --status [--json]        Show the running connections (--json: as JSON)\n"
      "  -V, --version            Print the version\n"
      "  --daemon                 Run the system service (org.ostrel.Daemon1)\n");

  for (const char* option : {"--version", "-V"}) {
    const ProgramRun version = run_program(option);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "");
    EXPECT_EQ(version.err, "ostrel " OSTREL_VERSION "\n");
  }

  // The token makes the program choose the command line, so it reports the missing server and
  // exits instead of opening a window.
  const ProgramRun missing = run_program("-t x");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: --server required\n");
}

}  // namespace
}  // namespace ostrel
