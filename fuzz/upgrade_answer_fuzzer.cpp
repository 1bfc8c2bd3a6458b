// Feeds arbitrary bytes to the parser of the server's answer to the upgrade request, in
// pieces whose size the input chooses, and checks its states: no byte used twice, nothing
// taken after the end, a 101 head that stops the parser, a bounded head and body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "HTTPInitialRequestHandler.h"

namespace {

using QORTransportServices::detail::UpgradeAnswerParser;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = data[0] + 1u;
  std::span<const std::uint8_t> input(data + 1, size - 1);

  UpgradeAnswerParser parser;
  std::size_t fedBeforeEnd = 0;
  for (std::size_t at = 0; at < input.size(); at += step) {
    const auto piece = input.subspan(at, std::min(step, input.size() - at));
    const bool open = parser.state() == UpgradeAnswerParser::State::needMore;
    const std::size_t used = parser.feed(piece);
    check(used <= piece.size());
    if (!open) check(used == 0);
    if (open) fedBeforeEnd += used;
  }
  if (parser.state() == UpgradeAnswerParser::State::needMore) parser.finish();
  check(parser.state() != UpgradeAnswerParser::State::needMore);

  if (parser.state() == UpgradeAnswerParser::State::upgraded) {
    check(parser.headComplete());
    check(parser.head().status == 101);
    check(fedBeforeEnd <= UpgradeAnswerParser::maxHeadSize);
    (void)QORTransportServices::detail::upgradeAnswerProblem(parser.head(), "dGhlIHNhbXBsZSBub25jZQ==");
  }
  std::size_t body = 0;
  for (const auto& part : parser.bodyParts()) body += part.size();
  check(body <= UpgradeAnswerParser::maxKeptBody);
  (void)parser.head().statusLine();
  return 0;
}
