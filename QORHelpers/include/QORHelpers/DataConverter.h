// Turns a 16-bit number or a list of bytes into raw data.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace QORHelpers {

namespace detail {

// Signed integers count as the platform's integer; character types do not.
template <class T>
concept SignedInteger = std::signed_integral<T> && !std::same_as<T, char> && !std::same_as<T, wchar_t>;

template <class T>
std::optional<std::int64_t> asSignedInteger(const T& value) {
  if constexpr (SignedInteger<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::same_as<T, std::any>) {
    if (auto* v = std::any_cast<long long>(&value)) return static_cast<std::int64_t>(*v);
    if (auto* v = std::any_cast<long>(&value)) return static_cast<std::int64_t>(*v);
    if (auto* v = std::any_cast<int>(&value)) return *v;
    if (auto* v = std::any_cast<short>(&value)) return *v;
    if (auto* v = std::any_cast<signed char>(&value)) return *v;
    return std::nullopt;
  } else {
    return std::nullopt;
  }
}

template <class T>
std::optional<std::uint8_t> asByte(const T& value) {
  if constexpr (std::same_as<T, std::uint8_t>) {
    return value;
  } else if constexpr (std::same_as<T, std::any>) {
    if (auto* v = std::any_cast<std::uint8_t>(&value)) return *v;
    return std::nullopt;
  } else {
    return std::nullopt;
  }
}

template <class T>
std::optional<std::uint16_t> asUInt16(const T& value) {
  if constexpr (std::same_as<T, std::uint16_t>) {
    return value;
  } else if constexpr (std::same_as<T, std::any>) {
    if (auto* v = std::any_cast<std::uint16_t>(&value)) return *v;
    return std::nullopt;
  } else {
    return std::nullopt;
  }
}

inline std::vector<std::uint8_t> bigEndian(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8U), static_cast<std::uint8_t>(value & 0xFFU)};
}

}  // namespace detail

// Element may be a number type, a byte, or std::any for a mix of kinds.
template <class Element>
class DataConverter {
 public:
  DataConverter() = default;
  explicit DataConverter(std::optional<Element> element) : element_(std::move(element)) {}
  DataConverter(std::optional<Element> element, std::vector<Element> elements)
      : element_(std::move(element)), elements_(std::in_place, std::move(elements)) {}

  const std::optional<Element>& element() const noexcept { return element_; }
  void setElement(std::optional<Element> element) { element_ = std::move(element); }
  const std::optional<std::vector<Element>>& elements() const noexcept { return elements_; }
  void setElements(std::optional<std::vector<Element>> elements) { elements_ = std::move(elements); }

  // First match wins:
  // 1. a signed integer element: its two bytes as an unsigned 16-bit number, most significant
  //    first; a value outside 0...65535 is refused (none);
  // 2. a list of bytes: those bytes, in order;
  // 3. an unsigned 16-bit element: its two bytes, most significant first;
  // 4. otherwise none.
  std::optional<std::vector<std::uint8_t>> convertToData() const {
    if (element_) {
      if (auto number = detail::asSignedInteger(*element_)) {
        if (*number < 0 || *number > 0xFFFF) return std::nullopt;
        return detail::bigEndian(static_cast<std::uint16_t>(*number));
      }
    }
    if (elements_) {
      std::vector<std::uint8_t> bytes;
      bytes.reserve(elements_->size());
      bool allBytes = true;
      for (const auto& each : *elements_) {
        auto byte = detail::asByte(each);
        if (!byte) {
          allBytes = false;
          break;
        }
        bytes.push_back(*byte);
      }
      if (allBytes && (!elements_->empty() || isByteList())) return bytes;
    }
    if (element_) {
      if (auto number = detail::asUInt16(*element_)) return detail::bigEndian(*number);
    }
    return std::nullopt;
  }

 private:
  // An empty list counts as a list of bytes when its element type can hold bytes.
  static constexpr bool isByteList() noexcept {
    return std::same_as<Element, std::uint8_t> || std::same_as<Element, std::any>;
  }

  std::optional<Element> element_;
  std::optional<std::vector<Element>> elements_;
};

}  // namespace QORHelpers
