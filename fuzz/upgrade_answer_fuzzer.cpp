// Feeds arbitrary bytes to the parser of the server's answer to the upgrade request, in
// pieces whose size the input chooses, and checks its states: no byte used twice, nothing
// taken after the end, a 101 head that stops the parser, a bounded head and body.
#include <cstddef>
#include <cstdint>

#include "FeedInPieces.h"
#include "HTTPInitialRequestHandler.h"

namespace {

using QORTransportServices::detail::UpgradeAnswerParser;
using fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  UpgradeAnswerParser parser;
  const std::size_t fedBeforeEnd = fuzzing::feedInPieces(parser, data, size);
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
