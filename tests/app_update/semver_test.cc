/*
 * Checks which version texts parse and how parsed versions rank. Parsing is tested first because
 * the ordering tests rest on it: they go through order(), which parses both sides before
 * comparing. Build metadata takes part in the order here and breaks ties between otherwise equal
 * versions.
 */
#include "app_update/semver.h"

#include <gtest/gtest.h>

namespace lumidra::app_update {
namespace {

TEST(SemVer, StrictGrammar) {
  for (const char* good : {"1.7.1", "0.0.0", "1.7.1-rc.1", "1.7.1+5", "1.0.0-alpha-1.x+build.01", "10.20.30"})
    EXPECT_TRUE(parse_semver(good)) << good;
  for (const char* bad : {"v1.7.1", "1.7", "1.7.1.0", "01.7.1", "1.07.1", " 1.7.1", "1.7.1 ", "1.7.1-", "1.7.1+",
                          "1.7.1-01", "1.7.1-a..b", "1.7.1-a_b", "", "1..1", "1.7.x"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

// Both texts must be valid, since the parse results are dereferenced directly. Folding the result
// to -1, 0 or 1 gives EXPECT_EQ a plain number to print.
int order(const char* a, const char* b) {
  auto c = compare_semver(*parse_semver(a), *parse_semver(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(SemVer, OrderAgainstTheRunningVersion) {
  struct Case {
    const char* latest;
    bool newer;
  } cases[] = {{"1.7.1", false},        {"1.7.1-rc.1", false}, {"1.7.0", false},
               {"1.7.2-beta.1", true},  {"1.8.0", true},       {"1.7.1+5", true},
               {"1.10.0", true},        {"0.99.99", false}};
  // Parts compare by value: 1.10.0 is newer than 1.7.1, although as text it would sort before it.
  for (const Case& c : cases) EXPECT_EQ(order(c.latest, "1.7.1") > 0, c.newer) << c.latest;
}

TEST(SemVer, PreReleaseAndBuildTieBreaks) {
  // The chain of Semantic Versioning 2.0.0, in ascending order.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"};
  // Comparing neighbours is enough for the chain; beta.2 before beta.11 shows numeric identifiers
  // ranked by value.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) EXPECT_EQ(order(chain[i], chain[i + 1]), -1) << chain[i];
  EXPECT_EQ(order("1.0.0+1", "1.0.0"), 1);
  EXPECT_EQ(order("1.0.0+01", "1.0.0+1"), 1);   // equal value: the longer text ranks higher
  EXPECT_EQ(order("1.0.0+2", "1.0.0+10"), -1);  // by value
  EXPECT_EQ(order("1.0.0+a", "1.0.0+1"), 1);    // alphanumeric above numeric
  EXPECT_EQ(order("1.0.0+a.b", "1.0.0+a"), 1);
  EXPECT_EQ(order("1.0.0+abc", "1.0.0+abc"), 0);
}

}  // namespace
}  // namespace lumidra::app_update
