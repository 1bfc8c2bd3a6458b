// The codecs of the connection's media: the ones this engine encodes and decodes, the list an
// offer carries, and the payload format each media line of a settled exchange sends.
#define GST_USE_UNSTABLE_API
#include "GstPeerConnection.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string_view>
#include <utility>

#include "GstEngine.h"

namespace platform::gst {
namespace {

// Audio is always offered and preferred as Opus with this payload type.
constexpr int kOpusPayload = 111;

// The payload type a codec is offered with.
int defaultPayload(const std::string& name) {
  // H264 gets 102, VP9 gets 98, and VP8 or any other name gets 96.
  if (name == kRTCVideoCodecH264Name) return 102;
  if (name == kRTCVideoCodecVp9Name) return 98;
  return 96;
}

// A name without an element gives nullptr, which encodes treats as not sendable.
const char* videoEncoderElement(const std::string& name) {
  if (name == kRTCVideoCodecVp8Name) return "vp8enc";
  if (name == kRTCVideoCodecVp9Name) return "vp9enc";
  if (name == kRTCVideoCodecH264Name) return "openh264enc";
  return nullptr;
}

const char* videoDecoderElement(const std::string& name) {
  if (name == kRTCVideoCodecVp8Name) return "vp8dec";
  if (name == kRTCVideoCodecVp9Name) return "vp9dec";
  if (name == kRTCVideoCodecH264Name) return "openh264dec";
  return nullptr;
}

// Different lengths are unequal without comparing; bytes go through unsigned char so that tolower
// is defined for bytes above 127.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A format parameter value, safe inside a caps text: letters, digits and a few signs only.
bool plainParameter(const std::string& text) {
  // "42e01f" passes; "", "a b" and "x;y" do not.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

// For video this returns the first factory codec that encodes; with no factory, or none that
// encodes, it returns VP8 with payload type 96.
GstPeerConnection::SendCodec GstPeerConnection::preferredCodec(bool video) const {
  if (!video) return {"OPUS", kOpusPayload, {}};
  if (encoderFactory_) {
    for (const auto& info : encoderFactory_->supportedCodecs()) {
      if (encodes(info.name())) return {info.name(), defaultPayload(info.name()), info.parameters()};
    }
  }
  return {kRTCVideoCodecVp8Name, defaultPayload(kRTCVideoCodecVp8Name), {}};
}

// The element must be installed. With no factory only VP8 counts; otherwise the first listed entry
// of that name must yield an encoder from createEncoder.
bool GstPeerConnection::encodes(const std::string& name) const {
  const char* element = videoEncoderElement(name);
  if (!element || !hasElement(element)) return false;
  if (!encoderFactory_) return name == kRTCVideoCodecVp8Name;
  for (const auto& info : encoderFactory_->supportedCodecs()) {
    if (info.name() == name) return encoderFactory_->createEncoder(info) != nullptr;
  }
  return false;
}

// This depends only on the decoder element being installed, not on the encoder factory.
bool GstPeerConnection::decodes(const std::string& name) {
  const char* element = videoDecoderElement(name);
  return element && hasElement(element);
}

std::vector<SdpVideoCodec> GstPeerConnection::offeredVideoCodecs() const {
  std::vector<SdpVideoCodec> codecs;
  if (!encoderFactory_) return codecs;  // webrtcbin's own list: the one codec sent
  for (const auto& info : encoderFactory_->supportedCodecs()) {
    // A codec is offered only when it can be both sent and received here.
    if (!encodes(info.name()) || !decodes(info.name())) continue;
    SdpVideoCodec codec{info.name(), defaultPayload(info.name()), info.parameters()};
    // OpenH264 sends constrained baseline only.
    if (info.name() == kRTCVideoCodecH264Name) {
      auto profile = codec.parameters.find("profile-level-id");
      // A profile-level-id of "42e01f" is kept and "640c1f" is dropped; an H264 entry without a
      // profile is kept.
      if (profile != codec.parameters.end() && !equalsIgnoringCase(profile->second.substr(0, 2), "42")) continue;
    }
    // Entries that sameVideoCodec finds equal to an earlier one are dropped, so the first
    // occurrence keeps its place.
    if (std::none_of(codecs.begin(), codecs.end(),
                     [&](const auto& listed) { return sameVideoCodec(listed, codec.name, codec.parameters); })) {
      codecs.push_back(std::move(codec));
    }
  }
  return codecs;
}

// This parses the description's media lines and, for each line, picks a codec to send (or only to
// receive) and gives it to the next unused branch of the same kind. It returns the sink pad and
// payload of every branch it rebuilt, and records in refusedLines_ the video lines that can do
// neither.
std::vector<std::pair<GstPad*, int>> GstPeerConnection::conformBranches(const std::string& sdp) {
  // Each media line's first format the engine sends, in the description's order of preference.
  struct Line {
    bool video;
    std::vector<std::string> formats;
    // Keyed by payload type text; for example "96" maps to "VP8", and "102" maps to that format's
    // fmtp key/value pairs.
    std::map<std::string, std::string> names;
    std::map<std::string, std::map<std::string, std::string>> parameters;
  };
  std::vector<Line> lines;
  std::istringstream input(sdp);
  for (std::string line; std::getline(input, line);) {
    // Descriptions use CRLF, and getline leaves the '\r' in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // For example, "m=video 9 UDP/TLS/RTP/SAVPF 96 98" gives media "video", port "9" and formats
    // "96" and "98".
    if (line.rfind("m=", 0) == 0) {
      std::istringstream fields(line.substr(2));
      std::string media, port, proto;
      fields >> media >> port >> proto;
      Line entry{media == "video", {}, {}, {}};
      for (std::string format; fields >> format;) entry.formats.push_back(format);
      // Every media line gets an entry, even when switched off, so that indices match
      // refusedLines_ and the description's line order.
      lines.push_back(std::move(entry));
      // A line switched off (port 0) sends nothing: its branch stays as it is.
      if ((media != "video" && media != "audio") || port == "0") lines.back().formats.clear();
    } else if (!lines.empty() && line.rfind("a=rtpmap:", 0) == 0) {
      auto space = line.find(' ');
      if (space == std::string::npos) continue;
      auto name = line.substr(space + 1);
      // For example, "a=rtpmap:96 VP8/90000" maps "96" to "VP8"; attributes attach to the latest
      // media line, and any before the first one are ignored.
      lines.back().names[line.substr(9, space - 9)] = name.substr(0, name.find('/'));
    } else if (!lines.empty() && line.rfind("a=fmtp:", 0) == 0) {
      auto space = line.find(' ');
      if (space == std::string::npos) continue;
      // For example, "a=fmtp:102 profile-level-id=42e01f;packetization-mode=1" gives two entries
      // for "102"; a pair without '=' is skipped.
      auto& parameters = lines.back().parameters[line.substr(7, space - 7)];
      std::istringstream pairs(line.substr(space + 1));
      for (std::string pair; std::getline(pairs, pair, ';');) {
        while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
        auto equals = pair.find('=');
        if (equals != std::string::npos) parameters[pair.substr(0, equals)] = pair.substr(equals + 1);
      }
    }
  }
  std::vector<std::pair<GstPad*, int>> rebuilt;
  // This marks branches already given a line, so two lines of one kind go to distinct branches in
  // order.
  std::vector<bool> taken(media_.branches.size(), false);
  refusedLines_.assign(lines.size(), false);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const auto& line = lines[index];
    std::optional<SendCodec> chosen;
    std::optional<SendCodec> receivable;  // the first video format only decoded here
    for (const auto& format : line.formats) {
      auto name = line.names.find(format);
      int payload = 0;
      try {
        payload = std::stoi(format);
      } catch (const std::exception&) {
        // Non-numeric formats such as "webrtc-datachannel" are skipped.
        continue;
      }
      // Formats without an rtpmap entry, or outside 0–127, are skipped.
      if (name == line.names.end() || payload < 0 || payload > 127) continue;
      // The parameters are copied so that the trimming below leaves the parsed line as it is.
      auto parameters = line.parameters.count(format) ? line.parameters.at(format) : std::map<std::string, std::string>{};
      // One unsafe key or value rejects the whole format, because the parameters end up in caps
      // text.
      if (!std::all_of(parameters.begin(), parameters.end(),
                       [](const auto& entry) { return plainParameter(entry.first) && plainParameter(entry.second); })) {
        continue;
      }
      if (!line.video) {
        // Only Opus is taken for audio, with the description's payload and no parameters; other
        // audio formats are passed over.
        if (equalsIgnoringCase(name->second, "OPUS")) chosen = SendCodec{"OPUS", payload, {}};
      } else {
        std::string codec;
        for (const char* known : {kRTCVideoCodecH264Name, kRTCVideoCodecVp8Name, kRTCVideoCodecVp9Name}) {
          if (equalsIgnoringCase(name->second, known)) codec = known;
        }
        // A line sends a codec that is both sent and received here.
        if (codec.empty() || !decodes(codec)) continue;
        // Only the parameters that describe the stream; the rest stay with the description.
        std::erase_if(parameters, [](const auto& entry) {
          return entry.first != "profile-level-id" && entry.first != "packetization-mode" &&
                 entry.first != "level-asymmetry-allowed" && entry.first != "profile-id";
        });
        // OpenH264 sends constrained baseline in non-interleaved packets; a format without a
        // profile means baseline.
        bool sendable = encodes(codec);
        if (codec == kRTCVideoCodecH264Name) {
          auto profile = parameters.find("profile-level-id");
          sendable = sendable && parameters["packetization-mode"] == "1" &&
                     (profile == parameters.end() ||
                      (profile->second.size() == 6 && equalsIgnoringCase(profile->second.substr(0, 2), "42")));
          if (parameters["packetization-mode"].empty()) parameters.erase("packetization-mode");
        }
        if (!sendable) {
          // Only the first decodable but unsendable format is kept; the loop goes on looking for a
          // sendable one.
          if (!receivable) receivable = SendCodec{codec, payload, parameters, true};
          continue;
        }
        chosen = SendCodec{codec, payload, parameters};
      }
      // The first sendable format in the description's order ends the search.
      if (chosen) break;
    }
    // A live video line with nothing sendable falls back to receive-only. With nothing decodable
    // either, it is refused, `chosen` stays empty and no branch is touched.
    if (!chosen && line.video && !line.formats.empty()) {
      if (receivable) {
        logger_.info("No video format of the description can be sent from here: the video line only receives " +
                     receivable->name + " with payload type " + std::to_string(receivable->payload));
      } else {
        logger_.warning("No video format of the description can be sent or decoded here: the video line is refused");
        refusedLines_[index] = true;
      }
      chosen = receivable;
    }
    if (!chosen) continue;
    for (std::size_t i = 0; i < media_.branches.size(); ++i) {
      auto& branch = media_.branches[i];
      if (taken[i] || (branch.transceiver->mediaType() == RTCRtpMediaType::video) != line.video) continue;
      taken[i] = true;
      // A branch already on this codec is marked taken but is neither rebuilt nor returned.
      if (branch.codec == *chosen) break;
      if (!chosen->receiveOnly) {
        logger_.info("Sending " + chosen->name + " with payload type " + std::to_string(chosen->payload));
      }
      branch.codec = *chosen;
      rebuildBranch(branch);
      // The payload is returned with the pad so that the caller can act on the rebuilt branch's
      // sending pad.
      rebuilt.emplace_back(branch.webrtcSink, chosen->payload);
      break;
    }
  }
  return rebuilt;
}

}  // namespace platform::gst
