// The composer: the framed draft with its chips, placeholder and blinking cursor, the hint row, and
// the completion list above the frame.
#include <algorithm>
#include <cmath>

#include "base/Text.hpp"
#include "tui/App.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {

namespace {

int composerChars(std::string_view s) { return static_cast<int>(text::columns(s)); }

// The most lines of the draft the composer shows.
constexpr int kDraftRows = 8;

}  // namespace

const veskText::DraftLayout& App::draftLayout(int width) {
  const int characters = static_cast<int>(draftLength());
  const int at = std::clamp(cursor, 0, characters);
  if (!draftView_ || draftView_->edit != draftEdit_ || draftView_->cursor != at || draftView_->width != width)
    draftView_ = DraftView{draftEdit_, at, width, veskText::layoutDraft(draft, draftStarts_, at, width, kDraftRows)};
  return draftView_->layout;
}

int App::composerHeight(int boxW) {
  const auto& layout = draftLayout(std::max(boxW - 6, 10));
  return std::min(static_cast<int>(layout.lines.size()), kDraftRows) + (attachments.empty() ? 0 : 1) + 3;
}

void App::drawComposer(int x, int w, int boxW, int cy, const std::string& name, bool working, const std::string& right,
                       double t) {
  const int iw = std::max(boxW - 6, 10);
  const auto& layout = draftLayout(iw);
  const int total = static_cast<int>(layout.lines.size());
  const int shown = std::min(total, kDraftRows);
  // The last lines show, unless the cursor is above them: then the view starts at the cursor's row.
  const int hidden = std::clamp(layout.row, 0, total - shown);
  const int chipRow = attachments.empty() ? 0 : 1;
  const int bodyRows = shown + chipRow;
  const bool focused = focus == Focus::composer;
  const RGB frame = focused ? colour::frameFocused : colour::divider;

  put(x + 2, cy, "╭" + veskText::repeated("─", boxW - 2) + "╮", frame);
  for (int r = 0; r < bodyRows; ++r) {
    put(x + 2, cy + 1 + r, "│", frame);
    put(x + 1 + boxW, cy + 1 + r, "│", frame);
  }
  if (!attachments.empty()) {
    int c = x + 4;
    for (const auto& [label, path] : attachments) {
      std::string chip = " ▣ " + veskText::clip(label, 24) + " ";
      const int n = composerChars(chip);
      if (c + n >= x + boxW - 2) break;
      put(c, cy + 1, chip, colour::bright, colour::panel);
      put(c + 1, cy + 1, "▣", colour::lime, colour::panel);
      c += n + 1;
    }
    put(c, cy + 1, "⌫ removes", colour::faint);
  }
  const int firstDraftRow = cy + 1 + chipRow;
  for (int k = 0; k < shown; ++k) {
    if (k == 0 && hidden == 0)
      put(x + 4, firstDraftRow, ">", focused ? colour::lime : colour::faint, std::nullopt, true);
    put(x + 6, firstDraftRow + k, layout.lines[static_cast<size_t>(hidden + k)], colour::bright);
  }
  put(x + 2, cy + 1 + bodyRows, "╰" + veskText::repeated("─", boxW - 2) + "╯", frame);
  if (draft.empty()) {
    std::string placeholder =
        focused ? "Message " + name + (working ? "… it reads it after this step" : "… drop files or images here")
                : "Tab to write to " + name;
    put(x + 6, firstDraftRow, veskText::clip(placeholder, iw), colour::faint);
  }
  if (focused && static_cast<long long>(std::floor(t * 1.6)) % 2 == 0) {
    const int row = layout.row - hidden;
    if (row >= 0 && row < shown) {
      auto cs = text::graphemes(layout.lines[static_cast<size_t>(layout.row)]);
      std::string under = layout.column < static_cast<int>(cs.size())
                              ? std::string(cs[static_cast<size_t>(layout.column)])
                              : std::string(" ");
      put(x + 6 + layout.column, firstDraftRow + row, under, colour::screen, colour::lime, false);
    }
  }
  if (w - 30 > 0)
    put(x + 4, height - 2,
        draft.empty() ? "/ commands · ? keys · \\⏎ new line" : "⏎ send · \\⏎ or ⌥⏎ new line · ↑ earlier", colour::faint,
        std::nullopt, false, w - 30);
  put(x + 2 + boxW - composerChars(right) - 1, height - 2, right, colour::faint);

  // The files a mention at the cursor names; the first is the one Tab puts in.
  const auto files = mentionHits();
  if (!files.empty()) {
    const int n = std::min(static_cast<int>(files.size()), 8);
    const int lw = std::min(boxW - 4, 64);
    for (int i = 0; i < n; ++i) {
      const int y = cy - n + i;
      fill(x + 4, y, lw, 1, colour::panel);
      put(x + 5, y, "@" + veskText::clip(veskText::clean(files[static_cast<size_t>(i)]), 58),
          i == 0 ? colour::lime : colour::bright, colour::panel, i == 0);
    }
    put(x + lw - 12, std::max(cy - n - 1, 0), "Tab inserts", colour::faint);
  }
  auto hits = veskText::slashHits(draft);
  if (!hits.empty()) {
    const int n = std::min(static_cast<int>(hits.size()), 8);
    const int lw = std::min(boxW - 4, 52);
    for (int i = 0; i < n; ++i) {
      const int y = cy - n + i;
      fill(x + 4, y, lw, 1, colour::panel);
      put(x + 5, y, hits[static_cast<size_t>(i)].first, i == 0 ? colour::lime : colour::bright, colour::panel, i == 0);
      put(x + 16, y, veskText::clip(hits[static_cast<size_t>(i)].second, 36), colour::secondary, colour::panel);
    }
  }
}

}  // namespace tarnwick::tui
