#pragma once
// The project a team run started for the whole home folder most likely belongs to: the folder whose
// name shares words with the goal, helped by the titles of the chats held there and by how recently
// they were used. Candidates are the folders of recent chats and the folders directly inside home.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

class VeskGuess {
 public:
  // The chats a guess reads: changed in the last 60 days, at most 1,000 of them.
  static constexpr double kWithin = 5'184'000;
  static constexpr size_t kChats = 1'000;

  // The lower-cased runs of letters and numbers of at least 4 characters, in order, repeats kept.
  static std::vector<std::string> words(std::string_view text);
  // Equal, or both of 5 characters or more and one typing error apart.
  static bool close(std::string_view a, std::string_view b);
  // The folder key ("~/name" or an absolute path, as the chat list or the home listing gives it) of
  // the best candidate for the goal; nothing when no folder name shares a word with it. `chats` are
  // the list's rows, newest first; the home folder is listed and paths tested here (blocking).
  static std::optional<std::string> project(std::string_view goal, const std::vector<SessionSummary>& chats,
                                            const std::filesystem::path& home, Date now);
};

}  // namespace tarnwick
