#pragma once
// The rules a new chat's request passes before anything starts: its model name, its folder, and the
// receipt that answers a repeat of the request with the chat it made.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::startRules {

// A model name the agents may be given: a letter or digit, then at most 79 letters, digits, ".",
// "_", "-", "[" or "]".
bool isModelName(std::string_view model);
// A folder as a start takes it: a leading "~" replaced by the home folder, made absolute and
// standardised.
std::string expandFolder(std::string_view folder, const std::filesystem::path& home);
// The chat of an earlier request with this fingerprint from a receipt, or nothing when it cannot
// be read; badRequest for a receipt with anything else in it.
std::optional<std::string> earlierChat(const std::filesystem::path& receipt, const std::string& fingerprint);
// The receipt of a request that made its chat: the fingerprint and the chat id (failures ignored).
void completeReceipt(const std::filesystem::path& receipt, const std::string& fingerprint, const std::string& id);

}  // namespace tarnwick::startRules
