// The resolver file while full-tunnel mode points name resolution into the
// VPN: written atomically, backed up first, and put back only while it still
// holds the line this program wrote.
//
//   ResolverFiles files;                                  // /etc/resolv.conf and its backup
//   ResolverChange change = point_resolver_at("10.8.0.1", files, before_change);
//   if (change.note) log(*change.note);                   // DNS stays outside the tunnel
//   ...
//   std::string done = restore_resolver(files, *change.nameserver, change.created);
//
// Every write (the resolver file and its backup) goes to a temporary file in
// the same folder, is flushed to disk and renamed into place, so a crash
// leaves either the old or the new content, never a part. A resolver file
// that is a symbolic link is written through to the link's target and the
// link stays; a link whose target is missing counts as a missing file. The
// backup is never read or written through a link: a link planted there is
// no backup, and a write replaces the link itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/result.hpp"

namespace ostrel {

struct ResolverFiles {
  std::string resolver = "/etc/resolv.conf";
  std::string backup = "/etc/resolv.conf.vpn-backup";
};

// "nameserver {address}\n": the whole content this program writes.
std::string nameserver_line(const std::string& address);

// The path a write of path lands on: path itself, or the final target of the
// symbolic links starting there (which may not exist).
std::string link_target(const std::string& path);

// Whether a path that is a symbolic link is taken to the link's target. Only
// the resolver file itself is (distributions make it a link); the crash
// record, its temporary file and the resolver backup never are.
enum class Links { Follow, NoFollow };

// Replaces the file at path (Links::Follow: at link_target(path)) with
// content and permissions mode (owner kept when the file existed). Falls back
// to rewriting in place, with a flush, when the file cannot be replaced by a
// rename (a file mounted over, as container runtimes do with the resolver
// file). With Links::NoFollow a link at path is replaced, never written through.
Result<void> write_file_atomically(const std::string& path, const std::string& content, mode_t mode,
                                   Links links = Links::Follow);

// Content of the file (Links::Follow: through links; NoFollow: none for a
// link); none when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path, mode_t* mode = nullptr,
                                           Links links = Links::Follow);

struct ResolverChange {
  // Set when the resolver file now names the server (or is about to).
  std::optional<std::string> nameserver;
  // There was no resolver file (or only a dangling link): teardown removes it.
  bool created = false;
  // Why DNS stays outside the tunnel, when it does.
  std::optional<std::string> note;
};

// Points the resolver file at the name server. before_write is called with
// the change about to be made, before the backup or the resolver file is
// written (the caller records it for crash recovery). An existing backup is
// kept only while the resolver file holds a single name-server line (this
// program's); otherwise it is stale and replaced. When no backup can be
// made, the resolver file is left as it is and `note` says why.
ResolverChange point_resolver_at(const std::string& nameserver, const ResolverFiles& files,
                                 const std::function<void(const ResolverChange&)>& before_write);

// Puts the resolver file back, but only while it still holds exactly the
// line for nameserver: from the backup, or by removing it when it was
// created. The backup is removed once its content is back, and also when
// the resolver file was rewritten by someone else since (newer settings
// win). Returns what was done, for a log line ("" when nothing).
std::string restore_resolver(const ResolverFiles& files, const std::string& nameserver, bool created);

}  // namespace ostrel
