#include "main/options.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/decimal.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "engine/keys.hpp"

namespace ostrel {
namespace {

std::uint16_t port_or(const std::string& text, std::uint16_t fallback) {
  return static_cast<std::uint16_t>(parse_decimal(text, 65535).value_or(fallback));
}

// The options that take the next argument as their value.
bool takes_value(const std::string& arg) {
  return arg == "-s" || arg == "--server" || arg == "-t" || arg == "--token" || arg == "-n" ||
         arg == "--name" || arg == "--control-port" || arg == "--vpn-network" ||
         arg == "--network" || arg == "--mtu" || arg == "--listen-port" || arg == "--token-file" ||
         arg == "--server-key";
}

}  // namespace

FrontEnd choose_front_end(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--daemon") return FrontEnd::Daemon;
  }
  for (const auto& arg : args) {
    if (arg == "--gui") return FrontEnd::Window;
  }
  if (args.size() <= 1) {
    return env_text("VPN_SERVER") ? FrontEnd::CommandLine : FrontEnd::Window;
  }
  return FrontEnd::CommandLine;
}

std::optional<bool> status_request(const std::vector<std::string>& args) {
  bool status = false, json = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (takes_value(args[i])) {
      ++i;  // its value, whatever it says
    } else if (args[i] == "--status") {
      status = true;
    } else if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "-h" || args[i] == "--help") {
      break;  // the usage text comes first
    }
  }
  if (!status) return std::nullopt;
  return json;
}

std::string usage_text() {
  return "Usage: ostrel [OPTIONS]\n"
         "  -s, --server IP:PORT      VPN server\n"
         "  -t, --token TOKEN         Auth token\n"
         "  --token-file PATH         Auth token from a file, unseen by ps (mode 600)\n"
         "  --server-key KEY          Refuse a server whose public key is not KEY\n"
         "  -n, --name NAME           Client name\n"
         "  --control-port PORT        Control API port (default: " +
         std::to_string(kDefaultControlPort) +
         ")\n"
         "  --vpn-network CIDR        Server VPN network route\n"
         "  --internet               Route all traffic through VPN\n"
         "  --kill-switch            Block traffic outside the VPN (with --internet)\n"
         "  --gui                    Launch native GUI\n"
         "  --daemon                 Run the system service (org.ostrel.Daemon1)\n";
}

// Set by the build (CMakeLists.txt) from the project's version.
#ifndef OSTREL_VERSION
#define OSTREL_VERSION "unknown"
#endif

std::string version_text() { return "ostrel " OSTREL_VERSION "\n"; }

std::expected<CliOptions, EarlyExit> parse_cli_options(const std::vector<std::string>& args,
                                                       std::vector<std::string>* warnings) {
  CliOptions options;
  // Unknown options, and which argument the server came from: an unknown
  // option still counts as a stray word, and the warning says what became
  // of it.
  std::vector<std::size_t> unknown;
  std::size_t server_from = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Options and values are text; bytes that are not UTF-8 cannot be a
    // server, token or name that the control server would understand.
    if (!is_valid_utf8(arg)) {
      return std::unexpected(EarlyExit{1, "Error: argument " + std::to_string(i) +
                                              " is not valid UTF-8: " + utf8_lossy(arg) + "\n"});
    }
    if (takes_value(arg)) {
      if (i + 1 >= args.size()) break;  // a value option without its value is ignored
      const std::string& value = args[++i];
      if (!is_valid_utf8(value)) {
        return std::unexpected(EarlyExit{1, "Error: argument " + std::to_string(i) +
                                                " is not valid UTF-8: " + utf8_lossy(value) + "\n"});
      }
      if (arg == "-s" || arg == "--server") {
        options.server = value;
        server_from = i;
      } else if (arg == "-t" || arg == "--token") {
        options.token = value;
      } else if (arg == "--token-file") {
        auto token = read_token_file(value);
        if (!token)
          return std::unexpected(
              EarlyExit{1, "Error: --token-file " + value + ": " + token.error() + "\n"});
        options.token = std::move(*token);
      } else if (arg == "--server-key") {
        options.server_key = value;
      } else if (arg == "-n" || arg == "--name") {
        options.client_name = value;
      } else if (arg == "--control-port") {
        options.control_port = port_or(value, kDefaultControlPort);
      } else if (arg == "--vpn-network" || arg == "--network") {
        options.vpn_network = value;
      } else if (arg == "--mtu") {
        options.mtu = parse_decimal(value, UINT64_MAX).value_or(kDefaultMtu);
      } else {
        options.listen_port = port_or(value, 0);
      }
    } else if (arg == "--internet" || arg == "--exit") {
      options.full_tunnel = true;
    } else if (arg == "--kill-switch") {
      options.kill_switch = true;
    } else if (arg == "--gui") {
      // The front end was chosen before the scan.
    } else if (arg == "--status" || arg == "--json") {
      // The status command was chosen before the scan (status_request).
    } else if (arg == "-h" || arg == "--help") {
      return std::unexpected(EarlyExit{0, usage_text()});
    } else if (arg == "-V" || arg == "--version") {
      return std::unexpected(EarlyExit{0, version_text()});
    } else {
      if (arg.size() > 1 && arg.front() == '-') unknown.push_back(i);
      if (options.server.empty()) {
        options.server = arg;
        server_from = i;
      }
    }
  }
  if (warnings != nullptr) {
    for (const std::size_t i : unknown) {
      warnings->push_back("Warning: unknown option " + args[i] +
                          (i == server_from ? ", taken as the server" : ", ignored") +
                          " (ostrel --help lists the options)\n");
    }
  }

  if (options.server.empty()) options.server = env_text("VPN_SERVER").value_or("");
  if (options.token.empty()) options.token = env_text("VPN_TOKEN").value_or("");
  if (options.client_name.empty()) options.client_name = default_client_name();
  if (options.server.empty()) return std::unexpected(EarlyExit{1, "Error: --server required\n"});
  if (!options.kill_switch) {
    // The service's settings file: a typo must not quietly mean "off".
    const std::string wanted = env_text("OSTREL_KILL_SWITCH").value_or("");
    if (wanted != "" && wanted != "0" && wanted != "1") {
      return std::unexpected(EarlyExit{1, "Error: OSTREL_KILL_SWITCH must be 1 or 0, not '" +
                                              utf8_lossy(wanted) + "'\n"});
    }
    options.kill_switch = wanted == "1";
  }
  if (options.kill_switch && !options.full_tunnel) {
    return std::unexpected(
        EarlyExit{1, "Error: the kill switch needs full-tunnel mode (--internet)\n"});
  }
  if (!options.server_key) options.server_key = env_text("VPN_SERVER_KEY");
  if (options.server_key) {
    // A pin that is no key must not quietly turn into no pin.
    if (auto key = decode_public_key(*options.server_key, KeyText::MayRunLonger); !key)
      return std::unexpected(EarlyExit{1, "Error: --server-key: " + key.error() + "\n"});
  }
  return options;
}

std::expected<std::string, std::string> read_token_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(last_os_error_text());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");
  if ((info.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::unexpected(std::string("open to other users (mode ") + mode +
                           "); make it its owner's only (chmod 600)");
  }
  std::string token;
  char buffer[4096];
  while (token.size() <= 64 * 1024) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error_text());
    if (n == 0) break;
    token.append(buffer, static_cast<std::size_t>(n));
  }
  if (token.size() > 64 * 1024) return std::unexpected("longer than 64 KiB");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (!is_valid_utf8(token)) return std::unexpected("not valid UTF-8");
  return token;
}

}  // namespace ostrel
