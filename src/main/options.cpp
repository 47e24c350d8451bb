#include "main/options.hpp"

#include <cstdio>
#include <string_view>
#include <unistd.h>

#include "base/decimal.hpp"
#include "base/secret_file.hpp"
#include "base/shown_text.hpp"
#include "base/utf8.hpp"
#include "engine/keys.hpp"

namespace ostrel {
namespace {

std::uint16_t port_or(const std::string& text, std::uint16_t fallback) {
  return static_cast<std::uint16_t>(parse_decimal(text, 65535).value_or(fallback));
}

enum class Option {
  Server,
  Token,
  TokenFile,
  ServerKey,
  Name,
  ControlPort,
  VpnNetwork,
  Mtu,
  ListenPort,
  FullTunnel,
  KillSwitch,
  Gui,
  Daemon,
  Status,
  Json,
  Help,
  Version,
};

struct OptionEntry {
  Option option;
  bool takes_value;  // the next argument is its value
  std::string_view name;
  std::string_view alias = {};
};

// Every option of the command line, once. What each does is the switch in
// parse_cli_options, which has a case for every Option and no default: an
// option added here without its handling does not compile.
constexpr OptionEntry kOptions[] = {
    {Option::Server, true, "-s", "--server"},
    {Option::Token, true, "-t", "--token"},
    {Option::TokenFile, true, "--token-file"},
    {Option::ServerKey, true, "--server-key"},
    {Option::Name, true, "-n", "--name"},
    {Option::ControlPort, true, "--control-port"},
    {Option::VpnNetwork, true, "--vpn-network", "--network"},
    {Option::Mtu, true, "--mtu"},
    {Option::ListenPort, true, "--listen-port"},
    {Option::FullTunnel, false, "--internet", "--exit"},
    {Option::KillSwitch, false, "--kill-switch"},
    {Option::Gui, false, "--gui"},
    {Option::Daemon, false, "--daemon"},
    {Option::Status, false, "--status"},
    {Option::Json, false, "--json"},
    {Option::Help, false, "-h", "--help"},
    {Option::Version, false, "-V", "--version"},
};

const OptionEntry* find_option(std::string_view arg) {
  for (const OptionEntry& entry : kOptions) {
    if (arg == entry.name || (!entry.alias.empty() && arg == entry.alias)) return &entry;
  }
  return nullptr;
}

bool is_option(std::string_view arg, Option option) {
  const OptionEntry* entry = find_option(arg);
  return entry != nullptr && entry->option == option;
}

}  // namespace

FrontEnd choose_front_end(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (is_option(arg, Option::Daemon)) return FrontEnd::Daemon;
  }
  for (const auto& arg : args) {
    if (is_option(arg, Option::Gui)) return FrontEnd::Window;
  }
  if (args.size() <= 1) {
    return env_text("VPN_SERVER") ? FrontEnd::CommandLine : FrontEnd::Window;
  }
  return FrontEnd::CommandLine;
}

std::optional<bool> status_request(const std::vector<std::string>& args) {
  bool status = false, json = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const OptionEntry* entry = find_option(args[i]);
    if (entry == nullptr) continue;
    if (entry->takes_value) {
      ++i;  // its value, whatever it says
    } else if (entry->option == Option::Status) {
      status = true;
    } else if (entry->option == Option::Json) {
      json = true;
    } else if (entry->option == Option::Help) {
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
         "  --listen-port PORT       Local UDP port of the tunnel (default: chosen by the system)\n"
         "  --mtu MTU                MTU of the tunnel interface (default: " +
         std::to_string(kDefaultMtu) +
         ")\n"
         "  --status [--json]        Show the running connections (--json: as JSON)\n"
         "  -V, --version            Print the version\n"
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
                                              " is not valid UTF-8: " + escape_controls(arg) + "\n"});
    }
    const OptionEntry* entry = find_option(arg);
    if (entry == nullptr) {
      if (arg.size() > 1 && arg.front() == '-') unknown.push_back(i);
      if (options.server.empty()) {
        options.server = arg;
        server_from = i;
      }
      continue;
    }
    if (entry->takes_value && i + 1 >= args.size())
      break;  // a value option without its value is ignored
    // The option's value (a flag's is the flag itself, unused), not copied:
    // it may be the token.
    const std::string& value = entry->takes_value ? args[++i] : arg;
    if (entry->takes_value && !is_valid_utf8(value)) {
      return std::unexpected(EarlyExit{1, "Error: argument " + std::to_string(i) +
                                              " is not valid UTF-8: " + escape_controls(value) +
                                              "\n"});
    }
    switch (entry->option) {
      case Option::Server:
        options.server = value;
        server_from = i;
        break;
      case Option::Token: options.token = value; break;
      case Option::TokenFile: {
        auto token = read_token_file(value);
        if (!token)
          return std::unexpected(EarlyExit{1, "Error: --token-file " + escape_controls(value) +
                                                  ": " + escape_controls(token.error()) + "\n"});
        options.token = std::move(*token);
        break;
      }
      case Option::ServerKey: options.server_key = value; break;
      case Option::Name: options.client_name = value; break;
      case Option::ControlPort: options.control_port = port_or(value, kDefaultControlPort); break;
      case Option::VpnNetwork: options.vpn_network = value; break;
      case Option::Mtu: options.mtu = parse_decimal(value, UINT64_MAX).value_or(kDefaultMtu); break;
      case Option::ListenPort: options.listen_port = port_or(value, 0); break;
      case Option::FullTunnel: options.full_tunnel = true; break;
      case Option::KillSwitch: options.kill_switch = true; break;
      case Option::Gui:     // the front end was chosen before the scan
      case Option::Daemon:  // so was the service
      case Option::Status:  // the status command too (status_request)
      case Option::Json: break;
      case Option::Help: return std::unexpected(EarlyExit{0, usage_text()});
      case Option::Version: return std::unexpected(EarlyExit{0, version_text()});
    }
  }
  if (warnings != nullptr) {
    for (const std::size_t i : unknown) {
      warnings->push_back("Warning: unknown option " + escape_controls(args[i]) +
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
                                              escape_controls(wanted) + "'\n"});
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
      return std::unexpected(
          EarlyExit{1, "Error: --server-key: " + escape_controls(key.error()) + "\n"});
  }
  return options;
}

std::expected<std::string, std::string> read_token_file(const std::string& path) {
  auto token = read_secret_file(path, 64 * 1024);
  if (!token) return std::unexpected(std::move(token.error()));
  while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();
  if (!is_valid_utf8(*token)) return std::unexpected("not valid UTF-8");
  return std::move(*token);
}

}  // namespace ostrel
