#include "base/privileges.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/os_error.hpp"

namespace ostrel {

Result<void> require_network_admin() {
  // The capability itself, not the user id: root in a container or under
  // systemd's CapabilityBoundingSet may lack it, a service user may hold it.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0)
    return fail("cannot read this process's capabilities: " + last_os_error_text());
  constexpr unsigned bit = CAP_NET_ADMIN;
  if ((data[bit / 32].effective & (1u << (bit % 32))) != 0) return {};
  return fail(
      "ostrel must run as root (or with CAP_NET_ADMIN) to create its network interface and routes");
}

}  // namespace ostrel
