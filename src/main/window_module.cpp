#include "main/window_module.hpp"

#include <climits>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "base/trusted_file.hpp"
#include "base/unique_fd.hpp"

// Set by the build (CMakeLists.txt) from the installation directories.
#ifndef OSTREL_INSTALL_BINDIR
#define OSTREL_INSTALL_BINDIR "bin"
#endif
#ifndef OSTREL_WINDOW_MODULE_DIR
#define OSTREL_WINDOW_MODULE_DIR "lib/ostrel"
#endif

namespace ostrel {
namespace {

std::string parent_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// The dynamic loader names the file by the path it was given
// (/proc/self/fd/N); the reader wants the module's own.
std::string loader_error(const std::string& via, const std::string& path) {
  const char* raw = ::dlerror();
  std::string text = raw ? raw : "unknown error";
  for (std::size_t at = text.find(via); at != std::string::npos; at = text.find(via, at)) {
    text.replace(at, via.size(), path);
    at += path.size();
  }
  if (text.starts_with(path + ": ")) text.erase(0, path.size() + 2);
  return path + ": " + text;
}

}  // namespace

InstallLayout installed_layout() { return {OSTREL_INSTALL_BINDIR, OSTREL_WINDOW_MODULE_DIR}; }

std::string window_module_path(const std::string& executable, const InstallLayout& layout) {
  const std::string folder = parent_folder(executable);
  std::string bindir = layout.bindir;
  while (bindir.size() > 1 && bindir.ends_with('/')) bindir.pop_back();
  std::string prefix;
  bool installed = false;
  if (bindir.starts_with('/')) {
    installed = folder == bindir;
  } else if (folder.ends_with("/" + bindir)) {
    installed = true;
    prefix = folder.substr(0, folder.size() - bindir.size() - 1);
  }
  if (!installed) return joined(folder, kWindowModuleName);
  const std::string module_dir = layout.module_dir.starts_with('/')
                                     ? layout.module_dir
                                     : joined(prefix.empty() ? "/" : prefix, layout.module_dir);
  return joined(module_dir, kWindowModuleName);
}

Result<std::string> running_executable() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return fail("/proc/self/exe: " + last_os_error_text());
  if (static_cast<std::size_t>(n) >= sizeof buffer) return fail("/proc/self/exe: path too long");
  return std::string(buffer, static_cast<std::size_t>(n));
}

Result<WindowEntry> load_window_module(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(path + ": " + last_os_error_text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(path + ": " + last_os_error_text());
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  if (const auto why = distrust_reason(st)) return fail(path + ": " + *why);
  // The file just checked is the one loaded, whatever happens to the path
  // meanwhile. The dynamic loader then knows the module by that name and
  // would hand it out again for any later file opened under the same number,
  // so the descriptor stays open as long as the program runs.
  const std::string via = "/proc/self/fd/" + std::to_string(fd.get());
  void* module = ::dlopen(via.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail(loader_error(via, path));
  (void)fd.release();
  void* entry = ::dlsym(module, kWindowEntryName);
  if (entry == nullptr) return fail(path + ": no " + kWindowEntryName + " in it");
  return reinterpret_cast<WindowEntry>(entry);
}

int run_window_module() {
  const Result<std::string> executable = running_executable();
  const Result<WindowEntry> entry =
      executable ? load_window_module(window_module_path(*executable, installed_layout()))
                 : fail(executable.error());
  if (!entry) {
    const std::string line = "ostrel: cannot open the window: " + entry.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return (*entry)();
}

}  // namespace ostrel
