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

enum class FrontEnd { Window, CommandLine, Daemon };

// "--status" among the options (not as another option's value, not after
// "-h"): the running connections are shown instead of connecting, as JSON
// when "--json" is there too (the value returned). No server is needed.
std::optional<bool> status_request(const std::vector<std::string>& args);

// args holds the program name first. "--daemon" anywhere chooses the system
// service (service/daemon.hpp); "--gui" anywhere chooses the window; no
// arguments choose the command line only when VPN_SERVER holds UTF-8 text.
FrontEnd choose_front_end(const std::vector<std::string>& args);

// How the program ends instead of connecting: the text goes to standard error.
struct EarlyExit {
  int status;
  std::string message;
};

// The option scan and the environment fallback. Returns the options, or the
// early exit for "-h"/"--help" (usage, status 0), "-V"/"--version"
// ("ostrel {version}\n", status 0), a missing server
// ("Error: --server required\n", status 1), an argument that is not UTF-8,
// a token file that cannot be read or that is open to other users
// ("Error: --token-file {path}: {reason}\n"), or a pinned key that is no
// key ("Error: --server-key: {reason}\n"), an OSTREL_KILL_SWITCH that is
// neither 1 nor 0 nor empty, or a kill switch (--kill-switch,
// OSTREL_KILL_SWITCH=1) without full-tunnel mode ("Error: the kill switch
// needs full-tunnel mode (--internet)\n"); all with status 1.
// `warnings`, when given, receives one line for each unknown option met
// ("Warning: unknown option {arg}, ignored (...)\n", or ", taken as the
// server" when it became the server), for standard error before the
// connection starts.
std::expected<CliOptions, EarlyExit> parse_cli_options(const std::vector<std::string>& args,
                                                       std::vector<std::string>* warnings = nullptr);

std::string usage_text();

// "ostrel {version}\n", the project's version.
std::string version_text();

// The token kept in a file (base/secret_file.hpp: a regular file of the
// user ostrel runs as, no access for others, no symbolic link planted in a
// folder others can write): its content without the line ends at its end.
// Errors: "{system error}", "not a regular file", "owned by user {uid}, not
// by the user ostrel runs as ({uid})", "open to other users (mode {octal});
// make it its owner's only (chmod 600)" (any group or other permission bit),
// "the symbolic link {path} is in a folder other users can write; name the
// file itself", "longer than 64 KiB", "not valid UTF-8".
std::expected<std::string, std::string> read_token_file(const std::string& path);

}  // namespace ostrel
