// A system library loaded only when a feature needs it, so that a run which
// never uses the feature never maps the library (nor the libraries behind
// it). Functions are looked up with the declared type of the library's own
// header, so a call through the pointer is checked like a direct call.
//
//   Result<SharedLibrary> nft = SharedLibrary::open("libnftables.so.1");
//   if (!nft) return fail(nft.error());
//   auto* make = nft->function<decltype(&nft_ctx_new)>("nft_ctx_new");
//   if (!make) return fail(nft->missing("nft_ctx_new"));
//
// Once loaded, a library stays mapped until the process ends (unloading one
// that keeps thread-local state is unsafe); loading it again is cheap.
#pragma once

#include <string>
#include <utility>

#include "base/result.hpp"

namespace ostrel {

class SharedLibrary {
 public:
  // Error: "cannot load {name}: {loader's reason}".
  static Result<SharedLibrary> open(const std::string& name);
  SharedLibrary(SharedLibrary&& other) noexcept
      : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, nullptr)) {}
  SharedLibrary& operator=(SharedLibrary&& other) noexcept {
    std::swap(name_, other.name_);
    std::swap(handle_, other.handle_);
    return *this;
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The function of that name, or null when the library has none.
  template <class Pointer>
  Pointer function(const char* symbol) const {
    return reinterpret_cast<Pointer>(lookup(symbol));
  }
  // "{name} has no {symbol}".
  std::string missing(const char* symbol) const { return name_ + " has no " + symbol; }

 private:
  SharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  void* lookup(const char* symbol) const;
  std::string name_;
  void* handle_ = nullptr;
};

}  // namespace ostrel
