// A client data path without the control server, for measuring the pump and
// the engine against another WireGuard peer (bench/datapath.sh): opens a TUN
// interface with the given address, creates the engine instance from the
// keys given, prints "tun={name}" on standard output when ready and runs the
// pump until SIGINT or SIGTERM; then prints "tx={bytes} rx={bytes}".
//
//   pump_tool --address 10.77.0.1/24 --private-key <base64> --server-key <base64>
//             --endpoint 10.99.1.2:51820 [--mtu 1420] [--listen-port 0] [--offloads on|off]
//
// --offloads off runs the plain path: no virtio header on the TUN device, no
// UDP segmentation or coalescing on the socket.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <sodium.h>

#include "base/secret.hpp"
#include "base/socket_address.hpp"
#include "engine/engine.hpp"
#include "tun/tun.hpp"
#include "tunnel/peer_table.hpp"
#include "tunnel/pump.hpp"

namespace {

// Turns the command line into a TUN device, a UDP socket and a peer table built around one engine
// instance, then hands them to run_pump, which occupies main until this flag stops it. The signal
// handler and the pump share nothing else. Wrong arguments exit with 2 and failed setup with 1.
// The "tun=" line is printed after the handlers are installed, so a script waiting for it may send
// a signal straight away.
ostrel::ShutdownFlag stop_flag{false};

// Does no more than set the flag, since little else is allowed in a signal handler; printing the
// totals is left to main.
void on_signal(int) { stop_flag.store(true); }

// The reference to a 32-byte array fixes the output size at compile time. Decoding fails on
// invalid characters, on trailing text and on more than 32 bytes, but a shorter key would decode
// without error, hence the length check. out may be partly written when this returns false.
bool decode_key(const std::string& text, std::uint8_t (&out)[32]) {
  std::size_t length = 0;
  return sodium_base642bin(out, 32, text.c_str(), text.size(), nullptr, &length, nullptr,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         length == 32;
}

int usage() {
  std::fputs(
      "usage: pump_tool --address A.B.C.D/LEN --private-key KEY --server-key KEY "
      "--endpoint A.B.C.D:PORT [--mtu N] [--listen-port N] [--offloads on|off]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, private_text, server_text, endpoint_text;
  unsigned long mtu = 1420, listen_port = 0;
  bool offloads = true;
  // Arguments are read as pairs of name and value, and a repeated name replaces the earlier value.
  // A value other than on or off for --offloads falls through to the usage message.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--address")
      address = value;
    else if (name == "--private-key")
      private_text = value;
    else if (name == "--server-key")
      server_text = value;
    else if (name == "--endpoint")
      endpoint_text = value;
    else if (name == "--mtu")
      mtu = std::strtoul(value.c_str(), nullptr, 10);
    else if (name == "--listen-port")
      listen_port = std::strtoul(value.c_str(), nullptr, 10);
    else if (name == "--offloads" && (value == "on" || value == "off"))
      offloads = value == "on";
    else
      return usage();
  }
  if (sodium_init() < 0) return 1;

  const std::size_t slash = address.find('/');
  const auto tun_address = ostrel::parse_ipv4_address(std::string_view(address).substr(0, slash));
  if (slash == std::string::npos || !tun_address) return usage();
  const int prefix_len = std::atoi(address.c_str() + slash + 1);
  const std::optional<ostrel::SocketAddress> endpoint = ostrel::parse_socket_address(endpoint_text);
  ostrel::SecretKey private_key;
  std::uint8_t private_bytes[32];
  ostrel::PublicKey server_key{};
  std::uint8_t server_bytes[32];
  if (!endpoint || !decode_key(private_text, private_bytes) ||
      !decode_key(server_text, server_bytes)) {
    return usage();
  }
  std::memcpy(private_key.data(), private_bytes, 32);
  // Clears the stack copy once the key is in private_key. sodium_memzero is used because a
  // compiler may remove a plain memset of a buffer that is not read again.
  sodium_memzero(private_bytes, sizeof private_bytes);
  std::memcpy(server_key.data(), server_bytes, 32);

  // The way the device is opened has to agree with pump_offloads below, as both follow the same
  // flag.
  ostrel::Result<ostrel::TunDevice> tun =
      offloads ? ostrel::open_tun_with_offloads(static_cast<std::uint32_t>(mtu))
               : ostrel::open_tun(static_cast<std::uint32_t>(mtu));
  if (!tun) {
    std::fprintf(stderr, "[ostrel] %s\n", tun.error().c_str());
    return 1;
  }
  ostrel::set_ipv4_address(tun->name, *tun_address, static_cast<std::uint8_t>(prefix_len));
  ostrel::bring_interface_up(tun->name);

  ostrel::Result<ostrel::UniqueFd> sock =
      ostrel::open_udp_socket(static_cast<std::uint16_t>(listen_port));
  if (!sock) {
    std::fprintf(stderr, "[ostrel] failed to bind UDP: %s\n", sock.error().c_str());
    return 1;
  }
  ostrel::engine::InstanceConfig config;
  config.mtu = mtu;
  ostrel::Result<ostrel::engine::Instance> instance =
      ostrel::engine::create_instance(private_key, server_key, config);
  if (!instance) {
    // This early return would otherwise skip the wipe further down.
    private_key.wipe();
    std::fprintf(stderr, "[ostrel] %s\n", instance.error().c_str());
    return 1;
  }
  auto peers = ostrel::make_peer_table(private_key, std::move(*instance), *endpoint, config);
  // Both create_instance and make_peer_table take the key, so it can be wiped no earlier than
  // here. Doing it before the error check covers both outcomes.
  private_key.wipe();
  if (!peers) {
    std::fprintf(stderr, "[ostrel] %s\n", peers.error().c_str());
    return 1;
  }
  ostrel::TunnelStats stats;

  // A write to a pipe whose reader has gone then returns an error and does not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("tun=%s\n", tun->name.c_str());
  // Standard output is fully buffered when it goes to a pipe, so without the flush a waiting
  // script would not see the name while the pump runs.
  std::fflush(stdout);
  ostrel::PumpOffloads pump_offloads;
  if (!offloads) pump_offloads = {false, false, false};
  // sock and tun keep ownership and must outlive this call, since the pump receives only the bare
  // socket descriptor and a reference to the device.
  ostrel::run_pump(*tun, {sock->get(), -1}, **peers, stats, stop_flag, {}, pump_offloads);
  std::printf("tx=%llu rx=%llu\n", static_cast<unsigned long long>(stats.tx.load()),
              static_cast<unsigned long long>(stats.rx.load()));
  return 0;
}
