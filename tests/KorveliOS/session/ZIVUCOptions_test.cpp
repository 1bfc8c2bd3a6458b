/*
 * Checks the ZIVUCOptions bit set. Compile-time asserts fix the raw values of the named options,
 * and the first two tests cover the set operations, mutating calls, equality and hashing, all of
 * which work on the raw bits. The last test creates one session per option value through
 * SessionHarness. It then reads two UserDefaults keys prefixed with the bundle identifier and the
 * option lines logged under it. That test changes process-wide state (the main bundle identifier
 * and the standard defaults) and restores it when it ends.
 */
#include <KorveliOS/ZIVUCOptions.h>

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include <platform/Bundle.h>
#include <platform/LogCapture.h>
#include <platform/UserDefaults.h>

#include "SessionTestSupport.h"

namespace KorveliOS {
namespace {

constexpr ZIVUCOptions kNone = ZIVUCOptions::none();
constexpr ZIVUCOptions kEchoCancellation = ZIVUCOptions::useSoftwareEchoCancellation();
constexpr ZIVUCOptions kNoVoiceProcessing = ZIVUCOptions::noVoiceProcessing();
// Built from a list of two options, so its raw value is the OR of both: 1 | 2 = 3.
constexpr ZIVUCOptions kBoth{kEchoCancellation, kNoVoiceProcessing};

static_assert(kNone.rawValue() == 0 && kEchoCancellation.rawValue() == 1 && kNoVoiceProcessing.rawValue() == 2);
static_assert(kBoth.rawValue() == 3);
// Listing the same option twice does not change the bits: 1 | 1 = 1.
static_assert(ZIVUCOptions{kEchoCancellation, kEchoCancellation} == kEchoCancellation);
// A default-constructed value and one built from an empty list both have raw value 0.
static_assert(ZIVUCOptions{}.isEmpty() && ZIVUCOptions(std::initializer_list<ZIVUCOptions>{}).isEmpty());

TEST(ZIVUCOptions, SetAlgebraWorksOnTheRawValueBits) {
  EXPECT_EQ(kEchoCancellation.unionWith(kNoVoiceProcessing), kBoth);
  EXPECT_EQ(kBoth.intersection(kNoVoiceProcessing), kNoVoiceProcessing);
  EXPECT_EQ(kBoth.symmetricDifference(kEchoCancellation), kNoVoiceProcessing);
  EXPECT_EQ(kBoth.subtracting(kEchoCancellation), kNoVoiceProcessing);
  EXPECT_TRUE(kBoth.contains(kEchoCancellation));
  EXPECT_FALSE(kEchoCancellation.contains(kBoth));
  EXPECT_TRUE(kEchoCancellation.isSubset(kBoth));
  EXPECT_TRUE(kBoth.isSuperset(kNoVoiceProcessing));
  EXPECT_TRUE(kEchoCancellation.isDisjoint(kNoVoiceProcessing));
  EXPECT_FALSE(kBoth.isDisjoint(kNoVoiceProcessing));
  // The empty set is contained in every value, so contains(kNone) holds even for kBoth.
  EXPECT_TRUE(kBoth.contains(kNone));

  ZIVUCOptions value = kEchoCancellation;
  // insert returns (was it new, the member now in the set); inserting a present option gives false
  // with that option.
  EXPECT_EQ(value.insert(kEchoCancellation), std::make_pair(false, kEchoCancellation));
  EXPECT_EQ(value.insert(kNoVoiceProcessing), std::make_pair(true, kNoVoiceProcessing));
  EXPECT_EQ(value, kBoth);
  // remove returns the removed option; the second call finds bit 1 already cleared and gives
  // nullopt.
  EXPECT_EQ(value.remove(kEchoCancellation), kEchoCancellation);
  EXPECT_EQ(value.remove(kEchoCancellation), std::nullopt);
  // At this point only kNoVoiceProcessing is set: update returns the option it replaced, or
  // nullopt when the option was absent, and inserts it in both cases.
  EXPECT_EQ(value.update(kNoVoiceProcessing), kNoVoiceProcessing);
  EXPECT_EQ(value.update(kEchoCancellation), std::nullopt);
  EXPECT_EQ(value, kBoth);
  // 3 XOR 3 = 0, so the value ends empty.
  value.formSymmetricDifference(kBoth);
  EXPECT_TRUE(value.isEmpty());
}

TEST(ZIVUCOptions, EqualRawValuesAreEqualAndHashAlike) {
  const ZIVUCOptions a(3);
  // Same bits in the other order: the order of the list does not matter.
  const ZIVUCOptions b{kNoVoiceProcessing, kEchoCancellation};
  EXPECT_EQ(a, b);
  // The hash is the raw value itself.
  EXPECT_EQ(a.hash(), 3);
  EXPECT_EQ(std::hash<ZIVUCOptions>{}(a), std::hash<ZIVUCOptions>{}(b));
  // a and b collapse into one element and kNone is the second.
  std::unordered_set<ZIVUCOptions> set{a, b, kNone};
  EXPECT_EQ(set.size(), 2U);
}

// Every session creation writes both flags and logs the options given, the echo-cancellation line first.
TEST(ZIVUCOptions, EverySessionCreationWritesBothUserDefaultsFlags) {
  // The bundle identifier is the prefix of both defaults keys and of the log category read below.
  platform::Bundle::main().setBundleIdentifier("com.example.options");
  struct Case {
    ZIVUCOptions options;
    bool echoCancellation;
    bool noVoiceProcessing;
    std::vector<std::string> lines;
  };
  const std::string echoLine = "ZIVUCOptions: ZIVUCOptionUseSoftwareEchoCancellation was specified true";
  const std::string voiceLine = "ZIVUCOptions: ZIVUCOptionNoVoiceProcessing was specified true";
  // ZIVUCOptions(4) sets a bit that neither named option uses, so it must act like none. Running
  // kNone right after kBoth checks that false is actually written, not left over from the case
  // before.
  const Case cases[] = {
      {kBoth, true, true, {echoLine, voiceLine}},
      {kNone, false, false, {}},
      {kNoVoiceProcessing, false, true, {voiceLine}},
      {kEchoCancellation, true, false, {echoLine}},
      {ZIVUCOptions(4), false, false, {}},
  };
  auto& defaults = platform::UserDefaults::standard();
  for (const Case& item : cases) {
    SCOPED_TRACE(item.options.rawValue());
    // A fresh capture per case, so only this session's lines are compared.
    platform::LogCapture capture;
    testsupport::SessionHarness session(nullptr, item.options);
    EXPECT_EQ(defaults.object("com.example.options.use_software_ec"),
              std::optional<platform::UserDefaults::Value>(item.echoCancellation));
    EXPECT_EQ(defaults.object("com.example.options.no_voice_processing"),
              std::optional<platform::UserDefaults::Value>(item.noVoiceProcessing));
    std::vector<std::string> optionLines;
    // Only lines starting with "ZIVUCOptions" are kept, which drops the other session lines in the
    // same category.
    for (const auto& line : capture.messages("com.example.options - ZIVCU -")) {
      if (line.starts_with("ZIVUCOptions")) optionLines.push_back(line);
    }
    EXPECT_EQ(optionLines, item.lines);
  }
  // Removes the keys so later tests see neither flag.
  defaults.remove("com.example.options.use_software_ec");
  defaults.remove("com.example.options.no_voice_processing");
  platform::Bundle::main().reset();
}

}  // namespace
}  // namespace KorveliOS
