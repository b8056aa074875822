// The screen readers: questions with choices, the reply so far, permission prompts, answering keys
// and squashed text. Screens are vectors of lines, or text files under tests/terminal/screens/ (one of
// them captured from the real Claude Code by screens/capture-claude-trust.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ScreenPrompts.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "support/Lines.hpp"
#include "support/TempHome.hpp"
#include "support/TextPieces.hpp"
#include "terminal/ScreenReading.hpp"
#include "terminal/VirtualScreen.hpp"

using namespace tarnwick;

namespace {

using Lines = std::vector<std::string>;
using Option = ScreenPrompt::Option;
using test::promptOf;
using test::repeat;

Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string joinLines(const Lines& lines) {
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) out += (k ? "\n" : "") + lines[k];
  return out;
}

// A screen fixture as its lines (a final line feed ends the last line).
Lines screenFile(const std::string& name) {
  std::string path = std::string(TARNWICK_TEST_DATA) + "/terminal/screens/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing screen fixture " << path;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return test::splitLines(buffer.str());
}

// The agent's input box at the bottom of the screen.
Lines inputBox(size_t cols = 80) {
  std::string edge = repeat("─", cols);
  return {edge, "> ", edge, "  ? for shortcuts"};
}

std::string describe(const std::optional<ScreenPrompt>& p) {
  if (!p) return "(absent)";
  std::string out = "question=" + p->question + " context=" + (p->context ? *p->context : "(absent)") +
                    " selected=" + std::to_string(p->selected) + " options=";
  for (const auto& o : p->options) out += "[" + std::to_string(o.n) + " " + o.label + "]";
  return out;
}

class ScreenReadingTest : public ::testing::Test {
 protected:
  test::TempHome home;
};

// ---- cleaning and one choice line ----

TEST_F(ScreenReadingTest, CleaningTrimsFrameCharactersThenSpacesAndTabs) {
  struct Case {
    std::string line, cleaned;
  };
  const Case cases[] = {
      {"│ ❯ 1. Yes                │", "❯ 1. Yes"},
      {"╭──────────╮", ""},
      {"  ║  inner text ║  ", "inner text"},
      {"┃\tTabbed\t┃", "Tabbed"},
      // Frames first, then white space: a frame character behind a tab stays.
      {"│ \t│ still framed", "│ still framed"},
      {"a │ b", "a │ b"},
      {"┌┐└┘╌┄┈╍┅┉━═ x ═━", "x"},
      {"  plain  ", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenReading::clean(c.line), c.cleaned) << c.line;
}

TEST_F(ScreenReadingTest, OneChoiceLine) {
  using Choice = ScreenReading::Choice;
  struct Case {
    std::string line;
    std::optional<Choice> choice;
  };
  const Case cases[] = {
      {"1. Yes", Choice{false, 1, "Yes"}},
      {"❯ 1. Yes", Choice{true, 1, "Yes"}},
      {"❯1. Yes", Choice{true, 1, "Yes"}},
      {"›  2) No", Choice{true, 2, "No"}},
      {"> 3. Maybe later", Choice{true, 3, "Maybe later"}},
      {"▶ 4. Four", Choice{true, 4, "Four"}},
      {"→ 9. Nine", Choice{true, 9, "Nine"}},
      {"5.\tTabbed label  ", Choice{false, 5, "Tabbed label"}},
      {"6.\u3000全角の選択肢", Choice{false, 6, "全角の選択肢"}},
      {"7. Да, продолжить", Choice{false, 7, "Да, продолжить"}},
      {"0. Zero", std::nullopt},
      {"10. Ten", std::nullopt},
      {"1.Yes", std::nullopt},
      {"1: Yes", std::nullopt},
      {"1.  ", std::nullopt},
      {"1.", std::nullopt},
      {"* 1. Yes", std::nullopt},
      {"❯ ❯ 1. Yes", std::nullopt},
      {"❯ Yes", std::nullopt},
      {"1. two\nlines", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenReading::option(c.line), c.choice) << c.line;
}

// ---- the numbered reading ----

const Lines kProceed = {"Do you want to proceed?", "❯ 1. Yes", "2. Yes, and don't ask again", "3. No", "Esc to cancel"};
const std::vector<Option> kProceedOptions = {{1, "Yes"}, {2, "Yes, and don't ask again"}, {3, "No"}};

TEST_F(ScreenReadingTest, NumberedQuestions) {
  struct Case {
    const char* name;
    Lines screen;
    std::optional<ScreenPrompt> prompt;
  };
  const Case cases[] = {
      {"question, three choices and a footer", kProceed,
       promptOf("Do you want to proceed?", std::nullopt, kProceedOptions, 1)},
      {"inside a box, with the command above as context",
       {"╭──────────────────────────────────────╮", "│ Bash command                         │",
        "│                                      │", "│   rm -rf build                       │",
        "│   Remove the build folder            │", "│                                      │",
        "│ Do you want to proceed?              │", "│   1. Yes                             │",
        "│ ❯ 2. Yes, and don't ask again        │", "│   3. No, and tell Claude what to do  │",
        "╰──────────────────────────────────────╯", "   Esc to cancel"},
       promptOf("Do you want to proceed?", "rm -rf build · Remove the build folder",
                {{1, "Yes"}, {2, "Yes, and don't ask again"}, {3, "No, and tell Claude what to do"}}, 2)},
      {"three footer lines are still hints", concat(kProceed, {"hint one", "", "hint two"}),
       promptOf("Do you want to proceed?", std::nullopt, kProceedOptions, 1)},
      {"a footer line of 139 characters is still a hint", concat(kProceed, {repeat("f", 139)}),
       promptOf("Do you want to proceed?", std::nullopt, kProceedOptions, 1)},
      {"a label wrapped over two further lines",
       {"Allow this edit?", "❯ 1. Yes", "2. Yes, and don't ask again for edits", "in this folder and", "its subfolders",
        "3. No"},
       promptOf("Allow this edit?", std::nullopt,
                {{1, "Yes"}, {2, "Yes, and don't ask again for edits in this folder and its subfolders"}, {3, "No"}},
                1)},
      {"the first marked choice is the selected one",
       {"Pick a model", "1. Small", "❯ 2. Medium", "› 3. Large"},
       promptOf("Pick a model", std::nullopt, {{1, "Small"}, {2, "Medium"}, {3, "Large"}}, 2)},
      {"the last list on the screen counts",
       {"Old question?", "❯ 1. Old yes", "2. Old no", "", "New question?", "1. New yes", "❯ 2. New no"},
       promptOf("New question?", "Old question? · ❯ 1. Old yes · 2. Old no", {{1, "New yes"}, {2, "New no"}}, 2)},
      {"Cyrillic and CJK labels",
       {"Продолжить?", "❯ 1. Да, продолжить", "2. 不，退出"},
       promptOf("Продолжить?", std::nullopt, {{1, "Да, продолжить"}, {2, "不，退出"}}, 1)},
      {"no choice marked",
       {"Do you want to proceed?", "1. Yes", "2. Yes, and don't ask again", "3. No", "Esc"},
       std::nullopt},
      {"numbered 2, 3, 4", {"Do you want to proceed?", "❯ 2. Yes", "3. Yes, always", "4. No"}, std::nullopt},
      {"four non-empty lines below the choices", concat(kProceed, {"two", "three", "four"}), std::nullopt},
      {"a line of 140 characters below the choices", concat(kProceed, {repeat("f", 140)}), std::nullopt},
      {"a line of 140 CJK characters below the choices", concat(kProceed, {repeat("字", 140)}), std::nullopt},
      {"a single choice", {"Continue?", "❯ 1. Yes", "Esc to cancel"}, std::nullopt},
      {"an empty line between two choices", {"Continue?", "❯ 1. Yes", "", "2. No"}, std::nullopt},
      {"a label wrapped over more than three lines breaks the list",
       {"Continue?", "❯ 1. Yes", "2. Maybe", "a", "b", "c", "d", "3. No"},
       std::nullopt},
      {"choices on the first lines of the screen", {"❯ 1. Yes", "2. No"}, std::nullopt},
      {"only empty lines above the first choice", {"", "  ", "│ ❯ 1. Yes │", "│ 2. No │"}, std::nullopt},
      {"no choices at all", {"Just some text", "on a screen"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ScreenReading::numberedPrompt(c.screen);
    EXPECT_EQ(got, c.prompt) << c.name << ": " << describe(got);
  }
}

TEST_F(ScreenReadingTest, ContextAboveTheQuestion) {
  const Lines choices = {"Question?", "❯ 1. Yes", "2. No"};
  const std::string rule20 = repeat("─", 20);
  struct Case {
    const char* name;
    Lines above;
    std::optional<std::string> context;
  };
  const Case cases[] = {
      {"no rule: the four lines above the question",
       {"alpha", "beta", "gamma", "delta", "epsilon"},
       "beta · gamma · delta · epsilon"},
      {"no rule, empty lines among them", {"alpha", "beta", "", "delta", ""}, "beta · delta"},
      {"a rule of 20 limits the context", {"alpha", rule20, "gamma", "delta"}, "gamma · delta"},
      {"the nearest of two rules", {rule20, "alpha", "  " + rule20 + "  ", "gamma"}, "gamma"},
      {"rules of ━ and ═ too", {"alpha", repeat("━", 10) + repeat("═", 10), "gamma"}, "gamma"},
      {"after a rule, the last four of its lines",
       {rule20, "one", "two", "three", "four", "five", "six"},
       "three · four · five · six"},
      {"a rule right above the question leaves no context", {"alpha", rule20}, std::nullopt},
      {"a box edge is no rule", {"alpha", "╭" + rule20 + "╮", "gamma", "delta"}, "alpha · gamma · delta"},
      {"19 ─ is no rule", {"alpha", "beta", repeat("─", 19), "delta"}, "alpha · beta · delta"},
      {"rule characters mixed with text are no rule", {"alpha", rule20 + " x", "gamma"}, "alpha · x · gamma"},
      {"the context is cut to 600 characters",
       {rule20, repeat("a", 200), repeat("b", 200), repeat("c", 200), repeat("d", 200)},
       repeat("a", 200) + " · " + repeat("b", 200) + " · " + repeat("c", 200 - 6)},
      {"600 characters of Cyrillic",
       {rule20, repeat("ж", 300), repeat("щ", 300)},
       repeat("ж", 300) + " · " + repeat("щ", 297)},
  };
  for (const auto& c : cases) {
    auto got = ScreenReading::numberedPrompt(concat(c.above, choices));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->context, c.context) << c.name;
    EXPECT_EQ(got->question, "Question?") << c.name;
  }
}

TEST_F(ScreenReadingTest, LabelsAreCutTo200Characters) {
  auto got = ScreenReading::numberedPrompt({"Which?", "❯ 1. " + repeat("é", 250), "2. " + repeat("漢", 201)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->options[0].label, repeat("é", 200));
  EXPECT_EQ(got->options[1].label, repeat("漢", 200));
  // A character is a grapheme: "e" with a combining accent counts once.
  got = ScreenReading::numberedPrompt({"Which?", "❯ 1. " + repeat("e\u0301", 210), "2. No"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->options[0].label, repeat("e\u0301", 200));
}

// ---- the unnumbered reading ----

TEST_F(ScreenReadingTest, UnnumberedDialogs) {
  struct Case {
    const char* name;
    Lines screen;
    std::optional<ScreenPrompt> prompt;
  };
  const Case cases[] = {
      {"a trust dialog",
       {"Do you trust this project?", "/Users/dev/project", "", "❯ Yes, proceed", "No, exit",
        "Enter to confirm · Esc to exit"},
       promptOf("Do you trust this folder?", "/Users/dev/project", {{1, "Yes, proceed"}, {2, "No, exit"}}, 1)},
      {"a trust dialog in a frame, with a home-relative folder and text between",
       {"╭────────────────────────────────╮", "│ Do you trust the files here?   │",
        "│ ~/code/app                     │", "│ Claude may read these files.   │",
        "│                                │", "│   Yes, continue                │",
        "│ › No, exit                     │", "╰────────────────────────────────╯", "  ENTER TO CONFIRM · Esc", ""},
       promptOf("Do you trust this folder?", "~/code/app", {{1, "Yes, continue"}, {2, "No, exit"}}, 2)},
      {"a trust dialog without a folder",
       {"Trust this workspace?", "", "❯ Yes", "No", "Enter to confirm"},
       promptOf("Do you trust this folder?", std::nullopt, {{1, "Yes"}, {2, "No"}}, 1)},
      {"the lowest folder above the block",
       {"/first/folder", "Do you trust /first/folder?", "~/second", "", "❯ Yes", "No", "Enter to confirm"},
       promptOf("Do you trust this folder?", "~/second", {{1, "Yes"}, {2, "No"}}, 1)},
      {"another question",
       {"Pick a theme", "", "Dark", "❯ Light", "Solarized", "Enter to confirm"},
       promptOf("Pick a theme", std::nullopt, {{1, "Dark"}, {2, "Light"}, {3, "Solarized"}}, 2)},
      {"a line ending with a colon is not a choice",
       {"Pick a theme:", "❯ Dark", "Light", "Enter to confirm"},
       promptOf("Pick a theme:", std::nullopt, {{1, "Dark"}, {2, "Light"}}, 1)},
      {"nor a sentence ending with a full stop",
       {"Choose how to go on.", "Continue", "❯ Stop", "Enter to confirm"},
       promptOf("Choose how to go on.", std::nullopt, {{1, "Continue"}, {2, "Stop"}}, 2)},
      {"nor a line of 80 characters",
       {repeat("w", 80), "❯ One", "Two", "Enter to confirm"},
       promptOf(repeat("w", 80), std::nullopt, {{1, "One"}, {2, "Two"}}, 1)},
      {"a line of 79 characters is one",
       {"Heading.", repeat("w", 79), "❯ One", "Enter to confirm"},
       promptOf("Heading.", std::nullopt, {{1, repeat("w", 79)}, {2, "One"}}, 2)},
      {"no line above: a generic question",
       {"❯ Yes", "No", "Enter to confirm"},
       promptOf("Choose an option", std::nullopt, {{1, "Yes"}, {2, "No"}}, 1)},
      {"six choices",
       {"Pick", "", "❯ a", "b", "c", "d", "e", "f", "enter to confirm"},
       promptOf("Pick", std::nullopt, {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "f"}}, 1)},
      {"seven choices", {"Pick", "", "❯ a", "b", "c", "d", "e", "f", "g", "enter to confirm"}, std::nullopt},
      {"seven choices, selected at the bottom",
       {"Pick", "", "a", "b", "c", "d", "e", "f", "❯ g", "enter to confirm"},
       std::nullopt},
      {"a block of one line", {"Question", "", "❯ Only", "", "Enter to confirm"}, std::nullopt},
      {"a non-empty line below the footer", {"Q", "❯ Yes", "No", "Enter to confirm", "more"}, std::nullopt},
      {"the footer as the first line", {"Enter to confirm", "❯ Yes", "No"}, std::nullopt},
      {"no selection marker", {"Q", "", "Yes", "No", "Enter to confirm"}, std::nullopt},
      {"no footer", {"Q", "", "❯ Yes", "No"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Lines cleaned;
    for (const auto& line : c.screen) cleaned.push_back(ScreenReading::clean(line));
    auto got = ScreenReading::unnumbered(cleaned, c.screen);
    EXPECT_EQ(got, c.prompt) << c.name << ": " << describe(got);
    // A screen without numbered choices reads the same through prompt().
    EXPECT_EQ(ScreenReading::prompt(c.screen), c.prompt) << c.name;
  }
}

TEST_F(ScreenReadingTest, TheNumberedReadingComesFirst) {
  // Read without numbers, the labels would keep their numbers and the question would be the fixed one.
  Lines screen = {"/Users/dev/project",
                  "Do you trust the files in this folder?",
                  "❯ 1. Yes, proceed",
                  "2. No, exit",
                  "",
                  "Enter to confirm · Esc to exit"};
  auto got = ScreenReading::prompt(screen);
  EXPECT_EQ(got, promptOf("Do you trust the files in this folder?", "/Users/dev/project",
                          {{1, "Yes, proceed"}, {2, "No, exit"}}, 1))
      << describe(got);
  EXPECT_EQ(ScreenReading::prompt({"Nothing to choose here", "at all"}), std::nullopt);
}

// The real Claude Code's first screen in a folder it has not been told to trust (captured by
// screens/capture-claude-trust.sh).
TEST_F(ScreenReadingTest, GenuineClaudeCodeTrustDialog) {
  Lines screen = screenFile("claude-trust.txt");
  ASSERT_FALSE(screen.empty());
  auto got = ScreenReading::prompt(screen);
  ASSERT_TRUE(got) << joinLines(screen);
  EXPECT_EQ(got->question, "Do you trust this folder?");
  ASSERT_TRUE(got->context);
  EXPECT_EQ(got->context->substr(0, 1), "/") << *got->context;
  EXPECT_EQ(got->options.size(), 2u) << describe(got);
  EXPECT_EQ(got->selected, 1);
  for (size_t k = 0; k < got->options.size(); ++k) EXPECT_EQ(got->options[k].n, static_cast<int64_t>(k + 1));
  EXPECT_EQ(ScreenReading::numberedPrompt(screen), std::nullopt);
  EXPECT_TRUE(ScreenReading::showsPermissionPrompt(joinLines(screen)));

  // The bytes the program wrote, through the screen model, read the same as the terminal showed them.
  auto raw = files::read(std::filesystem::path(TARNWICK_TEST_DATA) / "terminal/screens/claude-trust.raw");
  ASSERT_TRUE(raw);
  VirtualScreen model(40, 120);
  model.feed(*raw);
  auto modelled = model.lines();
  EXPECT_EQ(ScreenReading::prompt(modelled), got) << joinLines(modelled);
  EXPECT_TRUE(ScreenReading::showsPermissionPrompt(joinLines(modelled)));
}

// ---- the reply so far ----

const std::string kParagraph =
    "The build failed because the linker could not find the symbol for the screen reader; the object file "
    "was never added to the library, so every test that calls it stopped at link time. I added the file to "
    "the list of sources, rebuilt the whole tree from scratch with four jobs, and ran the suite again to be "
    "sure that nothing else depended on the missing symbol or on the order in which the libraries are linked.";
const std::string kCyrillic =
    "Проверка прошла успешно: все строки экрана прочитаны, ответ собран в один абзац без лишних переводов "
    "строк, а слова, которые терминал перенёс на следующую строку, снова стоят через пробел.";
const std::string kFixtureReply = kParagraph +
                                  "\n\nSummary of the changes:\nThe reader now handles wrapped text.\n\n"
                                  "- add the file to the library's sources\n- rebuild and run the tests again\n"
                                  "1. first numbered step\n2) second numbered step\n\n" +
                                  kCyrillic + "\n\n```\nmake -j 4\n```";

TEST_F(ScreenReadingTest, WrappedRepliesComeBackAsParagraphs) {
  for (int cols : {80, 200}) {
    Lines screen = screenFile("reply-" + std::to_string(cols) + ".txt");
    EXPECT_EQ(ScreenReading::liveReply(screen, cols), kFixtureReply) << cols << " columns";
  }
  // Read as narrower than it is, every full line looks wrapped; read as wider, none does.
  Lines screen = screenFile("reply-80.txt");
  auto wide = ScreenReading::liveReply(screen, 200);
  ASSERT_TRUE(wide);
  EXPECT_NE(wide->find("screen\nreader;"), std::string::npos);
}

TEST_F(ScreenReadingTest, StatusLinesAboveTheInputBox) {
  Lines reply = screenFile("reply-80.txt");
  Lines above(reply.begin(), reply.end() - 4);
  Lines box(reply.end() - 4, reply.end());
  struct Case {
    const char* name;
    Lines between;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"a spinner is dropped", {"", "✶ Thinking… (esc to interrupt)", ""}, kFixtureReply},
      {"a spinner with the effort line",
       {"✢ Compiling… (12s · ↓ 300 tokens)", "", "  ● high · /effort"},
       kFixtureReply},
      {"a finished turn means no reply in progress", {"", "✻ Worked for 12s"}, std::nullopt},
      {"a finished turn of another word", {"✻ Cooked for 3m 10s", ""}, std::nullopt},
      {"a status line without an ellipsis stays", {"✳ Waiting"}, kFixtureReply + "\n\n✳ Waiting"},
      {"a line that starts with a letter is no status line", {"Worked for 12s"}, kFixtureReply + "\n\nWorked for 12s"},
  };
  for (const auto& c : cases) {
    Lines screen = concat(concat(above, c.between), box);
    EXPECT_EQ(ScreenReading::liveReply(screen, 80), c.reply) << c.name;
  }
}

TEST_F(ScreenReadingTest, RepliesThatAreNotRead) {
  const Lines box = inputBox();
  struct Case {
    const char* name;
    Lines screen;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"a short reply", concat({"⏺ Here is the short answer."}, box), "Here is the short answer."},
      {"the other reply marker", concat({"● Here is the short answer."}, box), "Here is the short answer."},
      {"the last reply block counts", concat({"⏺ An older reply text.", "", "⏺ The newer reply text."}, box),
       "The newer reply text."},
      {"twelve characters", concat({"⏺ Twelve chars"}, box), "Twelve chars"},
      {"twelve CJK characters", concat({"⏺ " + repeat("好", 12)}, box), repeat("好", 12)},
      {"eleven CJK characters", concat({"⏺ " + repeat("好", 11)}, box), std::nullopt},
      {"fewer than 12 characters", concat({"⏺ Done."}, box), std::nullopt},
      {"a tool call", concat({"⏺ Bash(ls)", "  ⎿  file.txt"}, box), std::nullopt},
      {"a tool call with a count", concat({"⏺ Read 3 files (ctrl+o to expand)"}, box), std::nullopt},
      {"a tool result further down", concat({"⏺ Let me look at the folder first.", "  ⎿  Interrupted"}, box),
       std::nullopt},
      {"the developer wrote since", concat({"⏺ Here is the long answer.", "", "> and now?"}, box), std::nullopt},
      {"the developer wrote since (❯)", concat({"⏺ Here is the long answer.", "", "❯ and now?"}, box), std::nullopt},
      {"no reply marker", concat({"Here is some text without a marker."}, box), std::nullopt},
      {"a marker without its space", concat({"⏺Here is some text after it."}, box), std::nullopt},
      {"one box edge only", {"⏺ Here is the long answer.", repeat("─", 80), "> "}, std::nullopt},
      {"a box of 12 lines", concat({"⏺ Here is the long answer."}, concat(box, Lines(8, "  footer"))),
       "Here is the long answer."},
      {"a box of 13 lines", concat({"⏺ Here is the long answer."}, concat(box, Lines(9, "  footer"))), std::nullopt},
      {"the box is below the second-to-last edge",
       concat({repeat("─", 80), "old box", repeat("─", 80), "⏺ Here is the long answer."}, box),
       "Here is the long answer."},
      {"paragraphs and trailing blank lines",
       concat({"⏺ First paragraph here.", "", "  Second paragraph.", "", "   "}, box),
       "First paragraph here.\n\nSecond paragraph."},
      {"a line that fits after the previous one keeps its line feed",
       concat({"⏺ Short line.", "  Another short line."}, box), "Short line.\nAnother short line."},
      {"indented text, quotes, headings and tables keep their lines",
       concat({"⏺ Look at this:", "    indented", "  > quoted", "  # Heading", "  | a | b |", "  * star",
               "  • bullet", "  ١٢. digits of another script"},
              box),
       "Look at this:\n  indented\n> quoted\n# Heading\n| a | b |\n* star\n• bullet\n١٢. digits of another "
       "script"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenReading::liveReply(c.screen, 80), c.reply) << c.name;
}

TEST_F(ScreenReadingTest, OnlyTheLast600LinesAreRead) {
  auto screenWith = [](size_t lines) {
    Lines screen = {"⏺ Start of a long reply that goes on."};
    for (size_t k = 0; k < lines; ++k) screen.push_back("  more text");
    return concat(screen, inputBox());
  };
  EXPECT_TRUE(ScreenReading::liveReply(screenWith(595), 80));
  EXPECT_FALSE(ScreenReading::liveReply(screenWith(596), 80));
}

TEST_F(ScreenReadingTest, UnwrappingCountsCharactersAgainstTheWidth) {
  // "⏺ " and a 76-character line: a following word of one letter fits within 78 columns, one of two
  // does not. Cyrillic letters are two bytes each; the count is in characters.
  const std::string line76 = repeat("д", 76);
  struct Case {
    std::string next;
    std::string joined;
  };
  const Case cases[] = {
      {"a rest", line76 + "\na rest"},
      {"ab rest", line76 + " ab rest"},
      {"ab", line76 + " ab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScreenReading::liveReply(concat({"⏺ " + line76, "  " + c.next}, inputBox()), 80), c.joined) << c.next;
}

// ---- permission prompts ----

TEST_F(ScreenReadingTest, PermissionPrompts) {
  struct Case {
    const char* name;
    std::string text;
    bool shows;
  };
  const std::string shortcuts = "\n" + repeat("─", 40) + "\n> \n" + repeat("─", 40) + "\n  ? for shortcuts\n";
  const Case cases[] = {
      {"a numbered question", joinLines(kProceed), true},
      {"plain text", "Here is a reply\nwith nothing to approve", false},
      {"nothing", "", false},
      {"the input box footer vetoes", "Allow this command?\n" + shortcuts, false},
      {"the footer in capitals", "Allow this command?\n  ? FOR SHORTCUTS", false},
      {"the other footer", "Do you want to proceed?\n❯ 1. Yes\n  shift+tab to cycle", false},
      {"the footer as the fifth non-blank line from the end", "? for shortcuts\na\n\nb\nc\nallow this", true},
      {"blank lines do not count among the last four", "? for shortcuts\n\n \t\nallow this\n\n", false},
      {"usage limit line", "Claude usage limit reached, permission to continue later", false},
      {"usage limit on another line", "Claude usage limit reached\npermission to continue later", true},
      {"continuing automatically", "Continuing automatically: do you want to proceed", false},
      {"continuing automatically elsewhere", "Continuing automatically\nDo you want to proceed", true},
      {"a phrase across a line break", "allow\nthis", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenReading::showsPermissionPrompt(c.text), c.shows) << c.name;

  const char* phrases[] = {"do you want to proceed",
                           "do you want to make this edit",
                           "do you want to create",
                           "do you want to allow",
                           "allow command",
                           "approve this",
                           "[y/n]",
                           "(y/n)",
                           "and don't ask again",
                           "would you like to run the following command",
                           "allow this",
                           "permission to",
                           "❯ 1.",
                           "› 1.",
                           "do you trust",
                           "trust the files",
                           "yes, proceed",
                           "enter to confirm",
                           "esc to cancel"};
  for (const char* phrase : phrases) {
    std::string upper = text::upper(phrase);
    EXPECT_TRUE(ScreenReading::showsPermissionPrompt("Some work\n  " + upper + " now\nmore")) << phrase;
  }
}

TEST_F(ScreenReadingTest, PermissionPhrasesCountInTheLast1500Characters) {
  // 10 characters of phrase, a line feed and then CJK characters (three bytes each).
  for (auto [after, shows] : {std::pair{1489, true}, std::pair{1490, false}}) {
    std::string text = "allow this\n" + repeat("字", static_cast<size_t>(after));
    EXPECT_EQ(ScreenReading::showsPermissionPrompt(text), shows) << after;
  }
}

// ---- answering keys ----

TEST_F(ScreenReadingTest, AnsweringKeys) {
  struct Case {
    std::string bytes;
    bool answers;
  };
  const Case cases[] = {
      {"3", true},   {"1", true},    {"9", true},   {"yes\r", true},   {"\r", true},
      {"1\r", true}, {"\x1b", true}, {"0", false},  {"12", false},     {"\x1b[A", false},
      {"", false},   {"a", false},   {"\n", false}, {"\x1b\r", false}, {std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (unsigned char b : c.bytes) shown += std::to_string(b) + " ";
    EXPECT_EQ(ScreenReading::answersQuestion(c.bytes), c.answers) << shown;
  }
}

// ---- squashing ----

TEST_F(ScreenReadingTest, Squashing) {
  struct Case {
    std::string text, squashed;
  };
  const std::string hundred = repeat("AbCdEfGhIj", 10);
  const Case cases[] = {
      {"Hello, World! It's 42.", "helloworldits42"},
      {hundred, repeat("abcdefghij", 4)},
      {"Привет, Мир!\nКак дела?", "приветмиркакдела"},
      {"你好，世界！ 日本語のテキスト。", "你好世界日本語のテキスト"},
      {"Cafe\u0301 ⏺ → ✓ 👍", "cafe\u0301"},
      {"٤٢ ½ Ⅻ", "٤٢½ⅻ"},
      {"ΟΔΟΣ ΟΔΟΣ", "οδοςοδος"},  // lower-cased as a whole text first: final sigmas stay final
      {"İstanbul", "i\u0307stanbul"},
      {"", ""},
      {" \t\n─│", ""},
      {repeat("字", 50), repeat("字", 40)},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenReading::squash(c.text), c.squashed) << c.text;
  EXPECT_EQ(ScreenReading::squashAll(hundred), repeat("abcdefghij", 10));
  EXPECT_EQ(ScreenReading::squashAll(repeat("字", 50)), repeat("字", 50));
}

TEST_F(ScreenReadingTest, ASnippetIsFoundOnTheScreenWhateverTheWrapping) {
  Lines screen = screenFile("reply-80.txt");
  std::string all = ScreenReading::squashAll(joinLines(screen));
  for (const std::string& snippet : {kParagraph, kCyrillic, std::string("Summary of the changes:")})
    EXPECT_NE(all.find(ScreenReading::squash(snippet)), std::string::npos) << snippet;
  EXPECT_EQ(all.find(ScreenReading::squash("A sentence that is nowhere on this screen")), std::string::npos);
}

}  // namespace
