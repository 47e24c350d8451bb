// The command line and the token file. The input is NUL-separated: the
// first part is the token file's content, the rest are the arguments after
// the program's name. Every value after "--token-file" names that file
// (written owner-only, or group-readable when the content's first byte is
// odd). Besides "no crash, no leak, no sanitizer report":
//   - read_token_file gives the content without its trailing line ends when
//     it is UTF-8 and at most 64 KiB (and the mode is the owner's alone),
//     and an error otherwise;
//   - a parse that succeeds has a server, and a pinned key that decodes;
//   - an early exit has a message ending in a line end, status 0 only for
//     the usage text and the version; every warning is one line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "engine/keys.hpp"
#include "main/options.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "options_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

struct TokenFile {
  std::string path;
  TokenFile() {
    char name[] = "/tmp/ostrel-options-fuzz.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) broken("mkstemp");
    ::close(fd);
    path = name;
    for (const char* variable : {"VPN_SERVER", "VPN_TOKEN", "VPN_SERVER_KEY", "VPN_NAME"})
      ::unsetenv(variable);
  }
  ~TokenFile() { ::unlink(path.c_str()); }
  void write(std::string_view content, mode_t mode) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || ::fchmod(fd, mode) != 0) broken("token file");
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      broken("write");
    ::close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TokenFile file;
  std::vector<std::string> parts{""};
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  const std::string& content = parts[0];
  const bool group_readable = !content.empty() && (content[0] & 1);
  file.write(content, group_readable ? 0640 : 0600);

  const auto token = ostrel::read_token_file(file.path);
  std::string trimmed = content;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  const bool readable =
      !group_readable && content.size() <= 64 * 1024 && ostrel::is_valid_utf8(trimmed);
  if (token.has_value() != readable)
    broken("read_token_file accepts the wrong files:", token ? *token : token.error());
  if (token && *token != trimmed) broken("the token is not the file's content");

  std::vector<std::string> args{"ostrel"};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    args.push_back(args.back() == "--token-file" ? file.path : parts[i]);
  }
  (void)ostrel::choose_front_end(args);
  std::vector<std::string> warnings;
  const auto options = ostrel::parse_cli_options(args, &warnings);
  for (const std::string& warning : warnings) {
    if (!warning.starts_with("Warning: ") || !warning.ends_with('\n'))
      broken("a malformed warning:", warning);
  }
  if (options) {
    if (options->server.empty()) broken("parsed without a server");
    if (options->server_key &&
        !ostrel::decode_public_key(*options->server_key, ostrel::KeyText::MayRunLonger))
      broken("a pin that is no key");
    if (!ostrel::is_valid_utf8(options->server) || !ostrel::is_valid_utf8(options->token) ||
        !ostrel::is_valid_utf8(options->client_name))
      broken("parsed text that is not UTF-8");
  } else {
    const auto& exit = options.error();
    if (exit.message.empty() || exit.message.back() != '\n')
      broken("an early exit without a line end");
    if (exit.status == 0 && exit.message != ostrel::usage_text() &&
        exit.message != ostrel::version_text())
      broken("status 0 but neither the usage text nor the version");
    if (exit.status != 0 && exit.status != 1) broken("an odd status");
  }
  return 0;
}
