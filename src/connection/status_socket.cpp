#include "connection/status_socket.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "connection/process_identity.hpp"

namespace ostrel {
namespace {

Result<void> prepare_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + folder + ": " + last_os_error_text());
  }
  // The owner and mode are read and changed through this one descriptor, so they concern the same
  // folder even if the path is replaced meanwhile. A symbolic link as the last component fails
  // here.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail("cannot open " + folder + ": " + last_os_error_text());
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0)
    return fail("cannot read " + folder + ": " + last_os_error_text());
  if (st.st_uid != ::geteuid()) return fail(folder + " belongs to another user");
  // An existing folder with mode 0755 is narrowed to 0700; one that already has exactly 0700 is
  // left alone.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return fail("cannot make " + folder + " private: " + last_os_error_text());
  }
  return {};
}

}  // namespace

Result<StatusSocket> StatusSocket::open(const std::string& folder) {
  if (auto ready = prepare_folder(folder); !ready) return fail(ready.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: " + last_os_error_text());
  // The socket's own inode tells apart two connections of one process.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("socket: " + last_os_error_text());
  const std::string name = status_socket_name(this_process().net_namespace, ::getpid(), st.st_ino);
  const std::string path = folder + "/" + name;
  // The leading dot keeps the status client from picking this name up, as it looks for names that
  // start with the prefix. Being longer than the final name, it also proves that the final one
  // fits an address.
  const std::string temporary =
      folder + "/." + name + "." + std::to_string(::getpid()) + std::string(kNewStatusSuffix);
  const auto address = unix_address(temporary);
  if (!address) return fail("socket name too long: " + temporary);

  (void)::unlink(temporary.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail("bind " + temporary + ": " + last_os_error_text());
  }
  const auto give_up = [&](const std::string& what) {
    // The text is taken before the unlink, which could overwrite errno.
    const std::string error = what + ": " + last_os_error_text();
    (void)::unlink(temporary.c_str());
    return fail(error);
  };
  if (::chmod(temporary.c_str(), 0600) != 0) return give_up("chmod " + temporary);
  if (::listen(fd.get(), kStatusAnswersPerWake) != 0) return give_up("listen " + temporary);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up("rename to " + path);
  return StatusSocket(path, std::move(fd));
}

StatusSocket::~StatusSocket() {
  // A moved-from object holds no descriptor, so only the last owner removes the name.
  if (fd_) (void)::unlink(path_.c_str());
}

void StatusSocket::serve(const std::function<std::string()>& answer) const {
  serve_status_clients(fd_.get(), answer);
}

void serve_status_clients(int listening, const std::function<std::string()>& answer) {
  std::optional<std::string> text;
  for (int i = 0; i < kStatusAnswersPerWake; ++i) {
    UniqueFd client(::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client) {
      // A failed accept of this kind still uses up one of the turns, which keeps the loop bounded.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: nobody else waits; anything else: the next wake-up
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid()) {
      continue;  // closed unanswered
    }
    if (!text) text = answer();
    if (text->size() > kMaxStatusAnswer) continue;
    // Room for the whole answer in the socket's send buffer, so the one send
    // below never waits for the client to read.
    const int room = static_cast<int>(text->size() + 65536);
    // The forced form may exceed the system's limit but needs a privilege; the plain form is the
    // fallback and is capped by that limit. A 1000-byte answer asks for 66536 bytes.
    if (::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
      (void)::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    (void)::send(client.get(), text->data(), text->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Closing leaves what was sent for the client to read, then the end.
  }
}

}  // namespace ostrel
