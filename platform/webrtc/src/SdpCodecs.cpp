#include "SdpCodecs.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <sstream>

namespace platform::gst {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<int> payloadOf(const std::string& text) {
  if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  const int payload = std::stoi(text);
  if (payload > 127) return std::nullopt;
  return payload;
}

// "a=<attribute>:<payload> <rest>": the payload type and the rest, for the attribute asked for.
std::optional<std::pair<int, std::string>> formatAttribute(const std::string& line, const std::string& attribute) {
  const auto prefix = "a=" + attribute + ":";
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  const auto space = line.find(' ', prefix.size());
  if (space == std::string::npos) return std::nullopt;
  auto payload = payloadOf(line.substr(prefix.size(), space - prefix.size()));
  if (!payload) return std::nullopt;
  return std::pair{*payload, line.substr(space + 1)};
}

std::map<std::string, std::string> parametersOf(const std::string& text) {
  std::map<std::string, std::string> parameters;
  std::istringstream pairs(text);
  for (std::string pair; std::getline(pairs, pair, ';');) {
    while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
    const auto equals = pair.find('=');
    if (equals != std::string::npos) parameters.emplace(pair.substr(0, equals), pair.substr(equals + 1));
  }
  return parameters;
}

std::string profileOf(const std::map<std::string, std::string>& parameters) {
  const auto found = parameters.find("profile-level-id");
  // Without a profile, H264 means constrained baseline.
  return found == parameters.end() ? "42e0" : lower(found->second.substr(0, 4));
}

std::string packetizationOf(const std::map<std::string, std::string>& parameters) {
  const auto found = parameters.find("packetization-mode");
  return found == parameters.end() ? "0" : found->second;
}

// The description's lines without their line ends.
std::vector<std::string> linesOf(const std::string& sdp) {
  std::vector<std::string> text;
  std::istringstream input(sdp);
  for (std::string line; std::getline(input, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text.push_back(line);
  }
  return text;
}

}  // namespace

bool sameVideoCodec(const SdpVideoCodec& codec, const std::string& name,
                    const std::map<std::string, std::string>& parameters) {
  if (lower(codec.name) != lower(name)) return false;
  if (lower(name) != "h264") return true;
  return profileOf(codec.parameters) == profileOf(parameters) &&
         packetizationOf(codec.parameters) == packetizationOf(parameters);
}

std::string withVideoCodecs(const std::string& sdp, const std::vector<bool>& lines,
                            const std::vector<SdpVideoCodec>& codecs) {
  const bool crlf = sdp.find("\r\n") != std::string::npos;
  std::vector<std::string> text = linesOf(sdp);
  // Each media section's first and last line, and the payload types every line uses.
  std::vector<std::pair<std::size_t, std::size_t>> sections;
  std::set<int> used;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i].rfind("m=", 0) != 0) continue;
    if (!sections.empty()) sections.back().second = i;
    sections.emplace_back(i, text.size());
    std::istringstream fields(text[i]);
    std::string media, port, proto;
    fields >> media >> port >> proto;
    for (std::string format; fields >> format;) {
      if (auto payload = payloadOf(format)) used.insert(*payload);
    }
  }
  // From the last section back, so that earlier positions stay as they are.
  for (std::size_t s = sections.size(); s-- > 0;) {
    const auto [begin, end] = sections[s];
    if (s >= lines.size() || !lines[s] || text[begin].rfind("m=video ", 0) != 0) continue;
    std::istringstream fields(text[begin]);
    std::string media, port, proto;
    fields >> media >> port >> proto;
    if (port == "0") continue;
    std::vector<std::string> formats;
    for (std::string format; fields >> format;) formats.push_back(format);
    std::map<int, std::string> names;
    std::map<int, std::map<std::string, std::string>> parameters;
    std::map<int, std::vector<std::string>> feedback;
    std::size_t lastFormatLine = end;
    for (std::size_t i = begin + 1; i < end; ++i) {
      if (auto rtpmap = formatAttribute(text[i], "rtpmap")) {
        names[rtpmap->first] = rtpmap->second.substr(0, rtpmap->second.find('/'));
      } else if (auto fmtp = formatAttribute(text[i], "fmtp")) {
        parameters[fmtp->first] = parametersOf(fmtp->second);
      } else if (auto fb = formatAttribute(text[i], "rtcp-fb")) {
        feedback[fb->first].push_back(fb->second);
      } else {
        continue;
      }
      lastFormatLine = i;
    }
    std::vector<std::string> firstFeedback;
    if (!formats.empty()) {
      if (auto first = payloadOf(formats.front()); first && feedback.count(*first)) firstFeedback = feedback[*first];
    }
    std::vector<std::string> listed;
    std::vector<std::string> added;
    for (const auto& codec : codecs) {
      std::optional<int> payload;
      for (const auto& format : formats) {
        auto existing = payloadOf(format);
        if (existing && names.count(*existing) && sameVideoCodec(codec, names[*existing], parameters[*existing])) {
          payload = existing;
          break;
        }
      }
      if (!payload) {
        if (!used.count(codec.payload)) {
          payload = codec.payload;
        } else {
          for (int free = 96; free <= 127 && !payload; ++free) {
            if (!used.count(free)) payload = free;
          }
        }
        if (!payload) continue;  // no payload type left
        used.insert(*payload);
        const auto pt = std::to_string(*payload);
        added.push_back("a=rtpmap:" + pt + " " + codec.name + "/90000");
        for (const auto& value : firstFeedback) added.push_back("a=rtcp-fb:" + pt + " " + value);
        if (!codec.parameters.empty()) {
          std::string fmtp = "a=fmtp:" + pt + " ";
          bool first = true;
          for (const auto& [key, value] : codec.parameters) {
            fmtp += (first ? "" : ";") + key + "=" + value;
            first = false;
          }
          added.push_back(fmtp);
        }
      }
      const auto pt = std::to_string(*payload);
      if (std::find(listed.begin(), listed.end(), pt) == listed.end()) listed.push_back(pt);
    }
    for (const auto& format : formats) {
      if (std::find(listed.begin(), listed.end(), format) == listed.end()) listed.push_back(format);
    }
    std::string mline = media + " " + port + " " + proto;
    for (const auto& format : listed) mline += " " + format;
    text[begin] = mline;
    const auto at = lastFormatLine == end ? end : lastFormatLine + 1;
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  }
  std::string out;
  for (const auto& line : text) out += line + (crlf ? "\r\n" : "\n");
  return out;
}

std::string withRefusedLines(const std::string& sdp, const std::vector<bool>& refused) {
  const bool crlf = sdp.find("\r\n") != std::string::npos;
  std::vector<std::string> text = linesOf(sdp);
  std::set<std::string> mids;
  std::size_t index = 0;
  bool inRefused = false;
  for (auto& line : text) {
    if (line.rfind("m=", 0) == 0) {
      inRefused = index < refused.size() && refused[index];
      ++index;
      if (inRefused) {
        const auto space = line.find(' ');
        const auto next = space == std::string::npos ? space : line.find(' ', space + 1);
        if (next != std::string::npos) line = line.substr(0, space + 1) + "0" + line.substr(next);
      }
    } else if (inRefused && line.rfind("a=mid:", 0) == 0) {
      mids.insert(line.substr(6));
    }
  }
  std::string out;
  for (const auto& line : text) {
    if (line.rfind("a=group:BUNDLE", 0) == 0 && !mids.empty()) {
      std::istringstream fields(line);
      std::string kept;
      for (std::string field; fields >> field;) {
        if (!mids.count(field)) kept += (kept.empty() ? "" : " ") + field;
      }
      out += kept + (crlf ? "\r\n" : "\n");
      continue;
    }
    out += line + (crlf ? "\r\n" : "\n");
  }
  return out;
}

}  // namespace platform::gst
