// Whole transcripts of each agent against the lines the phone should show for them. Each fixture
// line is one record as the agent writes it; line k of "<agent>.expected.jsonl" is the JSON array of
// the feed entries record k stands for, its `n` the byte offset of the record's line in the fixture.
// The fixtures are read through the transcript reader, so the offsets are the ones the feed uses.
#include <gtest/gtest.h>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "support/Lines.hpp"
#include "transcripts/TranscriptLines.hpp"
#include "transcripts/TranscriptRecords.hpp"

using namespace tarnwick;

namespace {

struct Golden {
  const char* name;
  Agent agent;
};

void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

std::filesystem::path fixture(const std::string& file) {
  return std::filesystem::path(TARNWICK_TEST_DATA) / "transcripts" / "fixtures" / file;
}

using test::splitLines;

class Goldens : public testing::TestWithParam<Golden> {};

TEST_P(Goldens, EveryRecordGivesItsLines) {
  const Golden& g = GetParam();
  const std::string transcriptName = std::string(g.name) + ".jsonl";
  auto transcript = files::read(fixture(transcriptName));
  auto expectedText = files::read(fixture(std::string(g.name) + ".expected.jsonl"));
  ASSERT_TRUE(transcript && expectedText) << "missing fixture for " << g.name;

  auto records = transcriptRecords::lines(*transcript, 0);
  auto expected = splitLines(*expectedText);
  // Every fixture line is a record, and every record has its expected lines.
  ASSERT_EQ(records.size(), splitLines(*transcript).size()) << transcriptName << " holds a line that is no record";
  ASSERT_EQ(records.size(), expected.size()) << transcriptName << " and its expected lines differ in length";

  for (size_t k = 0; k < records.size(); ++k) {
    SCOPED_TRACE(transcriptName + " line " + std::to_string(k + 1));
    auto want = json::parse(expected[k]);
    // The expected lines are feed entries in their strict JSON form.
    EXPECT_NO_THROW(json::fromValue<std::vector<FeedEntry>>(want));
    auto got = json::toValue(transcriptLines::entries(g.agent, records[k].value, records[k].offset));
    EXPECT_EQ(got, want) << "got      " << json::encode(got) << "\nexpected " << json::encode(want);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Goldens,
                         testing::Values(Golden{"claude", Agent::claude}, Golden{"codex", Agent::codex},
                                         Golden{"gemini", Agent::gemini}),
                         [](const testing::TestParamInfo<Golden>& info) { return std::string(info.param.name); });

}  // namespace
