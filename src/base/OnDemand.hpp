#pragma once
// Libraries loaded on first use rather than at start: the keychain, display and HTTP libraries pull
// in dozens of others, and the short-lived hook processes (the status line above all) need none of
// them. A shim file beside each user defines the library's functions the program calls, each
// forwarding to the loaded library, so the code that calls them stays as it is.
#include <dlfcn.h>

namespace tarnwick::ondemand {

// The library by its file name, loaded once (the first caller's answer is kept); null when it cannot
// be loaded.
void* library(const char* soname);

// The function `name` of the library, or null.
template <class F>
F symbol(const char* soname, const char* name) {
  void* lib = library(soname);
  return lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
}

// A library held only while somebody uses it: the dynamic loader counts the holders, and the last
// one's end unloads the library, its code and data leaving memory. For a big library used now and
// then by a long-running process (the video encoder). Its functions are looked up through the holder
// and must not be called after it ends. A library that cannot be unloaded (one with unique symbols)
// stays mapped anyway.
class Held {
 public:
  explicit Held(const char* soname) : lib_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
  ~Held() {
    if (lib_) ::dlclose(lib_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  explicit operator bool() const { return lib_ != nullptr; }
  // The function `name`, or null.
  template <class F>
  F symbol(const char* name) const {
    return lib_ ? reinterpret_cast<F>(::dlsym(lib_, name)) : nullptr;
  }

 private:
  void* lib_;
};

}  // namespace tarnwick::ondemand

// Defines `ret name params` forwarding `args` to the library's own function; `fallback` when the
// library or the function is missing. The name is parenthesised so a function-like macro of the
// library's header of the same name is not expanded.
#define TARNWICK_ON_DEMAND(soname, ret, name, params, args, fallback)                    \
  extern "C" ret(name) params {                                                          \
    static const auto real = ::tarnwick::ondemand::symbol<ret(*) params>(soname, #name); \
    if (!real) return fallback;                                                          \
    return real args;                                                                    \
  }
