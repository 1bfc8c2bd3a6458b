// Reassembly of received "MULTIPART" parts into the message they carry.
//
// A message of N parts is complete once parts 1 to N are all there, whatever their order; their
// contents are then joined in order of "multipartID". Parts carry no message identifier, so the
// buffer holds one message at a time: a part whose "finalMultipartID" differs from the buffered
// parts' begins a new message and the buffered parts are dropped; a part whose number is already
// buffered is dropped when its content is the same (a duplicate) and replaces the buffered one
// otherwise (the buffered one was left over from a message that never completed). A stale part
// therefore never keeps a later message from completing.
//
// Bounds: at most 1000 parts a message, and at most 1 MiB of buffered content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "protocol/Gateway.h"

namespace KorveliOS {

class MultipartAssembler {
 public:
  static constexpr std::int64_t maxParts = 1000;
  static constexpr std::size_t maxBufferedBytes = std::size_t{1} << 20U;

  enum class Outcome {
    buffered,   // kept; the message is not complete yet
    completed,  // the message is complete: `message` holds the joined contents; the buffer is empty
    duplicate,  // the same part again: dropped
    refused,    // not a usable part (`reason` says why): dropped, the buffer unchanged
    overflow,   // the buffer would exceed its bound: the part and the buffered message are dropped
  };

  struct Result {
    Outcome outcome = Outcome::buffered;
    std::string message;
    std::string reason;
  };

  // Takes one part. A usable part has "multipartID" i, "finalMultipartID" N and "content", with
  // 1 <= i <= N <= maxParts; its other fields are not read.
  Result add(const Gateway& part);

  // Drops every buffered part.
  void clear() noexcept;

  std::size_t bufferedParts() const noexcept { return parts_.size(); }
  std::size_t bufferedBytes() const noexcept { return bytes_; }

 private:
  std::int64_t finalPart_ = 0;
  std::map<std::int64_t, std::string> parts_;
  std::size_t bytes_ = 0;
};

}  // namespace KorveliOS
