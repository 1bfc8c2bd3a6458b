/*
 * Builds the ICE candidate message from the fields of a local candidate.
 */
#include "protocol/CommunicationMessageBuilder.h"

namespace KorveliOS {

Communication CommunicationMessageBuilder::iceCandidateMessage(const std::string& callId,
                                                               const RTCIceCandidate& candidate) {
  // The index is sent as text: an index of 1 becomes "1".
  return Communication{
      .type = "ICE_CANDIDATE",
      .callId = callId,
      .candidate = candidate.sdp,
      .sdpMLineIndex = std::to_string(candidate.sdpMLineIndex),
      .sdpMid = candidate.sdpMid.value_or(std::string()),
  };
}

}  // namespace KorveliOS
