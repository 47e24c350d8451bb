// DNS through systemd-resolved, against a real resolved on a private bus in
// this test's network namespace: which resolver files count as resolved's,
// the link settings for a TUN interface as resolved shows them, reverting
// them, and the answers when the link or resolved itself is gone.
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "resolved_host.hpp"
#include "route/resolved.hpp"
#include "sys_helpers.hpp"
#include "tun/tun.hpp"

namespace ostrel {
namespace {

TEST(ResolverFileIsResolveds, FollowsLinksToResolvedsTwoFiles) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("etc").c_str(), 0755), 0);
  // Paths are made to the depth of the temporary folder, so that relative
  // links climb to the real root.
  std::string up = "../";  // out of etc/
  for (char c : dir.path()) up += c == '/' ? "../" : "";
  struct Case {
    const char* name;
    std::vector<std::string> link;  // empty: a plain file
    bool resolveds;
  };
  const Case cases[] = {
      {"absolute link to the stub file", {"/run/systemd/resolve/stub-resolv.conf"}, true},
      {"relative link to the stub file", {up + "run/systemd/resolve/stub-resolv.conf"}, true},
      {"link to the servers file (no stub)", {"/run/systemd/resolve/resolv.conf"}, true},
      {"link through a link", {dir.file("hop"), "/run/systemd/resolve/./stub-resolv.conf"}, true},
      {"a plain file", {}, false},
      {"another manager's file", {"/run/resolvconf/resolv.conf"}, false},
      {"resolved's folder, another file", {"/run/systemd/resolve/other.conf"}, false},
  };
  for (const Case& c : cases) {
    const std::string file = dir.file("etc/resolv.conf");
    ::unlink(file.c_str());
    ::unlink(dir.file("hop").c_str());
    if (c.link.empty()) {
      test::write_text_file(file, "nameserver 192.0.2.1\n");
    } else {
      ASSERT_EQ(::symlink(c.link[0].c_str(), file.c_str()), 0) << c.name;
      if (c.link.size() > 1) {
        ASSERT_EQ(::symlink(c.link[1].c_str(), dir.file("hop").c_str()), 0);
      }
    }
    EXPECT_EQ(resolver_file_is_resolveds(file), c.resolveds) << c.name;
  }
}

// resolvectl's view of one link: "DNS Servers: ...", "DNS Domain: ...",
// "Protocols: +DefaultRoute ..." lines, white space folded.
std::string link_status(const test::ResolvedHost& host, const std::string& link) {
  const auto done = host.run({"resolvectl", "status", link});
  std::string folded;
  bool space = false;
  for (char c : done.output) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !folded.empty() && folded.back() != '\n' && c != '\n') folded += ' ';
    space = false;
    folded += c;
  }
  return folded;
}

TEST(ResolvedLink, SettingsAppearAndAreRevertedAndAGoneLinkOrResolvedIsToldApart) {
  auto host = test::ResolvedHost::start("");
  ASSERT_TRUE(host) << host.error();
  test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", (*host)->bus_address());
  EXPECT_EQ(resolved_on_bus(), true);
  EXPECT_TRUE(resolver_file_is_resolveds((*host)->path("/etc/resolv.conf")) ||
              (*host)->run({"readlink", "/etc/resolv.conf"}).output.find("stub-resolv.conf") !=
                  std::string::npos);

  std::optional<TunDevice> tun;
  {
    auto opened = open_tun(1420);
    ASSERT_TRUE(opened) << opened.error();
    tun.emplace(std::move(*opened));
  }
  set_ipv4_address(tun->name, {10, 77, 0, 5}, 24);
  bring_interface_up(tun->name);
  const int ifindex = static_cast<int>(::if_nametoindex(tun->name.c_str()));
  ASSERT_GT(ifindex, 0);

  // Full-tunnel mode's settings, as resolved shows them.
  ASSERT_TRUE(set_link_dns(ifindex, full_tunnel_dns("10.77.0.1")));
  std::string status = link_status(**host, tun->name);
  EXPECT_NE(status.find("DNS Servers: 10.77.0.1"), std::string::npos) << status;
  EXPECT_NE(status.find("DNS Domain: ~."), std::string::npos) << status;
  EXPECT_NE(status.find("+DefaultRoute"), std::string::npos) << status;

  EXPECT_EQ(revert_link_dns(ifindex), true);
  status = link_status(**host, tun->name);
  EXPECT_EQ(status.find("10.77.0.1"), std::string::npos) << status;
  EXPECT_EQ(status.find("~."), std::string::npos) << status;

  // A server that is no address is refused, and nothing stays set.
  EXPECT_FALSE(set_link_dns(ifindex, full_tunnel_dns("not-an-address")));

  // The link goes with its descriptor: resolved no longer knows it, which is
  // no error.
  ASSERT_TRUE(set_link_dns(ifindex, full_tunnel_dns("10.77.0.1")));
  tun.reset();
  for (int i = 0;
       i < 100 && (*host)->run({"resolvectl", "status", std::to_string(ifindex)}).status == 0; ++i) {
    ::usleep(20'000);
  }
  EXPECT_EQ(revert_link_dns(ifindex), false);

  // resolved gone from the bus: an error, never a hang.
  (*host)->stop_resolved();
  EXPECT_EQ(resolved_on_bus(), false);
  const Result<bool> gone = revert_link_dns(ifindex);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("systemd-resolved: RevertLink: ")) << gone.error();
  EXPECT_FALSE(resolved_runs_dns((*host)->path("/etc/resolv.conf")));
}

}  // namespace
}  // namespace ostrel
