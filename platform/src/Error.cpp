#include <platform/Error.h>

namespace platform {

std::string describeError(const std::exception& error) {
  if (const auto* described = dynamic_cast<const DescribedError*>(&error)) return described->description();
  return error.what();
}

std::string describeError(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describeError(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace platform
