/*
 * Tests MultipartAssembler, which takes MULTIPART Gateway records (part number, final part number,
 * content) one at a time through add and reports each as buffered, duplicate, refused, overflow or
 * completed, with the joined message. The helpers build such records and feed them in a chosen
 * order, keeping only the completed messages. The tests check that a message completes exactly
 * once in any arrival order, that repeats are dropped, that leftover parts do not spoil later
 * messages, that malformed parts are refused without touching what is buffered, and that buffered
 * content stays within maxBufferedBytes.
 */
#include "connection/MultipartAssembler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace KorveliOS {
namespace {

using Outcome = MultipartAssembler::Outcome;

// Any field passed as nullopt stays unset, so the refusal test can leave out the number, the final
// number or the content.
Gateway part(std::optional<std::int64_t> number, std::optional<std::int64_t> finalPart,
             std::optional<std::string> content) {
  Gateway record;
  record.type = "MULTIPART";
  record.multipartID = number;
  record.finalMultipartID = finalPart;
  record.content = std::move(content);
  return record;
}

// Feeds `parts` (numbers of a message "A|B|C" of three parts) and returns the completed messages.
std::vector<std::string> feed(MultipartAssembler& assembler, const std::vector<Gateway>& parts) {
  std::vector<std::string> completed;
  for (const auto& each : parts) {
    auto result = assembler.add(each);
    // Only completed results are kept, so buffered, duplicate or refused parts leave no trace in
    // the returned list.
    if (result.outcome == Outcome::completed) completed.push_back(result.message);
  }
  return completed;
}

std::vector<Gateway> message(const std::vector<std::string>& pieces, const std::vector<int>& order) {
  std::vector<Gateway> parts;
  for (const int number : order) {
    // The number indexes pieces from 1, and the final number is the piece count; for example,
    // order {3,1,2} sends "}]" first, as part 3 of 3.
    parts.push_back(part(number, static_cast<std::int64_t>(pieces.size()), pieces[static_cast<std::size_t>(number - 1)]));
  }
  return parts;
}

TEST(MultipartAssemblerTest, CompletesOnceWhateverTheOrder) {
  const std::vector<std::string> pieces{"[{\"a\":", "\"xyz\"", "}]"};
  // Orders that start with part 3 check that completion does not depend on the final part arriving
  // last.
  for (const std::vector<int>& order : {std::vector<int>{1, 2, 3}, {2, 1, 3}, {3, 1, 2}, {3, 2, 1}}) {
    MultipartAssembler assembler;
    const auto completed = feed(assembler, message(pieces, order));
    ASSERT_EQ(completed.size(), 1U) << order[0] << order[1] << order[2];
    EXPECT_EQ(completed[0], "[{\"a\":\"xyz\"}]");
    EXPECT_EQ(assembler.bufferedParts(), 0U);
    EXPECT_EQ(assembler.bufferedBytes(), 0U);
  }
  MultipartAssembler single;
  EXPECT_EQ(feed(single, {part(1, 1, "[]")}), std::vector<std::string>{"[]"});
}

TEST(MultipartAssemblerTest, DropsDuplicates) {
  MultipartAssembler assembler;
  EXPECT_EQ(assembler.add(part(1, 3, "a")).outcome, Outcome::buffered);
  // Part 3 still yields "abc", so the repeated "a" is not joined twice.
  EXPECT_EQ(assembler.add(part(1, 3, "a")).outcome, Outcome::duplicate);
  EXPECT_EQ(assembler.add(part(2, 3, "b")).outcome, Outcome::buffered);
  const auto last = assembler.add(part(3, 3, "c"));
  EXPECT_EQ(last.outcome, Outcome::completed);
  EXPECT_EQ(last.message, "abc");
}

TEST(MultipartAssemblerTest, StalePartsDoNotBlockLaterMessages) {
  const std::vector<std::string> pieces{"1", "2", "3"};
  struct Case {
    const char* what;
    std::vector<Gateway> stale;
  };
  const std::vector<Case> cases{
      {"a part of a message of another length", {part(2, 2, "old")}},
      {"the middle part of a message of the same length", {part(2, 3, "old")}},
      {"the first two parts of a message of the same length", {part(1, 3, "o1"), part(2, 3, "o2")}},
  };
  for (const auto& each : cases) {
    MultipartAssembler assembler;
    feed(assembler, each.stale);
    // Both orders must give exactly "123", so no stale "old", "o1" or "o2" content may be mixed
    // in.
    EXPECT_EQ(feed(assembler, message(pieces, {1, 2, 3})), std::vector<std::string>{"123"}) << each.what;
    EXPECT_EQ(feed(assembler, message(pieces, {2, 1, 3})), std::vector<std::string>{"123"}) << each.what;
  }
}

TEST(MultipartAssemblerTest, RefusesUnusableParts) {
  const std::vector<Gateway> refused{
      part(std::nullopt, 2, "a"),
      part(1, std::nullopt, "a"),
      part(1, 2, std::nullopt),
      part(0, 2, "a"),
      part(3, 2, "a"),
      part(1, 0, "a"),
      part(1, 1001, "a"),
      part(-1, -1, "a"),
  };
  for (const auto& each : refused) {
    MultipartAssembler assembler;
    assembler.add(part(1, 2, "kept"));
    EXPECT_EQ(assembler.add(each).outcome, Outcome::refused);
    EXPECT_EQ(assembler.bufferedParts(), 1U);  // what was buffered stays
  }
  MultipartAssembler assembler;
  // With 1001 refused above and 1000 accepted here, the largest final number allowed is 1000.
  EXPECT_EQ(assembler.add(part(1000, 1000, "x")).outcome, Outcome::buffered);
}

TEST(MultipartAssemblerTest, BoundsTheBufferedContent) {
  MultipartAssembler assembler;
  const std::string half(MultipartAssembler::maxBufferedBytes / 2, 'x');
  EXPECT_EQ(assembler.add(part(1, 3, half)).outcome, Outcome::buffered);
  EXPECT_EQ(assembler.add(part(2, 3, half)).outcome, Outcome::buffered);
  EXPECT_EQ(assembler.bufferedBytes(), MultipartAssembler::maxBufferedBytes);
  // The two halves reach the limit exactly; one more byte overflows and throws away every buffered
  // part.
  EXPECT_EQ(assembler.add(part(3, 3, "y")).outcome, Outcome::overflow);
  EXPECT_EQ(assembler.bufferedParts(), 0U);
  const std::string tooLarge(MultipartAssembler::maxBufferedBytes + 1, 'x');
  // A single part over the limit overflows even when nothing is buffered.
  EXPECT_EQ(assembler.add(part(1, 1, tooLarge)).outcome, Outcome::overflow);
  // A later message goes through.
  EXPECT_EQ(assembler.add(part(1, 1, "ok")).message, "ok");
}

}  // namespace
}  // namespace KorveliOS
