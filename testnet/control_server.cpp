// ostrel-testnet-control: the control server of the local test network.
//
// It speaks the control API a client uses, over plain HTTP/1.1:
//   POST /api/v1/join        bearer token, {"public_key":..,"name":..}
//                            -> the join record (addresses, server key, routes, mesh settings)
//   GET  /api/v1/mesh/peers  bearer token -> {"peers":[...every client...]}
//
// Each joining key gets the next free address of the configured network (the
// server itself holds the first host address) and is registered as a peer of
// the WireGuard server with `wg set {interface} peer {key} allowed-ips ...`.
// A key that joins again keeps its address.
//
// A client's mesh endpoint is the address the WireGuard server last saw its
// tunnel traffic come from (`wg show {interface} endpoints`), with the port
// plus one: clients in mesh tests use a fixed listen port, and their mesh
// socket listens one above it. A client the server has not heard from yet is
// listed without an endpoint.
//
// Requests are served one after another: read the request (each read gives up
// after 5 seconds of silence), answer with "Connection: close", stop writing,
// drain what the client still sends, close. Nothing a client sends can stop
// the server; a failed connection only costs that connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr int kReadTimeoutMs = 5000;
// Compared with all bytes received so far before each further read, so a head that ends within the
// next 4096-byte chunk is still accepted.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Serves as the upper limit for parse_int, which takes at most nine digits, so a limit beyond
// 999999999 could not be reached.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

std::string os_error(int number) {
  return std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")";
}

void log_line(const std::string& text) {
  std::fprintf(stderr, "ostrel-testnet-control: %s\n", text.c_str());
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// Configuration

struct Ipv4Network {
  std::uint32_t base = 0;  // host byte order, host bits cleared
  int length = 0;
  std::string text;
};

// Unlike the IPv4 form, base keeps the address bits as written; ipv6_of adds the host number to
// its last 32 bits.
struct Ipv6Network {
  std::array<std::uint8_t, 16> base{};
  int length = 0;
  std::string text;
};

// The parsed command line. parse_options fills it once and the request handlers read it through
// const references, so no setting changes while the server runs.
struct Options {
  sockaddr_in listen{};
  std::string listen_text = "0.0.0.0:9190";
  std::string token;
  bool token_given = false;
  Ipv4Network network;
  Ipv6Network network6;
  bool ipv6 = false;
  std::string server_public_key;
  // Sent to clients as typed, without a check of its form. With no value the join reply leaves the
  // field out.
  std::optional<std::string> endpoint;
  std::vector<std::string> peer_allowed_ips;  // empty: the VPN networks
  bool mesh = false;
  bool exit_node = false;
  std::string wg_interface = "wg0";  // "none": register nobody
  int join_delay_ms = 0;
  // Appended to every client's allowed_ips in peer lists (a hostile list).
  std::vector<std::string> mesh_extra_allowed_ips;
  // A file holding a JSON array of further peer objects, read at every
  // peer-list request and appended to its peers (long lists); none when empty.
  std::string mesh_peers_file;
  // The vpn_network the join reply names instead of the real one (a hostile
  // reply); none: the real one.
  std::optional<std::string> claimed_network;
};

// Takes plain decimal digits, so a sign, a space or an empty text is refused. Nine digits at most
// fit a 32-bit long, so strtol cannot overflow. value is also written when the number lies outside
// low to high, so callers must look at the result first.
bool parse_int(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return value >= low && value <= high;
}

std::optional<Ipv4Network> parse_ipv4_network(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  in_addr address{};
  if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &address) != 1) return std::nullopt;
  long length = 0;
  // The limit of 30 leaves room for the network address, the server, one client and the broadcast
  // address.
  if (!parse_int(text.substr(slash + 1), 0, 30, length)) return std::nullopt;
  Ipv4Network network;
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  network.base = ntohl(address.s_addr) & mask;
  network.length = static_cast<int>(length);
  network.text = text;
  return network;
}

std::optional<Ipv6Network> parse_ipv6_network(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  Ipv6Network network;
  if (inet_pton(AF_INET6, text.substr(0, slash).c_str(), network.base.data()) != 1)
    return std::nullopt;
  long length = 0;
  if (!parse_int(text.substr(slash + 1), 0, 120, length)) return std::nullopt;
  network.length = static_cast<int>(length);
  network.text = text;
  return network;
}

// Accepts a numeric IPv4 address with a port, no host names. Port 0 is allowed and lets the kernel
// choose; main then logs the port it got.
std::optional<sockaddr_in> parse_ipv4_socket_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1)
    return std::nullopt;
  long port = 0;
  if (!parse_int(text.substr(colon + 1), 0, 65535, port)) return std::nullopt;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// Empty items are dropped: "a,,b," gives a and b, and an empty text gives an empty list, which for
// --peer-allowed-ips means the default. start may equal the size, as it does after a closing
// comma.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string::npos ? text.size() : comma;
    if (end > start) items.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

constexpr const char* kUsage =
    "usage: ostrel-testnet-control --token TOKEN --server-public-key KEY [options]\n"
    "  --listen IP:PORT          address to serve on (default 0.0.0.0:9190)\n"
    "  --token TOKEN             the bearer token clients must present\n"
    "  --server-public-key KEY   the WireGuard server's public key (Base64)\n"
    "  --network CIDR            IPv4 network of the VPN (default 10.77.0.0/24);\n"
    "                            the server holds its first host address\n"
    "  --ipv6                    also hand out IPv6 addresses\n"
    "  --network6 CIDR           IPv6 network of the VPN (default fd77::/64)\n"
    "  --endpoint IP:PORT        server_endpoint of the join reply (default: none,\n"
    "                            the client then uses the server's host at 51820)\n"
    "  --peer-allowed-ips LIST   comma-separated allowed_ips of the server peer\n"
    "                            (default: the VPN networks)\n"
    "  --mesh                    switch mesh mode on\n"
    "  --exit-node               set exit_node in the join reply\n"
    "  --wg-interface NAME       WireGuard interface to register peers on (default\n"
    "                            wg0; \"none\" registers nobody)\n"
    "  --join-delay-ms N         wait N ms before answering a join\n"
    "  --mesh-extra-allowed-ips LIST  comma-separated prefixes every listed client\n"
    "                            claims too (a hostile list)\n"
    "  --mesh-peers-file PATH    a JSON array of further peers for every peer list,\n"
    "                            read at each request\n"
    "  --claim-network TEXT      the vpn_network the join reply names instead of\n"
    "                            the real one (a hostile reply)\n";

// Returns nothing in two cases: with error set for a bad command line, and with error empty for
// --help. main picks its exit code by that difference. A repeated option replaces the earlier
// value.
std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
  Options options;
  // Dereferenced without a test, so these two literals must stay acceptable to the parsers.
  options.network = *parse_ipv4_network("10.77.0.0/24");
  options.network6 = *parse_ipv6_network("fd77::/64");
  bool listen_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Takes the next argument whatever it looks like and moves i past it, so the loop does not
    // read the value as a flag. On failure error is already set and the caller just returns.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = flag + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string text;
    if (flag == "--listen") {
      if (!value(text)) return std::nullopt;
      const auto address = parse_ipv4_socket_address(text);
      if (!address) {
        error = "invalid --listen address '" + text + "'";
        return std::nullopt;
      }
      options.listen = *address;
      options.listen_text = text;
      listen_given = true;
    } else if (flag == "--token") {
      if (!value(options.token)) return std::nullopt;
      options.token_given = true;
    } else if (flag == "--server-public-key") {
      if (!value(options.server_public_key)) return std::nullopt;
    } else if (flag == "--network") {
      if (!value(text)) return std::nullopt;
      const auto network = parse_ipv4_network(text);
      if (!network) {
        error = "invalid --network '" + text + "' (a.b.c.d/len, len at most 30)";
        return std::nullopt;
      }
      options.network = *network;
    } else if (flag == "--network6") {
      if (!value(text)) return std::nullopt;
      const auto network = parse_ipv6_network(text);
      if (!network) {
        error = "invalid --network6 '" + text + "'";
        return std::nullopt;
      }
      options.network6 = *network;
    } else if (flag == "--ipv6") {
      options.ipv6 = true;
    } else if (flag == "--endpoint") {
      if (!value(text)) return std::nullopt;
      options.endpoint = text;
    } else if (flag == "--peer-allowed-ips") {
      if (!value(text)) return std::nullopt;
      options.peer_allowed_ips = split_list(text);
    } else if (flag == "--mesh") {
      options.mesh = true;
    } else if (flag == "--mesh-extra-allowed-ips") {
      if (!value(text)) return std::nullopt;
      options.mesh_extra_allowed_ips = split_list(text);
    } else if (flag == "--mesh-peers-file") {
      if (!value(options.mesh_peers_file)) return std::nullopt;
    } else if (flag == "--claim-network") {
      if (!value(text)) return std::nullopt;
      options.claimed_network = text;
    } else if (flag == "--exit-node") {
      options.exit_node = true;
    } else if (flag == "--wg-interface") {
      if (!value(options.wg_interface)) return std::nullopt;
    } else if (flag == "--join-delay-ms") {
      long delay = 0;
      if (!value(text)) return std::nullopt;
      if (!parse_int(text, 0, 600000, delay)) {
        error = "invalid --join-delay-ms '" + text + "'";
        return std::nullopt;
      }
      options.join_delay_ms = static_cast<int>(delay);
    } else if (flag == "--help" || flag == "-h") {
      error.clear();
      return std::nullopt;
    } else {
      error = "unknown option '" + flag + "'";
      return std::nullopt;
    }
  }
  // Converted after the loop, so the default text in Options is the single source for the bound
  // address and for the bind error message.
  if (!listen_given) options.listen = *parse_ipv4_socket_address(options.listen_text);
  if (!options.token_given) {
    error = "--token is required";
    return std::nullopt;
  }
  if (options.server_public_key.empty()) {
    error = "--server-public-key is required";
    return std::nullopt;
  }
  return options;
}

// ---------------------------------------------------------------------------
// Child processes (wg), run without a shell

struct CommandResult {
  bool success = false;
  std::string output;  // standard output
};

// Looks argv[0] up through PATH, collects the child's standard output and blocks until the child
// ends. Arguments reach execvp as separate strings, so characters in them need no quoting. argv
// must not be empty. Standard error stays shared with the server, so messages from wg appear
// beside its log lines.
CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult result;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return result;
  }
  if (pid == 0) {
    // The copy made by dup2 has close-on-exec off, so it survives execvp while the original pipe
    // ends close by themselves.
    dup2(pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when execvp failed. _exit skips the exit handlers and stdio buffers inherited from
    // the parent, and status 127 counts as a failure there.
    _exit(127);
  }
  // The parent's write end has to go before the loop: while it is open, read would not see the end
  // of the output.
  close(pipe_fds[1]);
  char buffer[4096];
  // Output is read to its end before waitpid. A child that fills the pipe would otherwise block in
  // write while the parent waits for it to exit.
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  // Collects the exit status and with it the finished child, which would otherwise stay as a
  // zombie. A signal during the wait just repeats it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure, like a status other than 0.
  result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// ---------------------------------------------------------------------------
// The client table

struct Client {
  std::string public_key;
  std::string name;
  std::uint32_t index = 0;  // host number inside the network
};

// Holds each key once. handle_join alone adds entries and nothing removes them, so an address
// stays taken once given. The table lives in memory, so a restarted server numbers its clients
// afresh.
struct Registry {
  std::vector<Client> clients;  // in join order
};

// address is in host byte order, like Ipv4Network::base, and is swapped for inet_ntop.
std::string ipv4_text(std::uint32_t address) {
  in_addr raw{};
  raw.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &raw, text, sizeof text);
  return text;
}

std::string ipv4_of(const Options& options, const Client& client) {
  return ipv4_text(options.network.base + client.index);
}

std::string ipv6_of(const Options& options, const Client& client) {
  // Works on a copy of the base. The last four bytes are summed as one big-endian number so that
  // carries pass between them: index 300 on fd77:: gives fd77::12c.
  auto bytes = options.network6.base;
  std::uint32_t low = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                      (std::uint32_t{bytes[14]} << 8) | bytes[15];
  low += client.index;
  bytes[12] = static_cast<std::uint8_t>(low >> 24);
  bytes[13] = static_cast<std::uint8_t>(low >> 16);
  bytes[14] = static_cast<std::uint8_t>(low >> 8);
  bytes[15] = static_cast<std::uint8_t>(low);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

// Single-host prefixes, because WireGuard picks the peer for an outgoing packet, and checks the
// source of an incoming one, by these lists. Claiming the whole network for one client would draw
// the others' traffic to it.
std::vector<std::string> client_allowed_ips(const Options& options, const Client& client) {
  std::vector<std::string> ips{ipv4_of(options, client) + "/32"};
  if (options.ipv6) ips.push_back(ipv6_of(options, client) + "/128");
  return ips;
}

// The next free host number: the first is the server's, the last is the
// broadcast address.
std::optional<std::uint32_t> next_free_index(const Options& options, const Registry& registry) {
  // For /24 the size is 256 and the loop tries 2 to 254; for /30 it is 4 and 2 is the one number
  // to give. When all are taken the result is empty, which handle_join answers with 503.
  const std::uint32_t size = std::uint32_t{1} << (32 - options.network.length);
  for (std::uint32_t index = 2; index + 1 < size; ++index) {
    const bool taken = std::any_of(registry.clients.begin(), registry.clients.end(),
                                   [&](const Client& c) { return c.index == index; });
    if (!taken) return index;
  }
  return std::nullopt;
}

// A WireGuard public key as wg(8) accepts it: 44 characters of padded
// standard Base64 for 32 bytes.
bool looks_like_key(const std::string& key) {
  // 32 bytes are 256 bits: 42 full symbols, a 43rd for the last 4 bits, and one '=' to reach 44
  // characters.
  if (key.size() != 44 || key[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    const char c = key[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Mesh endpoints by public key, from what the WireGuard server reports.
std::map<std::string, std::string> mesh_endpoints(const Options& options) {
  std::map<std::string, std::string> endpoints;
  // An empty map is a normal result, not an error: peers are then listed without an endpoint. The
  // same holds when wg fails.
  if (options.wg_interface == "none") return endpoints;
  const auto shown = run_command({"wg", "show", options.wg_interface, "endpoints"});
  if (!shown.success) return endpoints;
  std::size_t start = 0;
  // Each line is a key, a tab and an endpoint. A last line without a newline ends at the size of
  // the output, and start = end + 1 then stops the loop.
  while (start < shown.output.size()) {
    auto end = shown.output.find('\n', start);
    if (end == std::string::npos) end = shown.output.size();
    const std::string line = shown.output.substr(start, end - start);
    start = end + 1;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string key = line.substr(0, tab);
    const std::string endpoint = line.substr(tab + 1);
    // Searches from the right, since a bracketed IPv6 endpoint has colons inside the address as
    // well.
    const auto colon = endpoint.rfind(':');
    long port = 0;
    if (colon == std::string::npos || !parse_int(endpoint.substr(colon + 1), 0, 65535, port))
      continue;                   // "(none)"
    if (port == 65535) continue;  // the mesh port would wrap to 0: unknown
    // Keeps the host and the colon and raises the port by one: 51820 becomes 51821.
    endpoints[key] = endpoint.substr(0, colon + 1) + std::to_string(port + 1);
  }
  return endpoints;
}

json mesh_peer_object(const Options& options, const Client& client,
                      const std::map<std::string, std::string>& endpoints) {
  json allowed = client_allowed_ips(options, client);
  for (const std::string& extra : options.mesh_extra_allowed_ips) allowed.push_back(extra);
  json peer = {{"public_key", client.public_key}, {"allowed_ips", allowed}, {"name", client.name}};
  // For a client without a known endpoint the field is left out, rather than sent as null or as an
  // empty text.
  if (const auto found = endpoints.find(client.public_key); found != endpoints.end())
    peer["endpoint"] = found->second;
  return peer;
}

// ---------------------------------------------------------------------------
// HTTP

struct Request {
  std::string method;
  // Kept as sent, including a query string, and route compares the whole of it.
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Reply {
  Reply() = default;
  // The parentheses around the moved value matter: with braces, nlohmann::json can wrap it in an
  // array of one element.
  Reply(int status, json body) : status(status), body(std::move(body)) {}
  int status = 200;
  json body;
  std::string raw_body;  // sent instead of body when not empty
};

std::string lower(std::string text) {
  // Converts ASCII letters alone and so does not depend on the locale. Header names are
  // case-insensitive, and this gives them one form for the map.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Reads more bytes into `data`; false on end of stream, error or silence.
bool read_more(int fd, std::string& data) {
  pollfd waiting{fd, POLLIN, 0};
  for (;;) {
    // The timeout covers the silence before one read and starts anew after a signal. A result of 0
    // means the time ran out, which callers see as the same false as an end of stream.
    const int ready = poll(&waiting, 1, kReadTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

// Reads one request; on failure `error` says why (empty when the client went
// away without sending anything worth an answer).
std::optional<Request> read_request(int fd, std::string& error) {
  std::string data;
  std::size_t head_end = std::string::npos;
  // Searches the whole buffer again after each read, so a blank line split between two reads is
  // still found. Body bytes that arrive with the head stay in data for later.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeadBytes) {
      error = "request header too large";
      return std::nullopt;
    }
    if (!read_more(fd, data)) {
      // An empty error tells serve_connection to close without a reply; a partly sent head gets a
      // 400.
      error = data.empty() ? "" : "incomplete request header";
      return std::nullopt;
    }
  }
  Request request;
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  // With no space in the line, npos + 1 wraps to 0 and this search finds nothing either, so
  // testing both results afterwards is enough.
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos ||
      request_line.compare(second_space + 1, 5, "HTTP/") != 0) {
    error = "malformed request line";
    return std::nullopt;
  }
  request.method = request_line.substr(0, first_space);
  request.path = request_line.substr(first_space + 1, second_space - first_space - 1);
  // line_end points at the CRLF before the next header, hence the + 2. head was cut before the
  // blank line, so its last header has no CRLF: find gives npos, substr takes the rest, and the
  // loop ends once that line is stored.
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      error = "malformed header line";
      return std::nullopt;
    }
    // A repeated header replaces the earlier value. Lookups must use lower-case names.
    request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  // Without a Content-Length the body counts as empty, and whatever followed the head is cut off
  // below.
  long length = 0;
  if (const auto found = request.headers.find("content-length"); found != request.headers.end()) {
    if (!parse_int(found->second, 0, static_cast<long>(kMaxBodyBytes), length)) {
      error = "bad or too large Content-Length";
      return std::nullopt;
    }
  }
  // Starts with the body bytes that came in with the head; the 4 skips the CRLF pair that ended
  // it.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < static_cast<std::size_t>(length)) {
    if (!read_more(fd, request.body)) {
      error = "incomplete request body";
      return std::nullopt;
    }
  }
  // This can only shrink the body, because the loop has brought it to at least length. Bytes past
  // the announced length are dropped.
  request.body.resize(static_cast<std::size_t>(length));
  return request;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

void send_all(int fd, const std::string& data) {
  // send may accept just a part, so sent marks where to go on. On an error the rest is dropped
  // without a report, as the connection is about to be closed anyway.
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void send_reply(int fd, const Reply& reply) {
  // A client name that is not UTF-8 must not take the server down.
  const std::string body = !reply.raw_body.empty()
                               ? reply.raw_body
                               : reply.body.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string text =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  text += "Content-Type: application/json\r\n";
  // Counted in bytes on the finished text, after dump has replaced invalid UTF-8, so body must not
  // change from here on.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += body;
  send_all(fd, text);
}

// Ends the connection without losing the reply: closing a socket that still
// has unread input makes the kernel answer with a reset, which may destroy
// the reply before the client has read it.
void close_gracefully(int fd) {
  // Tells the client that the reply is complete, while this side can still read what is left to
  // drain.
  shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char buffer[4096];
  // The deadline bounds the drain as a whole, so a client that keeps sending costs about one
  // second. Each poll waits at most 100 ms before the clock is checked again, and a client that
  // closes ends the loop at once.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  close(fd);
}

// The inner braces form one name and value pair, which nlohmann::json turns into an object:
// {"error": text}.
Reply error_reply(int status, const std::string& text) { return {status, json{{"error", text}}}; }

// ---------------------------------------------------------------------------
// The API

std::optional<Reply> check_token(const Options& options, const Request& request) {
  // An empty result means the token matched; otherwise the caller must send the returned reply and
  // stop. The name is in lower case because read_request stores it that way.
  const auto found = request.headers.find("authorization");
  if (found == request.headers.end()) return error_reply(401, "missing bearer token");
  const std::string& value = found->second;
  // rfind with position 0 tests the prefix alone. "Bearer " has 7 characters, so the token starts
  // at index 7; the scheme must match in case too.
  if (value.rfind("Bearer ", 0) != 0 || value.substr(7) != options.token)
    return error_reply(401, "invalid token");
  return std::nullopt;
}

// Token, JSON, key form, free address and wg are dealt with first, and a new client is stored
// after them, so a refused join adds no entry. A known key keeps its host number, but its name is
// replaced, by an empty one if the request gives none.
Reply handle_join(const Options& options, Registry& registry, const Request& request) {
  if (auto refused = check_token(options, request)) return *refused;
  json body;
  try {
    body = json::parse(request.body);
  } catch (const json::exception& e) {
    return error_reply(400, std::string("invalid JSON: ") + e.what());
  }
  if (!body.is_object() || !body.contains("public_key") || !body["public_key"].is_string())
    return error_reply(400, "public_key missing");
  const std::string key = body["public_key"].get<std::string>();
  if (!looks_like_key(key)) return error_reply(400, "invalid public_key");
  std::string name;
  // The name is optional; a value that is not a string counts as missing.
  if (body.contains("name") && body["name"].is_string()) name = body["name"].get<std::string>();

  auto existing = std::find_if(registry.clients.begin(), registry.clients.end(),
                               [&](const Client& c) { return c.public_key == key; });
  Client client;
  if (existing != registry.clients.end()) {
    existing->name = name;
    // Copied so that the code below treats a returning client and a new one alike.
    client = *existing;
  } else {
    const auto index = next_free_index(options, registry);
    if (!index) return error_reply(503, "address pool exhausted");
    client = Client{key, name, *index};
  }

  if (options.wg_interface != "none") {
    std::string allowed;
    for (const auto& ip : client_allowed_ips(options, client))
      allowed += (allowed.empty() ? "" : ",") + ip;
    const auto set =
        run_command({"wg", "set", options.wg_interface, "peer", key, "allowed-ips", allowed});
    if (!set.success) return error_reply(500, "wg set failed for " + key);
  }
  // existing is still valid because nothing was added since the search. Storing after wg set means
  // that a failed registration uses up no address.
  if (existing == registry.clients.end()) registry.clients.push_back(client);

  const int length = options.network.length;
  json reply = {
      {"address", ipv4_of(options, client) + "/" + std::to_string(length)},
      {"server_public_key", options.server_public_key},
      {"vpn_network", options.claimed_network.value_or(options.network.text)},
      {"exit_node", options.exit_node},
      {"mesh", options.mesh},
  };
  // A list from --peer-allowed-ips replaces the default completely; the VPN networks are not added
  // to it.
  std::vector<std::string> peer_ips = options.peer_allowed_ips;
  if (peer_ips.empty()) {
    peer_ips.push_back(options.network.text);
    if (options.ipv6) peer_ips.push_back(options.network6.text);
  }
  reply["peers"] =
      json::array({json{{"public_key", options.server_public_key}, {"allowed_ips", peer_ips}}});
  if (options.ipv6) {
    reply["address_v6"] = ipv6_of(options, client) + "/" + std::to_string(options.network6.length);
    reply["vpn_network_v6"] = options.network6.text;
  }
  if (options.endpoint) reply["server_endpoint"] = *options.endpoint;
  if (options.mesh) {
    // Asked anew for each join, since a client's endpoint becomes known, or changes, once its
    // tunnel traffic reaches the server.
    const auto endpoints = mesh_endpoints(options);
    json others = json::array();
    for (const auto& other : registry.clients)
      if (other.public_key != key) others.push_back(mesh_peer_object(options, other, endpoints));
    // Present whenever mesh mode is on, as an empty array for the first client.
    reply["mesh_peers"] = others;
  }
  log_line("joined " + key + " name='" + name + "' address " + ipv4_of(options, client));
  return {200, reply};
}

// The caller cannot be told apart by its bearer token, so every client is
// listed; a client skips its own key.
Reply handle_mesh_peers(const Options& options, const Registry& registry, const Request& request) {
  if (auto refused = check_token(options, request)) return *refused;
  const auto endpoints = mesh_endpoints(options);
  json peers = json::array();
  for (const auto& client : registry.clients)
    peers.push_back(mesh_peer_object(options, client, endpoints));
  if (!options.mesh_peers_file.empty()) {
    // Spliced in as text: a list of megabytes is not parsed again each time.
    std::ifstream file(options.mesh_peers_file, std::ios::binary);
    std::string more((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The text between the first '[' and the last ']' is taken without parsing, so the file's
    // author answers for it being valid JSON.
    const std::size_t open = more.find('['), close = more.rfind(']');
    // Reading through stream buffer iterators does not set the stream's end flag, so file is false
    // here when opening failed. A file that cannot be used falls through to the plain list.
    if (file && open != std::string::npos && close != std::string::npos && close > open) {
      std::string listed = peers.dump();
      // With one client A and a file holding [X], "[A]" is cut to "[A", then "," and "X" follow,
      // and the reply closes it as {"peers":[A,X]}. A file with just blanks between its brackets
      // adds nothing.
      listed.pop_back();  // "]"
      std::string inner = more.substr(open + 1, close - open - 1);
      if (inner.find_first_not_of(" \t\r\n") != std::string::npos) {
        // A size of 1 means just "[", no clients, where a comma would make the JSON invalid.
        if (listed.size() > 1) listed += ",";
        listed += inner;
      }
      Reply reply;
      reply.raw_body = "{\"peers\":" + listed + "]}";
      return reply;
    }
  }
  return {200, json{{"peers", peers}}};
}

// The path is checked first, then the method, and the token last inside the handler, so a wrong
// method gets 405 even without a token.
Reply route(const Options& options, Registry& registry, const Request& request) {
  if (request.path == "/api/v1/join") {
    if (request.method != "POST") return error_reply(405, "use POST");
    // Holds up the whole server: requests are served in turn on one thread, so other clients wait
    // as well.
    if (options.join_delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(options.join_delay_ms));
    return handle_join(options, registry, request);
  }
  if (request.path == "/api/v1/mesh/peers") {
    if (request.method != "GET") return error_reply(405, "use GET");
    return handle_mesh_peers(options, registry, request);
  }
  return error_reply(404, "not found");
}

// Takes over fd and closes it on both ways out. A request that could not be read but has an error
// text is answered with 400.
void serve_connection(int fd, const Options& options, Registry& registry) {
  std::string error;
  const auto request = read_request(fd, error);
  Reply reply;
  if (request) {
    reply = route(options, registry, *request);
    log_line(request->method + " " + request->path + " -> " + std::to_string(reply.status));
  } else if (!error.empty()) {
    reply = error_reply(400, error);
    log_line("bad request: " + error);
  } else {
    // Nothing was received, so there is no reply to protect and a plain close will do.
    close(fd);
    return;
  }
  send_reply(fd, reply);
  close_gracefully(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket then fails with an error instead of ending the process.
  // send_all asks for the same with MSG_NOSIGNAL; this covers the log on stderr too.
  signal(SIGPIPE, SIG_IGN);
  std::string error;
  const auto options = parse_options(argc, argv, error);
  if (!options) {
    if (!error.empty()) std::fprintf(stderr, "ostrel-testnet-control: %s\n", error.c_str());
    std::fputs(kUsage, stderr);
    // 0 after --help, 2 for a command line that could not be used; the usage text goes to stderr
    // in both cases.
    return error.empty() ? 0 : 2;
  }

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    log_line("socket: " + os_error(errno));
    return 1;
  }
  const int on = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&options->listen), sizeof options->listen) !=
      0) {
    log_line("bind " + options->listen_text + ": " + os_error(errno));
    return 1;
  }
  // Clients that connect while another is being served wait in this backlog.
  if (listen(listener, 64) != 0) {
    log_line("listen: " + os_error(errno));
    return 1;
  }
  // With port 0 the kernel picks one; the line names the real one.
  sockaddr_in bound{};
  socklen_t bound_length = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
  log_line("listening on " + std::string(host) + ":" + std::to_string(ntohs(bound.sin_port)) +
           ", network " + options->network.text +
           (options->ipv6 ? " and " + options->network6.text : "") +
           (options->mesh ? ", mesh on" : ", mesh off"));

  // Lives as long as the process. One thread serves all connections, so it needs no lock.
  Registry registry;
  for (;;) {
    // Close-on-exec keeps the wg child from inheriting the connection, as the listener's flag does
    // for the listener.
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors pass, so the server goes on. When descriptors or memory are short, the
      // waiting connection stays queued and accept would fail again at once; the 100 ms pause
      // keeps the loop from spinning.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM) {
        if (errno != EINTR && errno != ECONNABORTED)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // Other errors point to the listener itself, where trying again would not help.
      log_line("accept: " + os_error(errno));
      return 1;
    }
    serve_connection(fd, *options, registry);
  }
}
