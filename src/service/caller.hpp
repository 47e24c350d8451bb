// Who called the service, from the bus's account of the caller (never from
// anything the caller says), and what that lets it do.
//
//   Caller c = {.uid = euid, .user = user_name(euid)};
//   c.sees_all = euid == 0 || in_group(gids, kGroup);   // else: polkit decides
#pragma once

#include <span>
#include <string>
#include <sys/types.h>

namespace ostrel::service {

struct Caller {
  uid_t uid = 0;
  std::string user;      // the user's name, or "uid {n}"
  std::string bus_name;  // the caller's unique name on the bus
  // Root and the group: sees and ends every connection; others only their own.
  bool sees_all = false;
};

// Whether one of `gids` is the group named `group`, as the group database
// says now (a group that does not exist holds nobody).
bool in_group(std::span<const gid_t> gids, const char* group);

// The user's name from the user database, or "uid {n}" when it has none.
std::string user_name(uid_t uid);

}  // namespace ostrel::service
