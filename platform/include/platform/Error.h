// Errors that carry a case of an error enumeration. An enumeration E opts in by providing,
// found by argument-dependent lookup, `std::string_view describe(E)` (the case name, which is
// what a log line shows) and `std::string_view errorMessage(E)` (the fixed message).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

class DescribedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The text a log line shows for this error.
  virtual std::string description() const = 0;
};

template <class E>
class CodedError : public DescribedError {
 public:
  explicit CodedError(E code) : DescribedError(std::string(errorMessage(code))), code_(code) {}
  E code() const noexcept { return code_; }
  std::string description() const override { return std::string(describe(code_)); }

 private:
  E code_;
};

// The plain description of an error: the case name for a CodedError, what() for others.
std::string describeError(const std::exception& error);
std::string describeError(const std::exception_ptr& error);

}  // namespace platform
