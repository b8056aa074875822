#pragma once
// The replies a chat's page shows before its transcript holds them (read from a live terminal's
// screen or streamed by a headless run), compared with the replies already saved. Nothing here keeps
// state.
#include <optional>
#include <string_view>
#include <vector>

#include "transcripts/ChatRecords.hpp"

namespace tarnwick::feedReplies {

// A reply read from a terminal screen as a preview, unless a reply among the lines since the
// developer's last prompt already starts with its first 48 letters and digits (fewer than 8: none).
std::optional<StreamedReply> unsaved(std::string_view text, const std::vector<FeedEntry>& among);
// The replies without repeats (the first stays) and without those a longer reply continues.
std::vector<StreamedReply> distinctReplies(const std::vector<StreamedReply>& replies);
// Whether `s` starts with `p` character by character: a byte prefix that does not end inside one of
// `s`'s characters (a letter and the accent after it are one).
bool hasPrefix(std::string_view s, std::string_view p);

}  // namespace tarnwick::feedReplies
