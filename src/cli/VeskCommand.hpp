#pragma once
// `tarnwick vesk`: team runs from the command line. Starting, listing and showing runs and their
// members' token use, the actions of a run's members (plan, say, ask, done, finish, approve, revise,
// message, answer, stop, merge) and removing a run, each one request to the service with the
// developer's JSON sent as typed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::veskCommand {

inline constexpr std::string_view kUsage =
    "Usage: tarnwick vesk new '{\"goal\":…,\"project\":…,\"head\":\"claude\",\"arms\":[\"codex\"]}' | list | "
    "show <run>";
inline constexpr std::string_view kNotAnObject = "The last argument must be a JSON object.";
inline constexpr std::string_view kCouldNotRecord =
    "Tarnwick couldn't record that. Check the run id, the task id and the JSON.";

// `arguments` starts with the word "vesk". The exit status, or nothing when the arguments are no
// team-run command (`vesk` alone, another word, a member verb without a run id or with one that is
// no UUID): those go on to the argument parser. Never throws.
std::optional<int> run(const std::vector<std::string>& arguments, const std::filesystem::path& home);

}  // namespace tarnwick::veskCommand
