/*
 * add checks a part, keeps its content in a map keyed by part number, keeps bytes_ equal to the
 * total size of the kept contents, and once the map holds finalPart_ entries joins them in key
 * order. clear resets all three fields; add calls it on completion, on overflow and when a new
 * message begins.
 */
#include "connection/MultipartAssembler.h"

#include <utility>

namespace KorveliOS {

MultipartAssembler::Result MultipartAssembler::add(const Gateway& part) {
  Result result;
  if (!part.multipartID || !part.finalMultipartID || !part.content) {
    result.outcome = Outcome::refused;
    result.reason = "a part needs multipartID, finalMultipartID and content";
    return result;
  }
  const std::int64_t number = *part.multipartID;
  const std::int64_t finalPart = *part.finalMultipartID;
  // Part 3 of 2, part 0, or a final count of 1001 are refused without touching the buffer.
  if (finalPart < 1 || finalPart > maxParts || number < 1 || number > finalPart) {
    result.outcome = Outcome::refused;
    result.reason = "part " + std::to_string(number) + " of " + std::to_string(finalPart) + " is out of range";
    return result;
  }
  const std::string& content = *part.content;
  if (content.size() > maxBufferedBytes) {
    result.outcome = Outcome::overflow;
    result.reason = "a part larger than the buffer";
    clear();
    return result;
  }

  // A different final count means a different message, so the buffered parts are dropped.
  if (!parts_.empty() && finalPart != finalPart_) clear();  // a new message begins
  finalPart_ = finalPart;

  std::size_t replaced = 0;
  if (const auto found = parts_.find(number); found != parts_.end()) {
    if (found->second == content) {
      result.outcome = Outcome::duplicate;
      return result;
    }
    replaced = found->second.size();
  }
  // The part being replaced is already counted in bytes_, so subtracting it cannot go below zero.
  if (bytes_ - replaced + content.size() > maxBufferedBytes) {
    result.outcome = Outcome::overflow;
    result.reason = "the parts exceed the buffer";
    clear();
    return result;
  }
  bytes_ = bytes_ - replaced + content.size();
  parts_[number] = content;

  // The keys are distinct numbers from 1 to finalPart_, so as many entries as finalPart_ means
  // every part is there.
  if (static_cast<std::int64_t>(parts_.size()) < finalPart_) return result;
  result.outcome = Outcome::completed;
  result.message.reserve(bytes_);
  for (auto& [each, text] : parts_) result.message.append(text);
  clear();
  return result;
}

void MultipartAssembler::clear() noexcept {
  parts_.clear();
  bytes_ = 0;
  finalPart_ = 0;
}

}  // namespace KorveliOS
