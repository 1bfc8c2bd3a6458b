// One received text, decoded once for the three inbound stages.
//
// The text is checked as UTF-8 once, its top-level array cut into elements and each element
// parsed as JSON one at a time (never the whole array as one document). Each element keeps only
// its place in the text, its "type" and which of the three record types (Gateway, Communication,
// Aed) it decodes as; the records a stage asks for are made one by one as the stage walks. Small
// texts keep the records routed to a stage from the first decoding, within a budget in
// proportion to the text, so that a frame of many records costs memory in proportion to its size.
//
// A stage reads the text only when every element decodes as its record type (the whole text or
// nothing, as decodeMessage reads it), and then only the elements of its own types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/Aed.h"
#include "protocol/Communication.h"
#include "protocol/Gateway.h"
#include "protocol/GatewayMessageType.h"

namespace KorveliOS {

// The inbound stage that acts on a record of a given type.
enum class InboundStage : std::uint8_t { none, session, call, topic };

// The stage of a received "type": session records ("PING", "INITIALISATION_SUCCESS",
// "INITIALISATION_ERROR", "SYSTEM_FAILURE", "MULTIPART"), call records (the twelve call message
// types) and topic records (the topic results and errors); none for any other type.
InboundStage stageOf(GatewayMessageType type) noexcept;

// Where received texts come from (one socket): the stages take a text's records only while its
// source is open, and count here the records they leave when it is not.
class InboundSource {
 public:
  // Open while `open` says so; always open without it.
  explicit InboundSource(std::function<bool()> open = {}) : open_(std::move(open)) {}

  bool open() const { return !open_ || open_(); }
  void addDropped(std::size_t records) noexcept { dropped_ += records; }
  // The records dropped since the last call.
  std::size_t takeDropped() noexcept { return std::exchange(dropped_, 0); }

 private:
  std::function<bool()> open_;
  std::size_t dropped_ = 0;
};

class InboundMessage {
 public:
  // Never throws for bad input: a text that is not a JSON array of records decodes as nothing.
  explicit InboundMessage(std::string text);

  // Whether every element of the text decodes as `Record` (false when the text is not a JSON
  // array; true for an empty array).
  template <class Record>
  bool decodesAs() const noexcept {
    return (allKinds_ & kindBit<Record>()) != 0;
  }

  // The number of elements of the array.
  std::size_t size() const noexcept { return elements_.size(); }
  // The known type of element `index`, when it has one.
  std::optional<GatewayMessageType> type(std::size_t index) const noexcept;
  // Element `index` decoded as `Record`; only for a text that decodesAs<Record>(). A record kept
  // from the first decoding is handed over (moved out), so each element is taken once.
  template <class Record>
  Record take(std::size_t index);

  // Whether the session stage accepts a registration in this text: its first
  // "INITIALISATION_SUCCESS" record carries a "swift-version".
  bool acceptsRegistration() const;

  const std::string& text() const noexcept { return text_; }

  // The source the text came from; a text without one is always open.
  void setSource(std::shared_ptr<InboundSource> source) noexcept { source_ = std::move(source); }
  bool sourceOpen() const { return !source_ || source_->open(); }
  // Counts with the source the records from `index` on that the stage of element `index` would
  // still have taken: that stage drops them.
  void dropFrom(std::size_t index) noexcept;

 private:
  enum Kind : std::uint8_t { asGateway = 1U << 0U, asCommunication = 1U << 1U, asAed = 1U << 2U };
  static constexpr std::uint8_t noType = 0xFF;
  static constexpr std::uint32_t notKept = 0xFFFFFFFF;

  struct Element {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t kept = notKept;  // index into kept_
    std::uint8_t type = noType;
    std::uint8_t kinds = 0;
  };

  template <class Record>
  static constexpr std::uint8_t kindBit() noexcept {
    if constexpr (std::is_same_v<Record, Gateway>) return asGateway;
    if constexpr (std::is_same_v<Record, Communication>) return asCommunication;
    if constexpr (std::is_same_v<Record, Aed>) return asAed;
  }

  // Cuts the top-level array into element spans; false when the text is not an array.
  bool split();
  void classify(Element& element);
  std::string_view textOf(const Element& element) const noexcept {
    return std::string_view(text_).substr(element.offset, element.length);
  }

  std::string text_;
  std::vector<Element> elements_;
  std::vector<std::variant<Gateway, Communication, Aed>> kept_;
  std::size_t keptBytes_ = 0;
  std::uint8_t allKinds_ = 0;
  std::shared_ptr<InboundSource> source_;
};

extern template Gateway InboundMessage::take<Gateway>(std::size_t);
extern template Communication InboundMessage::take<Communication>(std::size_t);
extern template Aed InboundMessage::take<Aed>(std::size_t);

}  // namespace KorveliOS
