// The program's entry decisions: which front end runs, the command line's
// options with their environment fallbacks, the usage text, the client name.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "connection/settings.hpp"

namespace ostrel {

// The command line's options are the connection's settings: the token from
// -t, --token-file or VPN_TOKEN; the pinned server key from --server-key or
// VPN_SERVER_KEY (Base64 text of at least 32 bytes, checked here).
using CliOptions = ConnectSettings;

enum class FrontEnd { Window, CommandLine };

// args holds the program name first. "--gui" anywhere chooses the window; no
// arguments choose the command line only when VPN_SERVER holds UTF-8 text.
FrontEnd choose_front_end(const std::vector<std::string>& args);

// How the program ends instead of connecting: the text goes to standard error.
struct EarlyExit {
  int status;
  std::string message;
};

// The option scan and the environment fallback. Returns the options, or the
// early exit for "-h"/"--help" (usage, status 0), a missing server
// ("Error: --server required\n", status 1), an argument that is not UTF-8,
// a token file that cannot be read or that is open to other users
// ("Error: --token-file {path}: {reason}\n"), or a pinned key that is no
// key ("Error: --server-key: {reason}\n"); all with status 1.
std::expected<CliOptions, EarlyExit> parse_cli_options(const std::vector<std::string>& args);

std::string usage_text();

// The token kept in a file: its content without the line ends at its end.
// Errors: "{system error}", "not a regular file", "open to other users
// (mode {octal}); make it its owner's only (chmod 600)" (any group or other
// permission bit), "longer than 64 KiB", "not valid UTF-8".
std::expected<std::string, std::string> read_token_file(const std::string& path);

}  // namespace ostrel
