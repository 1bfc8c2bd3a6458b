/*
 * Decodes one received gateway text for the three inbound stages. The constructor rejects
 * oversized or non-UTF-8 text, split cuts the top-level array into element spans by scanning
 * brackets and strings, and classify parses each element alone. classify records the element's
 * type and which record kinds it decodes as, and clears a kind from allKinds_ at its first
 * failure. Records routed to the element's own stage are kept within a byte budget. take hands out
 * a kept record or decodes the element again, and dropFrom reports to the source the records a
 * stage leaves.
 */
#include "protocol/InboundMessage.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol/DecodeMessage.h"

namespace KorveliOS {
namespace {

using Type = GatewayMessageType;

// Records kept from the first decoding may take this much memory beyond four times the text.
constexpr std::size_t keptAllowance = 16 * 1024;

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One element parsed on its own; discarded when it is not JSON.
nlohmann::json parseElement(std::string_view text) {
  try {
    return nlohmann::json::parse(text, nullptr, false);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);  // a number out of range
  }
}

template <class Record>
std::optional<Record> decoded(const nlohmann::json& value) {
  try {
    // Any exception from fromJson counts as "does not decode", so a bad element clears a kind bit
    // instead of escaping the constructor.
    return Record::fromJson(value);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

InboundStage stageOf(GatewayMessageType type) noexcept {
  switch (type) {
    case Type::ping:
    case Type::initialisationSuccess:
    case Type::initialisationError:
    case Type::systemFailure:
    case Type::multipart:
      return InboundStage::session;
    case Type::answer:
    case Type::connect:
    case Type::displayName:
    case Type::error:
    case Type::established:
    case Type::offer:
    case Type::offerRequest:
    case Type::ringing:
    case Type::iceCandidate:
    case Type::callConfig:
    case Type::end:
    case Type::provisionalResponse:
      return InboundStage::call;
    case Type::subscribed:
    case Type::unsubscribed:
    case Type::published:
    case Type::unpublished:
    case Type::messageSent:
    case Type::topicCreated:
    case Type::topicDeleted:
    case Type::topicData:
    case Type::topicExpired:
    case Type::topicUpdate:
    case Type::topicMessage:
    case Type::topicConflict:
    case Type::topicCreateError:
    case Type::topicDeleteError:
    case Type::topicDataError:
    case Type::publishError:
    case Type::unpublishError:
    case Type::subscribeError:
    case Type::subscribeConflict:
    case Type::unsubscribeError:
    case Type::sendMessageError:
      return InboundStage::topic;
    default:
      return InboundStage::none;
  }
}

InboundMessage::InboundMessage(std::string text) : text_(std::move(text)) {
  // The size limit keeps every offset and length within the uint32 fields of Element. A rejected
  // text has no elements and allKinds_ stays 0, so decodesAs is false for every record type.
  if (text_.size() >= std::numeric_limits<std::uint32_t>::max() || !isValidUTF8(text_) || !split()) {
    elements_.clear();
    return;
  }
  // All three kinds start set, and classify clears each kind that an element fails to decode as.
  allKinds_ = asGateway | asCommunication | asAed;
  for (Element& element : elements_) {
    classify(element);
    // Nothing of the text is any stage's: the rest need not be read.
    if (allKinds_ == 0) break;
  }
  // No stage will read this text, so its elements and kept records are emptied.
  if (allKinds_ == 0) {
    elements_ = {};
    kept_ = {};
  }
}

bool InboundMessage::split() {
  const std::size_t size = text_.size();
  std::size_t at = 0;
  const auto skipSpace = [&] {
    while (at < size && isSpace(text_[at])) ++at;
  };
  skipSpace();
  if (at == size || text_[at] != '[') return false;
  ++at;
  skipSpace();
  // "[ ]" is an empty array: true with no elements, so every kind stays set and every stage reads
  // nothing.
  if (at < size && text_[at] == ']') {
    ++at;
    skipSpace();
    return at == size;
  }
  // Each element runs to the next "," or "]" outside strings and brackets. Whether the pieces are
  // JSON is left to the parser of each element: when every piece is, the whole text is an array.
  while (at < size) {
    const std::size_t start = at;
    std::size_t depth = 0;
    bool inString = false;
    for (; at < size; ++at) {
      const char c = text_[at];
      if (inString) {
        // Skipping the character after a backslash stops an escaped quote from ending the string.
        if (c == '\\') {
          ++at;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // depth counts "{" and "[" together without matching their kinds; a mismatch is left to
        // the element's parser. At depth 0, "]" ends the array and "}" means the text is not one.
        if (depth == 0) {
          if (c == '}') return false;
          break;
        }
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    // The text ran out without a closing "]".
    if (at >= size) return false;
    std::size_t end = at;
    while (end > start && isSpace(text_[end - 1])) --end;
    // An empty element is rejected: for "[1,]" the scan stops at "]" at once, so end equals start.
    if (end == start) return false;
    elements_.push_back(Element{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)});
    if (text_[at] == ']') {
      ++at;
      skipSpace();
      // Anything but whitespace after the closing "]" rejects the whole text.
      return at == size;
    }
    ++at;  // ","
    skipSpace();
  }
  return false;
}

void InboundMessage::classify(Element& element) {
  const nlohmann::json value = parseElement(textOf(element));
  // One element that is not JSON makes the whole text nothing for every stage.
  if (value.is_discarded()) {
    allKinds_ = 0;
    return;
  }
  std::optional<GatewayMessageType> known;
  if (value.is_object()) {
    const auto found = value.find("type");
    if (found != value.end() && found->is_string()) {
      known = fromRawValue<GatewayMessageType>(found->get_ref<const std::string&>());
    }
  }
  // An element without a string "type" keeps noType and has no stage.
  const InboundStage stage = known ? stageOf(*known) : InboundStage::none;
  if (known) element.type = static_cast<std::uint8_t>(*known);
  // The budget is checked once per element, before keeping, so the last kept record may pass it. A
  // 100-byte text allows 400 + 16384 kept bytes; later elements are still classified but not kept.
  const bool keep = keptBytes_ <= 4 * text_.size() + keptAllowance;
  const auto test = [&]<class Record>(InboundStage own) {
    // A kind already failed by an earlier element is not tried, since that stage will not read the
    // text.
    if ((allKinds_ & kindBit<Record>()) == 0) return;
    std::optional<Record> record = decoded<Record>(value);
    if (!record) {
      allKinds_ &= static_cast<std::uint8_t>(~kindBit<Record>());
      return;
    }
    element.kinds |= kindBit<Record>();
    // A record is kept only for the stage of the element's own type; other kinds only set their
    // bit in kinds.
    if (keep && stage == own) {
      element.kept = static_cast<std::uint32_t>(kept_.size());
      kept_.emplace_back(std::move(*record));
      // Estimated cost: the variant's size plus four bytes per byte of element text.
      keptBytes_ += sizeof(kept_.back()) + 4 * element.length;
    }
  };
  test.operator()<Gateway>(InboundStage::session);
  test.operator()<Communication>(InboundStage::call);
  test.operator()<Aed>(InboundStage::topic);
}

std::optional<GatewayMessageType> InboundMessage::type(std::size_t index) const noexcept {
  // index is not checked and must be below size().
  const std::uint8_t type = elements_[index].type;
  if (type == noType) return std::nullopt;
  return static_cast<GatewayMessageType>(type);
}

void InboundMessage::dropFrom(std::size_t index) noexcept {
  if (!source_ || index >= elements_.size()) return;
  const std::optional<GatewayMessageType> first = type(index);
  if (!first) return;
  const InboundStage stage = stageOf(*first);
  std::size_t records = 0;
  // Only elements of the first element's stage are counted: for [call, topic, call] from 0, two
  // records.
  for (; index < elements_.size(); ++index) {
    const std::optional<GatewayMessageType> known = type(index);
    if (known && stageOf(*known) == stage) ++records;
  }
  source_->addDropped(records);
}

bool InboundMessage::acceptsRegistration() const {
  if (!decodesAs<Gateway>()) return false;
  for (std::size_t index = 0; index < elements_.size(); ++index) {
    // Only the first "INITIALISATION_SUCCESS" decides; the loop returns there.
    if (elements_[index].type != static_cast<std::uint8_t>(Type::initialisationSuccess)) continue;
    const Element& element = elements_[index];
    if (element.kept != notKept) {
      if (const auto* kept = std::get_if<Gateway>(&kept_[element.kept])) return kept->swiftVersion.has_value();
    }
    // When the record was already taken or never kept, the element is decoded again from the text.
    return Gateway::fromJson(parseElement(textOf(element))).swiftVersion.has_value();
  }
  return false;
}

template <class Record>
Record InboundMessage::take(std::size_t index) {
  Element& element = elements_[index];
  if (element.kept != notKept) {
    auto* kept = std::get_if<Record>(&kept_[element.kept]);
    // Cleared before returning, so a second take decodes from the text. It also decodes from the
    // text when the kept record holds another type.
    element.kept = notKept;
    if (kept != nullptr) return std::move(*kept);
  }
  return Record::fromJson(parseElement(textOf(element)));
}

// Explicit instantiations that the extern template declarations in the header rely on.
template Gateway InboundMessage::take<Gateway>(std::size_t);
template Communication InboundMessage::take<Communication>(std::size_t);
template Aed InboundMessage::take<Aed>(std::size_t);

}  // namespace KorveliOS
