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
