/*
 * Checks ZIVClientCallStatus against one table: each case's position, integer value, name and raw
 * text. It also checks that only an exact text maps back and that isBefore orders statuses by
 * table position.
 */
#include <KorveliOS/ZIVClientCallStatus.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace KorveliOS {
namespace {

struct StatusCase {
  ZIVClientCallStatus status;
  // Underlying integer of the case, equal to its row index.
  std::int64_t value;
  std::string_view name;
  // Raw text, which for setup lacks the Status word the other rows carry.
  std::string_view text;
};

constexpr StatusCase kStatuses[] = {
    {ZIVClientCallStatus::setup, 0, "setup", "ZIVClientCallsetup"},
    {ZIVClientCallStatus::preparingBufferViews, 1, "preparingBufferViews",
     "ZIVClientCallStatusPreparingBufferViews"},
    {ZIVClientCallStatus::alerting, 2, "alerting", "ZIVClientCallStatusAlerting"},
    {ZIVClientCallStatus::ringing, 3, "ringing", "ZIVClientCallStatusRinging"},
    {ZIVClientCallStatus::mediaPending, 4, "mediaPending", "ZIVClientCallStatusMediaPending"},
    {ZIVClientCallStatus::inCall, 5, "inCall", "ZIVClientCallStatusInCall"},
    {ZIVClientCallStatus::timedOut, 6, "timedOut", "ZIVClientCallStatusTimedOut"},
    {ZIVClientCallStatus::busy, 7, "busy", "ZIVClientCallStatusBusy"},
    {ZIVClientCallStatus::notFound, 8, "notFound", "ZIVClientCallStatusNotFound"},
    {ZIVClientCallStatus::error, 9, "error", "ZIVClientCallStatusError"},
    {ZIVClientCallStatus::ended, 10, "ended", "ZIVClientCallStatusEnded"},
};

TEST(ZIVClientCallStatus, ValuesNamesAndTextsInTableOrder) {
  const auto& all = allCases<ZIVClientCallStatus>();
  // Asserted so the loop below never indexes past either array.
  ASSERT_EQ(all.size(), std::size(kStatuses));
  std::unordered_set<std::string_view> texts;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& expected = kStatuses[i];
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(all[i], expected.status);
    EXPECT_EQ(static_cast<std::int64_t>(expected.status), expected.value);
    EXPECT_EQ(describe(expected.status), expected.name);
    EXPECT_EQ(rawValue(expected.status), expected.text);
    EXPECT_EQ(fromRawValue<ZIVClientCallStatus>(expected.text), expected.status);
    // Equality by text is equality by case: every text belongs to one case.
    EXPECT_TRUE(texts.insert(expected.text).second);
  }
}

TEST(ZIVClientCallStatus, OnlyTheExactTextMapsBack) {
  // Forms that follow the other rows' pattern are not setup's text and map to nothing.
  EXPECT_FALSE(fromRawValue<ZIVClientCallStatus>("ZIVClientCallStatusSetup"));
  EXPECT_FALSE(fromRawValue<ZIVClientCallStatus>("ZIVClientCallSetup"));
  // A case name is not its raw text.
  EXPECT_FALSE(fromRawValue<ZIVClientCallStatus>("inCall"));
  EXPECT_FALSE(fromRawValue<ZIVClientCallStatus>(""));
  for (const auto& expected : kStatuses) {
    std::string upper(expected.text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Every text has lower-case letters, so its upper-case copy differs and must not map back.
    EXPECT_FALSE(fromRawValue<ZIVClientCallStatus>(upper)) << upper;
  }
}

TEST(ZIVClientCallStatus, StatusOrderFollowsTheTable) {
  using S = ZIVClientCallStatus;
  EXPECT_TRUE(isBefore(S::alerting, S::inCall));
  for (S later : {S::timedOut, S::busy, S::notFound, S::error, S::ended}) {
    EXPECT_TRUE(isBefore(S::inCall, later)) << describe(later);
    EXPECT_FALSE(isBefore(later, S::inCall)) << describe(later);
  }
  // isBefore is strict: a status is not before itself.
  EXPECT_FALSE(isBefore(S::inCall, S::inCall));
  const auto& all = allCases<S>();
  // Sorted under isBefore means no case in allCases comes before an earlier one, so the whole list
  // follows the table.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](S a, S b) { return isBefore(a, b); }));
}

}  // namespace
}  // namespace KorveliOS
