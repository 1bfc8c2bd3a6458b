#include <QORHelpers/InterfaceHelpers.h>

namespace QORHelpers {
namespace {

// The part of `text` between the first `separator` and the next one (or the end); none without
// a separator.
std::optional<std::string_view> secondComponent(std::string_view text, std::string_view separator) {
  const std::size_t first = text.find(separator);
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(first + separator.size());
  return rest.substr(0, rest.find(separator));
}

}  // namespace

std::optional<std::string> parseDomainFromIP(std::string_view address, std::string_view scheme, std::string_view host) {
  const auto afterScheme = secondComponent(address, "://");
  if (!afterScheme) return std::nullopt;
  const auto path = secondComponent(*afterScheme, ":8443/");
  if (!path) return std::nullopt;
  std::string result;
  result.reserve(scheme.size() + host.size() + path->size() + 4);
  result.append(scheme).append("://").append(host).append("/").append(*path);
  return result;
}

}  // namespace QORHelpers
