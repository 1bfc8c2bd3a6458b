/*
 * Reads facts from SDP text and rewrites SDP attributes, one media section at a time. Each
 * function splits the text with splitLines and walks the lines, counting sections at each "m="
 * line, with -1 meaning the session part before the first one. Rewritten text is rebuilt with the
 * line ending that splitLines detected. sdpMediaLines gathers the per-section facts that
 * sdpLineOfStream matches streams against. withSdpDirections, withLocalStreams and
 * withBundleCredentials each rewrite one kind of attribute, and transportLines maps each section
 * to the transport it shares. The functions keep no state between calls.
 */
#include "SdpDirections.h"

#include <algorithm>
#include <set>
#include <utility>
#include <sstream>

namespace platform::gst {
namespace {

// Only an exact whole-line match counts: a direction line with trailing spaces or extra text
// returns none.
std::optional<Direction> attributeDirection(const std::string& line) {
  if (line == "a=sendrecv") return Direction::sendRecv;
  if (line == "a=sendonly") return Direction::sendOnly;
  if (line == "a=recvonly") return Direction::recvOnly;
  if (line == "a=inactive") return Direction::inactive;
  return std::nullopt;
}

// The lines of `sdp` without their ends, and whether they ended in "\r\n".
std::vector<std::string> splitLines(const std::string& sdp, bool& crlf) {
  std::vector<std::string> lines;
  // One "\r\n" anywhere is enough, so a text with mixed endings is written back entirely with
  // CRLF.
  crlf = sdp.find("\r\n") != std::string::npos;
  std::istringstream input(sdp);
  // getline splits on '\n' only, so a final line without an end is still returned, and a trailing
  // "\n" adds no empty line.
  for (std::string line; std::getline(input, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// A decimal number of at most ten digits, or none.
std::optional<std::uint64_t> number(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// A stopped direction neither sends nor receives, so it behaves like inactive in the helpers
// below.
bool sends(Direction direction) { return direction == Direction::sendRecv || direction == Direction::sendOnly; }
bool receives(Direction direction) { return direction == Direction::sendRecv || direction == Direction::recvOnly; }

Direction directionOf(bool send, bool receive) {
  if (send) return receive ? Direction::sendRecv : Direction::sendOnly;
  return receive ? Direction::recvOnly : Direction::inactive;
}

// For example, sendOnly becomes directionOf(false, true), which is recvOnly, and stopped becomes
// inactive.
Direction reversed(Direction direction) { return directionOf(receives(direction), sends(direction)); }

// For example, sendRecv intersected with recvOnly has no shared send and a shared receive, which
// gives recvOnly.
Direction intersected(Direction a, Direction b) {
  return directionOf(sends(a) && sends(b), receives(a) && receives(b));
}

const char* sdpName(Direction direction) {
  switch (direction) {
    case Direction::sendRecv: return "sendrecv";
    case Direction::sendOnly: return "sendonly";
    case Direction::recvOnly: return "recvonly";
    case Direction::inactive:
    case Direction::stopped: return "inactive";
  }
  // Reached only for a value outside the enumerators handled by the switch.
  return "inactive";
}

std::vector<SdpMediaLine> sdpMediaLines(const std::string& sdp) {
  std::vector<SdpMediaLine> result;
  bool crlf = false;
  for (const auto& line : splitLines(sdp, crlf)) {
    // rfind with position 0 is a starts-with test: the search can match only at the beginning.
    if (line.rfind("m=", 0) == 0) {
      std::istringstream fields(line.substr(2));
      std::string kind;
      std::string port;
      fields >> kind >> port;
      std::string protocol;
      // The protocol is read and discarded, so every field left on the line is a format.
      fields >> protocol;
      SdpMediaLine entry;
      // The port is compared as text, so only a literal "0" counts as switched off. Lines of any
      // kind other than audio or video are neither media nor rejected.
      entry.media = (kind == "audio" || kind == "video") && port != "0";
      entry.rejected = (kind == "audio" || kind == "video") && port == "0";
      entry.video = kind == "video";
      for (std::string format; fields >> format;) {
        // Formats that are not numbers, or that are above 127, are left out of payloads.
        const auto payload = number(format);
        if (payload && *payload <= 127) entry.payloads.push_back(static_cast<int>(*payload));
      }
      result.push_back(entry);
    } else if (!result.empty()) {
      if (line.rfind("a=mid:", 0) == 0) result.back().mid = line.substr(6);
      // When a section has several direction lines, the last one wins.
      if (auto direction = attributeDirection(line)) result.back().direction = *direction;
      if (line.rfind("a=ssrc:", 0) == 0) {
        const auto space = line.find(' ');
        // The SSRC is the text between "a=ssrc:" and the first space, so "a=ssrc:1234 cname:x"
        // gives 1234.
        const auto ssrc = number(line.substr(7, space == std::string::npos ? std::string::npos : space - 7));
        if (ssrc && *ssrc <= 0xffffffffu) result.back().ssrcs.push_back(static_cast<std::uint32_t>(*ssrc));
      }
    }
  }
  return result;
}

std::optional<std::size_t> sdpLineOfStream(const std::string& local, const std::string& remote, bool video,
                                           std::uint32_t ssrc, int payload) {
  const auto remoteLines = sdpMediaLines(remote);
  // The first remote section that names the SSRC decides the answer, whether the stream is
  // accepted or refused.
  for (std::size_t i = 0; i < remoteLines.size(); ++i) {
    const auto& line = remoteLines[i];
    if (std::find(line.ssrcs.begin(), line.ssrcs.end(), ssrc) == line.ssrcs.end()) continue;
    if (line.media && line.video == video) return i;
    return std::nullopt;  // named on a line of the other kind, or switched off: nothing of ours
  }
  // Fallback on the payload type: the local section must be the only one of its kind that lists
  // it.
  std::optional<std::size_t> found;
  const auto localLines = sdpMediaLines(local);
  for (std::size_t i = 0; i < localLines.size(); ++i) {
    const auto& line = localLines[i];
    if (!line.media || line.video != video) continue;
    if (std::find(line.payloads.begin(), line.payloads.end(), payload) == line.payloads.end()) continue;
    // A second match makes the answer ambiguous. For example, two video sections that both list 96
    // give none.
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

std::string withSdpDirections(const std::string& sdp, const std::vector<std::optional<Direction>>& directions) {
  bool crlf = false;
  const auto lines = splitLines(sdp, crlf);
  const std::string end = crlf ? "\r\n" : "\n";
  std::string out;
  // The index starts at -1 for the session part. Setting written to true there means nothing is
  // ever appended before the first "m=" line.
  int index = -1;
  bool written = true;
  auto wanted = [&]() -> std::optional<Direction> {
    // An index past the end of directions and an entry that is none both mean the section is left
    // as it is.
    if (index < 0 || static_cast<std::size_t>(index) >= directions.size()) return std::nullopt;
    return directions[static_cast<std::size_t>(index)];
  };
  // A media line without a direction attribute gets one at its end.
  auto closeSection = [&] {
    if (!written) {
      if (auto direction = wanted()) out += std::string("a=") + sdpName(*direction) + end;
    }
    written = true;
  };
  for (const auto& line : lines) {
    if (line.rfind("m=", 0) == 0) {
      // The previous section is closed before the index moves on, so an appended direction lands
      // at the end of its own section, just before the next "m=" line.
      closeSection();
      ++index;
      written = false;
    } else if (index >= 0 && attributeDirection(line)) {
      // A section counts as written even when its direction is kept, so it never gets a second
      // direction line at its end.
      written = true;
      if (auto direction = wanted()) {
        // The line is replaced in place. If a section has several direction lines, each one is
        // replaced.
        out += std::string("a=") + sdpName(*direction) + end;
        continue;
      }
    }
    out += line + end;
  }
  // The last section has no following "m=" line to close it, so it is closed here.
  closeSection();
  return out;
}

namespace {

// An "a=fmtp" line with each parameter once, the first one kept.
std::string withoutRepeatedParameters(const std::string& line) {
  // Trace: "a=fmtp:96 a=1; b=2;a=3" gives "a=fmtp:96 a=1;b=2". Leading spaces of each pair and
  // empty pieces are dropped.
  const auto space = line.find(' ');
  if (space == std::string::npos) return line;
  std::string out = line.substr(0, space + 1);
  std::set<std::string> seen;
  bool first = true;
  std::istringstream pairs(line.substr(space + 1));
  for (std::string pair; std::getline(pairs, pair, ';');) {
    auto start = pair.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    pair.erase(0, start);
    // The key is the text before '='. A pair without '=' is keyed by its whole text.
    if (!seen.insert(pair.substr(0, pair.find('='))).second) continue;
    out += (first ? "" : ";") + pair;
    first = false;
  }
  return out;
}

}  // namespace

std::string withLocalStreams(const std::string& sdp, const std::vector<std::optional<SdpStream>>& streams) {
  bool crlf = false;
  const auto lines = splitLines(sdp, crlf);
  const std::string end = crlf ? "\r\n" : "\n";
  std::string out;
  int index = -1;
  auto stream = [&]() -> std::optional<SdpStream> {
    if (index < 0 || static_cast<std::size_t>(index) >= streams.size()) return std::nullopt;
    return streams[static_cast<std::size_t>(index)];
  };
  for (const auto& line : lines) {
    if (line.rfind("m=", 0) == 0) ++index;
    // Every existing "a=msid:" line inside a media section is dropped. The ones wanted are written
    // again after "a=mid:" below.
    if (index >= 0 && line.rfind("a=msid:", 0) == 0) continue;
    if (index >= 0 && line.rfind("a=ssrc:", 0) == 0) {
      const auto at = line.find(" msid:");
      if (at != std::string::npos) {
        // An ssrc line carrying msid is rewritten with this section's names. When the entry is
        // none, the line is dropped. Ssrc lines without msid pass through unchanged.
        if (auto named = stream()) out += line.substr(0, at) + " msid:" + named->stream + " " + named->track + end;
        continue;
      }
    }
    // Repeated fmtp parameters are removed in every section and also at session level.
    out += line.rfind("a=fmtp:", 0) == 0 ? withoutRepeatedParameters(line) + end : line + end;
    if (index >= 0 && line.rfind("a=mid:", 0) == 0) {
      // A section without an "a=mid:" line gets no msid line at all.
      if (auto named = stream()) out += "a=msid:" + named->stream + " " + named->track + end;
    }
  }
  return out;
}

namespace {

// The mids of the first "a=group:BUNDLE" line, in its order.
std::vector<std::string> bundledMids(const std::vector<std::string>& lines) {
  std::vector<std::string> mids;
  for (const auto& line : lines) {
    if (line.rfind("a=group:BUNDLE", 0) != 0) continue;
    // 14 is the length of "a=group:BUNDLE", so only the list of mids is left.
    std::istringstream fields(line.substr(14));
    for (std::string mid; fields >> mid;) mids.push_back(mid);
    break;
  }
  return mids;
}

bool bundled(const std::vector<std::string>& mids, const std::string& mid) {
  // An empty mid is never bundled, so a section without "a=mid:" keeps its own transport.
  return !mid.empty() && std::find(mids.begin(), mids.end(), mid) != mids.end();
}

}  // namespace

std::vector<int> transportLines(const std::string& sdp) {
  bool crlf = false;
  const auto lines = splitLines(sdp, crlf);
  const auto mids = bundledMids(lines);
  const auto media = sdpMediaLines(sdp);
  int tag = -1;
  for (std::size_t i = 0; i < media.size(); ++i) {
    // The loop does not stop at a match, so if two sections share the first mid, the later one is
    // the tag.
    if (!mids.empty() && media[i].mid == mids.front()) tag = static_cast<int>(i);
  }
  std::vector<int> result;
  for (std::size_t i = 0; i < media.size(); ++i) {
    // For example, with "a=group:BUNDLE 0 1" and sections with mids 0, 1 and 2, the result is [0,
    // 0, 2]. If no section has the first mid, each section maps to itself.
    result.push_back(tag >= 0 && bundled(mids, media[i].mid) ? tag : static_cast<int>(i));
  }
  return result;
}

std::string withBundleCredentials(const std::string& sdp) {
  bool crlf = false;
  const auto lines = splitLines(sdp, crlf);
  const auto mids = bundledMids(lines);
  // Without a bundle, the input is returned as it came, line endings included.
  if (mids.empty()) return sdp;
  // The sections: the session's, then one per media line.
  std::vector<std::vector<std::string>> sections(1);
  for (const auto& line : lines) {
    if (line.rfind("m=", 0) == 0) sections.emplace_back();
    sections.back().push_back(line);
  }
  auto midOf = [](const std::vector<std::string>& section) {
    for (const auto& line : section) {
      if (line.rfind("a=mid:", 0) == 0) return line.substr(6);
    }
    return std::string();
  };
  auto isCredential = [](const std::string& line) {
    return line.rfind("a=ice-ufrag:", 0) == 0 || line.rfind("a=ice-pwd:", 0) == 0;
  };
  std::vector<std::string> credentials;
  // Credentials come from the first section whose mid is the bundle's first mid and that has any.
  // The loop stops once they are found.
  for (std::size_t i = 1; i < sections.size() && credentials.empty(); ++i) {
    if (midOf(sections[i]) != mids.front()) continue;
    for (const auto& line : sections[i]) {
      if (isCredential(line)) credentials.push_back(line);
    }
  }
  const std::string end = crlf ? "\r\n" : "\n";
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // Replaced sections are the bundled ones other than the first. The session part and the
    // sections outside the bundle are copied as they are.
    const bool replaced = i > 0 && midOf(sections[i]) != mids.front() && bundled(mids, midOf(sections[i]));
    // The first line's credentials take the place of the line's own, or close the line.
    bool written = !replaced;
    for (const auto& line : sections[i]) {
      if (replaced && isCredential(line)) {
        // The first credential line of a replaced section writes the whole set, and every later
        // one is dropped.
        if (!std::exchange(written, true)) {
          for (const auto& credential : credentials) out += credential + end;
        }
        continue;
      }
      out += line + end;
    }
    // A replaced section that had no credentials of its own gets the set at its end.
    if (!written) {
      for (const auto& credential : credentials) out += credential + end;
    }
  }
  return out;
}

}  // namespace platform::gst
