// Stands for the WebRTC framework's legacy statistics report: one report per stream, its values
// as texts under the legacy keys.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace platform {

enum class RTCStatsOutputLevel { standard = 0, debug = 1 };

class RTCLegacyStatsReport {
 public:
  RTCLegacyStatsReport(std::string type, std::string reportId, double timestamp,
                       std::map<std::string, std::string> values)
      : type_(std::move(type)), reportId_(std::move(reportId)), timestamp_(timestamp), values_(std::move(values)) {}

  // "ssrc" for the report of one sent or received stream.
  const std::string& type() const noexcept { return type_; }
  const std::string& reportId() const noexcept { return reportId_; }
  // Milliseconds since the Unix epoch.
  double timestamp() const noexcept { return timestamp_; }
  const std::map<std::string, std::string>& values() const noexcept { return values_; }

 private:
  std::string type_;
  std::string reportId_;
  double timestamp_;
  std::map<std::string, std::string> values_;
};

}  // namespace platform
