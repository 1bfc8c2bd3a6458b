// Random identifiers in the platform's UUID text form.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace KorveliOS {

// A fresh random (version 4, RFC 4122 variant) UUID as 36 characters of upper-case hexadecimal
// digits and hyphens, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Throws std::runtime_error
// when the system's random source fails.
std::string makeUUID();

// An identifier that is a fresh random UUID, drawn only when first read (most are never read).
// A copy made before the first read draws its own. Read on one thread at a time, like the
// record that holds it.
class LazyUUID {
 public:
  const std::string& value() const {
    if (value_.empty()) value_ = makeUUID();
    return value_;
  }
  operator const std::string&() const { return value(); }  // NOLINT: reads as the text
  std::size_t size() const { return value().size(); }

  friend bool operator==(const LazyUUID& a, const LazyUUID& b) { return a.value() == b.value(); }
  friend bool operator==(const LazyUUID& a, std::string_view b) { return a.value() == b; }
  friend std::ostream& operator<<(std::ostream& out, const LazyUUID& id) { return out << id.value(); }

 private:
  mutable std::string value_;
};

}  // namespace KorveliOS
