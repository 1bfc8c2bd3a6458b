// Feeds arbitrary text to the protocol handler's three inbound stages, in the transport's order,
// with fakes for the transport, the session and the phone. The first byte chooses the
// surroundings: the offer type, whether there is a phone and a transport, the socket's state and
// what the phone answers for a remote ICE candidate. The rest is the received text.
#include <cstddef>
#include <cstdint>
#include <string>

#include <platform/LogText.h>
#include <platform/Logger.h>

#include "protocol/OfferTypeMachine.h"
#include "runtime/Labels.h"
#include "support/ProtocolFakes.h"

namespace {

using KorveliOS::OfferType;
using testsupport::FakePhone;
using testsupport::FakeTransport;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The crypto library's exit-time clean-up must come after the kit's executor threads end.
  (void)platform::sha256Hex("");
  platform::LoggingSystem::setConsoleLevel(platform::LogLevel::critical);
  KorveliOS::setComponentLogLevel(platform::LogLevel::critical);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  testsupport::ProtocolHarness harness;
  const OfferType offerType = KorveliOS::allCases<OfferType>()[choice % 5];
  if (offerType != OfferType::none) harness.offerTypeMachine->transition(offerType);
  if ((choice & 0x08) != 0) harness.handler->setCommunicationDelegate({});
  harness.transport->setSocket((choice & 0x10) != 0 ? FakeTransport::Socket::notConnected
                                                    : FakeTransport::Socket::connected);
  harness.phone->setCandidateReply((choice & 0x20) != 0   ? FakePhone::CandidateReply::terminated
                                   : (choice & 0x40) != 0 ? FakePhone::CandidateReply::unknownCall
                                                          : FakePhone::CandidateReply::accept);
  if ((choice & 0x80) != 0) harness.phone->addCall(std::make_shared<testsupport::FakeCall>("c1", harness.log));
  harness.receive(text);
  return 0;
}
