/*
 * Tests DataConverter, which turns a single value or a list into bytes. A signed integer in
 * 0..65535 becomes two big-endian bytes, a list whose elements are all bytes passes through, and a
 * 16-bit unsigned single value becomes two bytes. Anything else gives none. The optional result
 * keeps "no conversion" apart from an empty byte list. The last test checks how the error type
 * describes itself.
 */
#include <QORHelpers/DataConverter.h>

#include <any>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QORHelpers/QORHelpersErrors.h>

namespace QORHelpers {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Result = std::optional<Bytes>;

TEST(DataConverter, SignedIntegerBecomesTwoBigEndianBytes) {
  struct Case {
    std::int64_t value;
    Result expected;
  };
  // 258 is 0x0102, so it becomes {1, 2}. Negative values, values from 65536 up, and both int64
  // extremes give none.
  const Case cases[] = {
      {258, Bytes{1, 2}},      {0, Bytes{0, 0}},        {65535, Bytes{0xFF, 0xFF}},
      {255, Bytes{0, 0xFF}},   {-1, std::nullopt},      {65536, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DataConverter<std::int64_t>(c.value).convertToData(), c.expected) << c.value;
  }
  // A plain int goes through the same rule as int64.
  EXPECT_EQ(DataConverter<int>(258).convertToData(), (Bytes{1, 2}));
}

TEST(DataConverter, ByteListGivesItsBytes) {
  // The first argument is the single value and the second is the list; here only the list is
  // given.
  EXPECT_EQ(DataConverter<std::uint8_t>(std::nullopt, Bytes{1, 2, 3}).convertToData(),
            (Bytes{1, 2, 3}));
  // An empty byte list gives empty bytes, not none.
  EXPECT_EQ(DataConverter<std::uint8_t>(std::nullopt, Bytes{}).convertToData(), Bytes{});
  // A byte element is neither a signed integer nor a 16-bit number.
  EXPECT_EQ(DataConverter<std::uint8_t>(7).convertToData(), std::nullopt);
}

TEST(DataConverter, UnsignedSixteenBitElementGivesTwoBigEndianBytes) {
  EXPECT_EQ(DataConverter<std::uint16_t>(0x1234).convertToData(), (Bytes{0x12, 0x34}));
  // A list of 16-bit numbers is not a byte list, so it gives none.
  EXPECT_EQ(DataConverter<std::uint16_t>(std::nullopt, std::vector<std::uint16_t>{1, 2}).convertToData(),
            std::nullopt);
}

TEST(DataConverter, OtherKindsGiveNone) {
  EXPECT_EQ(DataConverter<std::string>("258").convertToData(), std::nullopt);
  EXPECT_EQ(DataConverter<double>(258.0).convertToData(), std::nullopt);
  // A converter with neither a value nor a list gives none.
  EXPECT_EQ(DataConverter<std::int64_t>().convertToData(), std::nullopt);
}

// With mixed kinds the first rule that matches wins.
TEST(DataConverter, MixedKindsFollowTheRuleOrder) {
  using Any = DataConverter<std::any>;
  const std::vector<std::any> bytes{std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}};
  // The signed-integer rule comes first, so int64 258 gives {1, 2} and the byte list is ignored.
  EXPECT_EQ(Any(std::any(std::int64_t{258}), bytes).convertToData(), (Bytes{1, 2}));
  // A 16-bit value comes after the byte-list rule, so the list wins; on its own the same value
  // gives {1, 2}.
  EXPECT_EQ(Any(std::any(std::uint16_t{258}), bytes).convertToData(), (Bytes{1, 2, 3}));
  EXPECT_EQ(Any(std::any(std::uint16_t{258})).convertToData(), (Bytes{1, 2}));
  EXPECT_EQ(Any(std::any(std::string("text"))).convertToData(), std::nullopt);
  // An empty list of any counts as a byte list and gives empty bytes.
  EXPECT_EQ(Any(std::nullopt, std::vector<std::any>{}).convertToData(), Bytes{});
  // An out-of-range integer is refused even when a byte list is there.
  EXPECT_EQ(Any(std::any(70000), bytes).convertToData(), std::nullopt);
  // A list that is not all bytes is not a byte list.
  EXPECT_EQ(Any(std::nullopt, std::vector<std::any>{std::uint8_t{1}, 2}).convertToData(),
            std::nullopt);
}

TEST(QORHelpersErrors, ShowsItsCaseName) {
  const QORHelpersError error(QORHelpersErrors::decodingError);
  // describeError gives the error's case name, and code() gives back the same case.
  EXPECT_EQ(platform::describeError(error), "decodingError");
  EXPECT_EQ(error.code(), QORHelpersErrors::decodingError);
}

}  // namespace
}  // namespace QORHelpers
