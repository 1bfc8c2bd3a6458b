// The builder of the "ICE_CANDIDATE" call record from a local ICE candidate.
#pragma once

#include <string>

#include "protocol/Communication.h"
#include "protocol/IceTypes.h"

namespace KorveliOS {

struct CommunicationMessageBuilder {
  // "type" "ICE_CANDIDATE", the call identifier, the candidate line, the media line index as
  // decimal text and the media stream identification (the empty text when the candidate has
  // none, so that the key is always sent); every other field absent.
  static Communication iceCandidateMessage(const std::string& callId, const RTCIceCandidate& candidate);
};

}  // namespace KorveliOS
