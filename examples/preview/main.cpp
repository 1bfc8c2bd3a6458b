// Prints the "CAPABILITIES" record this machine's kit sends after registering, then decodes a
// sample gateway frame the way the kit's inbound stages read it.
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/Communication.h"
#include "protocol/DecodeMessage.h"
#include "protocol/Gateway.h"
#include "protocol/GatewayMessageBuilder.h"
#include "runtime/Actors.h"
#include "support/RunBlocking.h"

namespace {

// The frame is one JSON array holding three records: an initialisation result, a call
// configuration and an ICE candidate. Each decoding stage below reads this same mixed input.
constexpr const char* kSampleFrame =
    R"([{"type":"INITIALISATION_SUCCESS","swift-version":3},)"
    R"({"type":"CALL_CONFIG","callId":"CL-1","iceServers":[{"username":"u","credential":"c","urls":["turn:turn.example.net:3478"]}]},)"
    R"({"type":"ICE_CANDIDATE","callId":"CL-1","candidate":"candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host","sdpMLineIndex":"0","sdpMid":"0"}])";

// Decodes the frame as a vector of Record and prints each record's JSON on one line. Any
// std::exception thrown while decoding is printed with its message instead of ending the program.
template <class Record>
void show(const char* stage, const std::string& frame) {
  std::cout << stage << " stage:";
  try {
    auto records = KorveliOS::decodeMessage<Record>(frame);
    std::cout << ' ' << records.size() << " record(s)\n";
    for (const auto& record : records) std::cout << "  " << record.toJson().dump() << '\n';
  } catch (const std::exception& error) {
    std::cout << " does not decode (" << error.what() << ")\n";
  }
}

}  // namespace

int main() {
  // runBlocking spawns the coroutine on the transport actor's executor and blocks on a future.
  // main gets the built record, or the coroutine's exception is rethrown here.
  auto capabilities = korveli_examples::runBlocking(KorveliOS::KorvelTransportActor::shared().executor(),
                                                    KorveliOS::GatewayMessageBuilder::capabilitiesMessage());
  std::cout << "CAPABILITIES this kit sends after registering:\n"
            << capabilities.toJson().dump(2) << "\n\n";
  std::cout << "Sample gateway frame:\n" << kSampleFrame << "\n\n";
  // Decoding the same frame under both record types shows how each stage reads it.
  show<KorveliOS::Gateway>("Session", kSampleFrame);
  show<KorveliOS::Communication>("Call", kSampleFrame);
  return EXIT_SUCCESS;
}
