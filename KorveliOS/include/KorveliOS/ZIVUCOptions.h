// The options a session is made with (ZIVUC::ucAsync with options). An option set: a value is
// any combination of the members, and every set operation works bitwise on the raw value.
//
// At every session creation the session writes each option as a Boolean into the standard user
// defaults, under the application's bundle identifier followed by ".use_software_ec" and
// ".no_voice_processing"; the kit itself never reads them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

namespace KorveliOS {

class ZIVUCOptions {
 public:
  // The empty set (raw value 0).
  constexpr ZIVUCOptions() noexcept = default;
  // The value with exactly these bits.
  constexpr explicit ZIVUCOptions(std::int64_t rawValue) noexcept : rawValue_(rawValue) {}
  // The union of the given options; an empty list gives the empty set.
  constexpr ZIVUCOptions(std::initializer_list<ZIVUCOptions> options) noexcept {
    for (const ZIVUCOptions& option : options) rawValue_ |= option.rawValue_;
  }

  // The members.
  static constexpr ZIVUCOptions none() noexcept { return ZIVUCOptions(0); }
  static constexpr ZIVUCOptions useSoftwareEchoCancellation() noexcept { return ZIVUCOptions(1); }
  static constexpr ZIVUCOptions noVoiceProcessing() noexcept { return ZIVUCOptions(2); }

  constexpr std::int64_t rawValue() const noexcept { return rawValue_; }
  constexpr void setRawValue(std::int64_t rawValue) noexcept { rawValue_ = rawValue; }
  // The raw value.
  constexpr std::int64_t hash() const noexcept { return rawValue_; }

  friend constexpr bool operator==(ZIVUCOptions a, ZIVUCOptions b) noexcept { return a.rawValue_ == b.rawValue_; }

  // Sets yielding a new value.
  constexpr ZIVUCOptions unionWith(ZIVUCOptions other) const noexcept { return ZIVUCOptions(rawValue_ | other.rawValue_); }
  constexpr ZIVUCOptions intersection(ZIVUCOptions other) const noexcept { return ZIVUCOptions(rawValue_ & other.rawValue_); }
  constexpr ZIVUCOptions symmetricDifference(ZIVUCOptions other) const noexcept {
    return ZIVUCOptions(rawValue_ ^ other.rawValue_);
  }
  constexpr ZIVUCOptions subtracting(ZIVUCOptions other) const noexcept { return ZIVUCOptions(rawValue_ & ~other.rawValue_); }

  // Changes in place.
  constexpr void formUnion(ZIVUCOptions other) noexcept { rawValue_ |= other.rawValue_; }
  constexpr void formIntersection(ZIVUCOptions other) noexcept { rawValue_ &= other.rawValue_; }
  constexpr void formSymmetricDifference(ZIVUCOptions other) noexcept { rawValue_ ^= other.rawValue_; }
  constexpr void subtract(ZIVUCOptions other) noexcept { rawValue_ &= ~other.rawValue_; }

  // Whether every bit of `member` is set here.
  constexpr bool contains(ZIVUCOptions member) const noexcept { return (rawValue_ & member.rawValue_) == member.rawValue_; }
  // Adds `member`; whether it was missing, and the member as it now stands in the set.
  constexpr std::pair<bool, ZIVUCOptions> insert(ZIVUCOptions member) noexcept {
    const ZIVUCOptions old = intersection(member);
    if (old == member) return {false, old};
    formUnion(member);
    return {true, member};
  }
  // Removes `member`; the part of it that was in the set, or nothing when none was.
  constexpr std::optional<ZIVUCOptions> remove(ZIVUCOptions member) noexcept {
    const ZIVUCOptions old = intersection(member);
    if (old.isEmpty()) return std::nullopt;
    subtract(member);
    return old;
  }
  // Adds `member`; the part of it that was already in the set, or nothing when none was.
  constexpr std::optional<ZIVUCOptions> update(ZIVUCOptions member) noexcept {
    const ZIVUCOptions old = intersection(member);
    formUnion(member);
    if (old.isEmpty()) return std::nullopt;
    return old;
  }

  constexpr bool isSubset(ZIVUCOptions other) const noexcept { return (rawValue_ & ~other.rawValue_) == 0; }
  constexpr bool isSuperset(ZIVUCOptions other) const noexcept { return other.isSubset(*this); }
  constexpr bool isDisjoint(ZIVUCOptions other) const noexcept { return (rawValue_ & other.rawValue_) == 0; }
  constexpr bool isEmpty() const noexcept { return rawValue_ == 0; }

  friend constexpr ZIVUCOptions operator|(ZIVUCOptions a, ZIVUCOptions b) noexcept { return a.unionWith(b); }
  friend constexpr ZIVUCOptions operator&(ZIVUCOptions a, ZIVUCOptions b) noexcept { return a.intersection(b); }
  friend constexpr ZIVUCOptions operator^(ZIVUCOptions a, ZIVUCOptions b) noexcept { return a.symmetricDifference(b); }

 private:
  std::int64_t rawValue_ = 0;
};

}  // namespace KorveliOS

template <>
struct std::hash<KorveliOS::ZIVUCOptions> {
  std::size_t operator()(KorveliOS::ZIVUCOptions options) const noexcept {
    return std::hash<std::int64_t>{}(options.hash());
  }
};
