/*
 * Wraps the loader's open, lookup and close calls around one handle, which the object owns until
 * it is moved from.
 */
#include "base/shared_library.hpp"

#include <dlfcn.h>

namespace ostrel {

Result<SharedLibrary> SharedLibrary::open(const std::string& name) {
  // RTLD_NOW makes unresolved functions fail here, not at a later call.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return fail("cannot load " + name + ": " + (reason ? reason : "unknown error"));
  }
  return SharedLibrary(name, handle);
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* SharedLibrary::lookup(const char* symbol) const {
  return handle_ == nullptr ? nullptr : ::dlsym(handle_, symbol);
}

}  // namespace ostrel
