// Feeds arbitrary bytes to the listening side's parser of a client's upgrade request, in pieces
// whose size the input chooses, and checks its states: no byte used twice, nothing taken after
// the end, a bounded head, and that the checks of a parsed request and the answer to it hold up.
#include <cstddef>
#include <cstdint>

#include "FeedInPieces.h"
#include "HTTPInitialRequestHandler.h"

namespace {

using QORTransportServices::detail::UpgradeRequestParser;
using fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  UpgradeRequestParser parser;
  const std::size_t fedBeforeEnd = fuzzing::feedInPieces(parser, data, size);
  if (parser.state() == UpgradeRequestParser::State::upgraded) {
    check(fedBeforeEnd <= UpgradeRequestParser::maxHeadSize);
    const auto& head = parser.head();
    if (!QORTransportServices::detail::upgradeRequestProblem(head)) {
      const auto key = head.header("Sec-WebSocket-Key");
      check(key.has_value());
      (void)QORTransportServices::detail::switchingProtocolsAnswer(*key);
    }
  }
  (void)parser.head().describeForLog();
  return 0;
}
