#pragma once
// A fake `tailscale` for the pairing tests: it logs each call and answers from files beside it.
#include <filesystem>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "support/Lines.hpp"

namespace tarnwick::test {

inline void writeProgram(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  files::atomicWrite(file, text, 0755);
}

// A fake tailscale that logs each call and answers from files beside it: for the call "serve status
// --json" the files serve-status.out, .err, .exit and .hang; "status --json": status.*; "serve --bg
// …": serve-bg.*.
struct FakeTailscale {
  explicit FakeTailscale(const std::filesystem::path& folder) : dir(folder) {
    writeProgram(dir / "tailscale", R"SH(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/log"
case "$*" in
  "serve status --json") k=serve-status ;;
  "status --json") k=status ;;
  "serve --bg --https=8443 "*) k=serve-bg ;;
  *) k=other ;;
esac
[ -f "$d/$k.hang" ] && sleep 30
[ -f "$d/$k.out" ] && cat "$d/$k.out"
[ -f "$d/$k.err" ] && cat "$d/$k.err" >&2
[ -f "$d/$k.exit" ] && exit "$(cat "$d/$k.exit")"
exit 0
)SH");
    set("serve-status.out", "{}");
    set("status.out", R"({"BackendState":"Running","Self":{"DNSName":"desk.tail1234.ts.net."}})");
  }
  void set(const std::string& name, const std::string& text) const { files::atomicWrite(dir / name, text, 0644); }
  std::vector<std::string> calls() const { return test::splitLines(files::read(dir / "log").value_or("")); }
  std::string program() const { return (dir / "tailscale").string(); }
  std::filesystem::path dir;
};

}  // namespace tarnwick::test
