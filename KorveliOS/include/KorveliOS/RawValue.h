// Raw values of the kit's enumerations.
//
// An enumeration E takes part by providing, found by argument-dependent lookup,
// `rawValue(E)` (a std::string_view text or a std::int64_t integer) and a specialisation of
// `EnumCases<E>` listing every case in declaration order. It then gets `allCases<E>()` and
// `fromRawValue<E>(raw)`, which yields the case whose raw value equals `raw` exactly
// (case-sensitive for texts) and no value otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace KorveliOS {

template <class E>
struct EnumCases;  // static constexpr std::array<E, N> values;

template <class E>
constexpr const auto& allCases() noexcept {
  return EnumCases<E>::values;
}

template <class E>
using RawValueType = decltype(rawValue(std::declval<E>()));

template <class E>
constexpr std::optional<E> fromRawValue(RawValueType<E> raw) noexcept {
  for (E value : EnumCases<E>::values) {
    if (rawValue(value) == raw) return value;
  }
  return std::nullopt;
}

}  // namespace KorveliOS
