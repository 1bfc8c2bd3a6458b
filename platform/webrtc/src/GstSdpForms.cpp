// The descriptions handed to and taken from webrtcbin: offers and answers made with the directions,
// codecs and streams asked for, descriptions rewritten into the form webrtcbin accepts and set,
// the directions both sides agreed on applied, and remote candidates added.
#define GST_USE_UNSTABLE_API
#include "GstPeerConnection.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "IceServerUrls.h"

namespace platform::gst {
namespace {

constexpr const char* kAudioCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2";
constexpr const char* kVideoCaps = "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";

std::vector<std::string> midsOf(const std::string& sdp) {
  std::vector<std::string> mids;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) mids.emplace_back();
    if (line.rfind("a=mid:", 0) == 0 && !mids.empty()) mids.back() = line.substr(6);
  }
  return mids;
}

std::string streamIdOf(const std::string& sdp) {
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const char* prefix : {"a=msid:", "msid:"}) {
      auto at = line.find(prefix);
      if (at == std::string::npos || (prefix[0] == 'm' && line.rfind("a=ssrc:", 0) != 0)) continue;
      auto rest = line.substr(at + std::char_traits<char>::length(prefix));
      auto space = rest.find(' ');
      auto id = rest.substr(0, space);
      if (!id.empty() && id != "-") return id;
    }
  }
  return "stream";
}

struct PromiseContext {
  WeakConnection connection;
  std::uint64_t pending;
  bool offer;
};
void dropPromiseContext(gpointer data) { delete static_cast<PromiseContext*>(data); }

// The error a webrtcbin promise replied with, or an empty text.
std::string promiseError(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "No reply";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply) return {};
  GError* error = nullptr;
  if (gst_structure_has_field(reply, "error")) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  if (!error) return {};
  std::string text = error->message;
  g_error_free(error);
  return text.empty() ? "Unknown error" : text;
}

struct SetContext {
  WeakConnection connection;
  std::uint64_t pending;
  bool local;
  RTCSessionDescription description;
};
void dropSetContext(gpointer data) { delete static_cast<SetContext*>(data); }

// The description with at least one media line, or none.
GstSDPMessage* parsedSdp(const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   sdp) != GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return nullptr;
  }
  return sdp;
}

GstWebRTCSDPType gstType(RTCSdpType type) {
  switch (type) {
    case RTCSdpType::offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case RTCSdpType::prAnswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case RTCSdpType::answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case RTCSdpType::rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

}  // namespace

void GstPeerConnection::addReceiveOnly(const RTCMediaConstraints& constraints) {
  for (bool video : {false, true}) {
    auto wanted = constraints.value(video ? kRTCMediaConstraintsOfferToReceiveVideo : kRTCMediaConstraintsOfferToReceiveAudio);
    if (wanted != std::string(kRTCMediaConstraintsValueTrue)) continue;
    bool present = false;
    {
      std::lock_guard lock(mutex_);
      for (const auto& transceiver : transceivers_) {
        present |= transceiver->mediaType() == (video ? RTCRtpMediaType::video : RTCRtpMediaType::audio);
      }
    }
    if (present) continue;
    GstCaps* caps = gst_caps_from_string(video ? kVideoCaps : kAudioCaps);
    GstWebRTCRTPTransceiver* gstTransceiver = nullptr;
    g_signal_emit_by_name(media_.webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                          &gstTransceiver);
    gst_caps_unref(caps);
    if (gstTransceiver) {
      ensureTransceiver(gstTransceiver, video);
      gst_object_unref(gstTransceiver);
    }
  }
}

RTCPeerConnection::SessionDescriptionCompletion GstPeerConnection::finishing(ErrorCompletion completion) {
  return [completion = std::move(completion)](std::optional<RTCSessionDescription>, std::optional<RTCError> error) {
    completion(std::move(error));
  };
}

void GstPeerConnection::offerAsync(const RTCMediaConstraints& constraints, SessionDescriptionCompletion completion) {
  const auto id = addPending(std::move(completion));
  if (id == 0) return;
  onMedia([constraints, id](GstPeerConnection& self) {
    if (!self.media_.webrtc) return self.finish(id, std::nullopt, "No media engine");
    self.describing_ = constraints;
    self.applyConstraints(constraints);
    self.addReceiveOnly(constraints);
    self.createDescription(true, id);
  });
}

void GstPeerConnection::answerAsync(const RTCMediaConstraints& constraints, SessionDescriptionCompletion completion) {
  const auto id = addPending(std::move(completion));
  if (id == 0) return;
  onMedia([constraints, id](GstPeerConnection& self) {
    if (!self.media_.webrtc) return self.finish(id, std::nullopt, "No media engine");
    self.describing_ = constraints;
    self.applyConstraints(constraints);
    self.createDescription(false, id);
  });
}

// "OfferToReceiveAudio" and "OfferToReceiveVideo" turn receiving on or off for every line of
// their kind; without them the directions stay as asked.
void GstPeerConnection::applyConstraints(const RTCMediaConstraints& constraints) {
  for (bool video : {false, true}) {
    auto wanted = constraints.value(video ? kRTCMediaConstraintsOfferToReceiveVideo : kRTCMediaConstraintsOfferToReceiveAudio);
    if (!wanted) continue;
    const bool receive = *wanted == kRTCMediaConstraintsValueTrue;
    if (!receive && *wanted != kRTCMediaConstraintsValueFalse) continue;
    std::lock_guard lock(mutex_);
    for (const auto& transceiver : transceivers_) {
      if (transceiver->mediaType() != (video ? RTCRtpMediaType::video : RTCRtpMediaType::audio)) continue;
      transceiver->setDirection(directionOf(sends(transceiver->direction()), receive));
    }
  }
}

// Our transceiver of each media line: by the line's index once webrtcbin has given it one, and
// the others in webrtcbin's order for the lines still free (a first offer's).
std::vector<std::shared_ptr<RTCRtpTransceiver>> GstPeerConnection::transceiversByLine(std::size_t lines) {
  std::vector<std::shared_ptr<RTCRtpTransceiver>> result(lines);
  GArray* list = nullptr;
  g_signal_emit_by_name(media_.webrtc, "get-transceivers", &list);
  if (!list) return result;
  std::vector<std::shared_ptr<RTCRtpTransceiver>> unplaced;
  {
    std::lock_guard lock(mutex_);
    for (guint i = 0; i < list->len; ++i) {
      auto* gstTransceiver = g_array_index(list, GstWebRTCRTPTransceiver*, i);
      guint index = G_MAXUINT;
      g_object_get(gstTransceiver, "mlineindex", &index, nullptr);
      auto found = byGstTransceiver_.find(gstTransceiver);
      auto ours = found == byGstTransceiver_.end() ? nullptr : found->second;
      if (index < lines) {
        result[index] = ours;
      } else {
        unplaced.push_back(ours);
      }
    }
  }
  g_array_unref(list);
  auto next = unplaced.begin();
  for (auto& entry : result) {
    if (!entry && next != unplaced.end()) entry = *next++;
  }
  return result;
}

// webrtcbin's description with each line's direction as asked: an offer's what the transceiver
// asks (no more than webrtcbin can do on that line), an answer's also no more than the offer
// allows.
std::string GstPeerConnection::withRequestedDirections(bool offer, const std::string& sdp) {
  const auto lines = sdpMediaLines(sdp);
  const auto transceivers = transceiversByLine(lines.size());
  written_.assign(lines.size(), std::nullopt);
  std::vector<std::optional<Direction>> directions(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].media) continue;
    written_[i] = lines[i].direction;
    if (!transceivers[i]) continue;
    auto direction = intersected(transceivers[i]->direction(), lines[i].direction);
    if (!offer && i < remoteDirections_.size()) direction = intersected(direction, reversed(remoteDirections_[i]));
    directions[i] = direction;
  }
  return withSdpDirections(sdp, directions);
}

// A description as webrtcbin is to see it: its transceivers keep their first directions (it
// refuses to change them), so every line carries what webrtcbin itself wrote (local) or both
// directions (remote); the valves do what the real directions ask. A line switched off (port 0)
// counts as inactive here, yet webrtcbin reads its direction too: it gets the same as the others,
// so that opening the line again later changes no direction of webrtcbin's.
std::string GstPeerConnection::forWebrtcbin(bool local, const std::string& sdp) {
  const auto lines = sdpMediaLines(sdp);
  auto& recorded = local ? localDirections_ : remoteDirections_;
  recorded.assign(lines.size(), Direction::inactive);
  std::vector<std::optional<Direction>> directions(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].media && !lines[i].rejected) continue;
    if (lines[i].media) recorded[i] = lines[i].direction;
    if (!local) {
      directions[i] = Direction::sendRecv;
    } else if (i < written_.size() && written_[i]) {
      directions[i] = written_[i];
    }
  }
  if (local) return withSdpDirections(sdp, directions);
  // webrtcbin takes one set of ICE credentials per bundle; the lines share the first line's
  // transport, and so do their candidates.
  {
    std::lock_guard lock(mutex_);
    remoteTransportLines_ = transportLines(sdp);
  }
  return withBundleCredentials(withSdpDirections(sdp, directions));
}

// After a completed exchange each line sends and receives what both sides agreed on.
void GstPeerConnection::applyNegotiatedDirections() {
  if (!media_.pipeline) return;
  const auto lines = std::min(localDirections_.size(), remoteDirections_.size());
  const auto transceivers = transceiversByLine(lines);
  for (std::size_t i = 0; i < lines; ++i) {
    if (!transceivers[i]) continue;
    const auto agreed = intersected(localDirections_[i], reversed(remoteDirections_[i]));
    for (auto& branch : media_.branches) {
      if (branch.transceiver != transceivers[i]) continue;
      branch.negotiatedSend = sends(agreed);
      openSendValve(branch);
    }
    std::lock_guard lock(mutex_);
    auto& receiving = receiving_[transceivers[i].get()];
    receiving.open = receives(agreed);
    for (auto* valve : receiving.valves) g_object_set(valve, "drop", receiving.open ? FALSE : TRUE, nullptr);
  }
}

void GstPeerConnection::createDescription(bool offer, std::uint64_t pending) {
  auto* context = new PromiseContext{weak_from_this(), pending, offer};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* reply, gpointer data) {
        auto* carried = static_cast<PromiseContext*>(data);
        if (auto self = carried->connection.lock()) self->onDescriptionCreated(carried->offer, carried->pending, reply);
      },
      context, dropPromiseContext);
  g_signal_emit_by_name(media_.webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
  gst_promise_unref(promise);
}

void GstPeerConnection::onDescriptionCreated(bool offer, std::uint64_t pending, GstPromise* promise) {
  if (auto error = promiseError(promise); !error.empty()) return finish(pending, std::nullopt, error);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* description = nullptr;
  if (reply) {
    gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  }
  if (!description) return finish(pending, std::nullopt, std::nullopt);  // no description and no error
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(description);
  // The directions are written on the media thread, where the descriptions are set.
  onMedia([offer, pending, sdp = std::move(sdp)](GstPeerConnection& self) mutable {
    self.finishDescription(offer, pending, std::move(sdp));
  });
}

void GstPeerConnection::finishDescription(bool offer, std::uint64_t pending, std::string sdp) {
  if (!media_.webrtc) return finish(pending, std::nullopt, "No media engine");
  // A line of the remote offer that no transceiver of ours took has one of webrtcbin's now: it
  // answers as asked too, not as webrtcbin's receive-only default.
  syncTransceivers();
  applyConstraints(describing_);
  sdp = withRequestedDirections(offer, sdp);
  const auto lines = sdpMediaLines(sdp);
  const auto transceivers = transceiversByLine(lines.size());
  // An offer lists every video codec sent and received here; a line whose branch only gives
  // webrtcbin the format it receives does not send.
  if (offer) {
    if (const auto codecs = offeredVideoCodecs(); !codecs.empty()) {
      sdp = withVideoCodecs(sdp, std::vector<bool>(lines.size(), true), codecs);
    }
  }
  std::vector<std::optional<Direction>> receiveOnly(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const auto& branch : media_.branches) {
      if (lines[i].media && transceivers[i] && branch.transceiver == transceivers[i] && branch.codec.receiveOnly) {
        receiveOnly[i] = directionOf(false, receives(lines[i].direction));
      }
    }
  }
  if (std::any_of(receiveOnly.begin(), receiveOnly.end(), [](const auto& direction) { return direction.has_value(); })) {
    sdp = withSdpDirections(sdp, receiveOnly);
  }
  if (!offer && std::find(refusedLines_.begin(), refusedLines_.end(), true) != refusedLines_.end()) {
    sdp = withRefusedLines(sdp, refusedLines_);
  }
  // Each sending line names its track and stream in place of webrtcbin's generated names.
  std::vector<std::optional<SdpStream>> streams(lines.size());
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto track = transceivers[i] ? transceivers[i]->sender()->track() : nullptr;
      auto stream = transceivers[i] ? streamIds_.find(transceivers[i].get()) : streamIds_.end();
      if (!lines[i].media || !sends(lines[i].direction) || receiveOnly[i] || !track || stream == streamIds_.end()) {
        continue;
      }
      streams[i] = SdpStream{stream->second, track->trackId()};
    }
  }
  finish(pending, RTCSessionDescription(offer ? RTCSdpType::offer : RTCSdpType::answer, withLocalStreams(sdp, streams)),
         std::nullopt);
}

void GstPeerConnection::setLocalDescriptionAsync(const RTCSessionDescription& description, ErrorCompletion completion) {
  const auto id = addPending(finishing(std::move(completion)));
  if (id == 0) return;
  onMedia([description, id](GstPeerConnection& self) { self.setDescription(true, description, id); });
}

void GstPeerConnection::setRemoteDescriptionAsync(const RTCSessionDescription& description, ErrorCompletion completion) {
  const auto id = addPending(finishing(std::move(completion)));
  if (id == 0) return;
  onMedia([description, id](GstPeerConnection& self) { self.setDescription(false, description, id); });
}

void GstPeerConnection::setDescription(bool local, const RTCSessionDescription& description, std::uint64_t pending) {
  if (!media_.webrtc) return finish(pending, std::nullopt, "No media engine");
  const auto text =
      description.type() == RTCSdpType::rollback ? description.sdp() : forWebrtcbin(local, description.sdp());
  GstSDPMessage* sdp = parsedSdp(text);
  if (!sdp) return finish(pending, std::nullopt, "The session description cannot be parsed");
  gst_sdp_message_free(sdp);
  // webrtcbin carries the lines of one offer on one bundled transport only: an answer that
  // declines the bundle leaves lines without media, so the connection fails instead.
  if (!local && (description.type() == RTCSdpType::answer || description.type() == RTCSdpType::prAnswer)) {
    const auto lines = sdpMediaLines(description.sdp());
    const auto transports = transportLines(description.sdp());
    std::set<int> used;
    for (std::size_t i = 0; i < lines.size() && i < transports.size(); ++i) {
      if (lines[i].media) used.insert(transports[i]);
    }
    if (used.size() > 1) {
      logger_.error("The answer declines bundling: its media lines would each need a transport of their own, "
                    "which this connection does not carry; the connection fails");
      {
        std::lock_guard lock(mutex_);
        delivered_.iceConnection = static_cast<int>(RTCIceConnectionState::failed);
      }
      toDelegate([](RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
        delegate.peerConnectionDidChangeIceConnectionState(connection, RTCIceConnectionState::failed);
      });
      return finish(pending, std::nullopt, "The answer declines bundling");
    }
  }
  // A local offer lists what may be sent; the answers settle what is.
  const bool settles = description.type() != RTCSdpType::rollback && !(local && description.type() == RTCSdpType::offer);
  const auto rebuilt = settles ? conformBranches(description.sdp()) : std::vector<std::pair<GstPad*, int>>{};
  auto emit = [local, description, pending, text](GstPeerConnection& self) {
    self.emitDescription(local, description, pending, text);
  };
  if (rebuilt.empty()) return emit(*this);
  awaitCaps(rebuilt, std::move(emit));
}

void GstPeerConnection::emitDescription(bool local, const RTCSessionDescription& description, std::uint64_t pending,
                                        const std::string& text) {
  if (!media_.webrtc) return finish(pending, std::nullopt, "No media engine");
  GstSDPMessage* sdp = parsedSdp(text);
  if (!sdp) return finish(pending, std::nullopt, "The session description cannot be parsed");
  GstWebRTCSessionDescription* gstDescription = gst_webrtc_session_description_new(gstType(description.type()), sdp);
  if (local && description.type() != RTCSdpType::rollback) {
    // webrtcbin gathers as soon as it has the description, before its reply: the candidates it
    // finds then already name their line.
    std::lock_guard lock(mutex_);
    localMids_ = midsOf(description.sdp());
  }
  auto* context = new SetContext{weak_from_this(), pending, local, description};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* reply, gpointer data) {
        auto* carried = static_cast<SetContext*>(data);
        if (auto self = carried->connection.lock()) {
          self->onDescriptionSet(carried->local, carried->description, carried->pending, reply);
        }
      },
      context, dropSetContext);
  g_signal_emit_by_name(media_.webrtc, local ? "set-local-description" : "set-remote-description", gstDescription,
                        promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(gstDescription);
}

void GstPeerConnection::onDescriptionSet(bool local, const RTCSessionDescription& description, std::uint64_t pending,
                                         GstPromise* promise) {
  auto error = promiseError(promise);
  // Back on the media thread: webrtcbin is not to be called from its own reply.
  onMedia([local, description, pending, error](GstPeerConnection& self) {
    if (!error.empty()) return self.finish(pending, std::nullopt, error);
    {
      std::lock_guard lock(self.mutex_);
      self.described_ = true;
      if (local) {
        self.localDescription_ = description;
        self.localMids_ = midsOf(description.sdp());
      } else {
        self.remoteMids_ = midsOf(description.sdp());
        self.remoteStreamId_ = streamIdOf(description.sdp());
        if (description.type() != RTCSdpType::rollback) self.remoteSdp_ = description.sdp();
      }
    }
    self.syncTransceivers();
    self.placeReceivedStreams();
    if (description.type() == RTCSdpType::answer || description.type() == RTCSdpType::prAnswer) {
      self.applyNegotiatedDirections();
      self.keepAgreedCodecs(description.sdp());
    }
    self.finish(pending, std::nullopt, std::nullopt);
  });
}

void GstPeerConnection::syncTransceivers() {
  GArray* list = nullptr;
  g_signal_emit_by_name(media_.webrtc, "get-transceivers", &list);
  if (!list) return;
  for (guint i = 0; i < list->len; ++i) {
    auto* gstTransceiver = g_array_index(list, GstWebRTCRTPTransceiver*, i);
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    gchar* mid = nullptr;
    g_object_get(gstTransceiver, "kind", &kind, "mid", &mid, nullptr);
    auto transceiver = ensureTransceiver(gstTransceiver, kind == GST_WEBRTC_KIND_VIDEO);
    if (mid) {
      transceiver->setMid(mid);
      g_free(mid);
    }
  }
  g_array_unref(list);
}

// A transceiver that webrtcbin made for a line of a remote offer has no codecs of its own: in a
// later offer webrtcbin takes them from whatever receives its media, which may name no single
// payload type, and then cannot make the offer. It keeps the codecs its line agreed on.
void GstPeerConnection::keepAgreedCodecs(const std::string& sdp) {
  GstSDPMessage* message = parsedSdp(sdp);
  if (!message) return;
  GArray* list = nullptr;
  g_signal_emit_by_name(media_.webrtc, "get-transceivers", &list);
  for (guint i = 0; list && i < list->len; ++i) {
    auto* gstTransceiver = g_array_index(list, GstWebRTCRTPTransceiver*, i);
    guint line = G_MAXUINT;
    GstCaps* preferred = nullptr;
    g_object_get(gstTransceiver, "mlineindex", &line, "codec-preferences", &preferred, nullptr);
    if (preferred) {
      gst_caps_unref(preferred);
      continue;
    }
    const bool sending = std::any_of(media_.branches.begin(), media_.branches.end(), [&](const Branch& branch) {
      GstWebRTCRTPTransceiver* linked = nullptr;
      if (branch.webrtcSink) g_object_get(branch.webrtcSink, "transceiver", &linked, nullptr);
      if (linked) gst_object_unref(linked);
      return linked == gstTransceiver;
    });
    if (sending || line >= gst_sdp_message_medias_len(message)) continue;
    const GstSDPMedia* media = gst_sdp_message_get_media(message, line);
    if (gst_sdp_media_get_port(media) == 0) continue;
    GstCaps* caps = gst_caps_new_empty();
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const int payload = std::atoi(gst_sdp_media_get_format(media, f));
      if (GstCaps* format = gst_sdp_media_get_caps_from_media(media, payload)) {
        gst_structure_set_name(gst_caps_get_structure(format, 0), "application/x-rtp");
        caps = gst_caps_merge(caps, format);
      }
    }
    if (!gst_caps_is_empty(caps)) g_object_set(gstTransceiver, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
  }
  if (list) g_array_unref(list);
  gst_sdp_message_free(message);
}

void GstPeerConnection::addIceCandidateAsync(const RTCIceCandidate& candidate, ErrorCompletion completion) {
  const auto id = addPending(finishing(std::move(completion)));
  if (id == 0) return;
  onMedia([candidate, id](GstPeerConnection& self) {
    if (!self.media_.webrtc) return self.finish(id, std::nullopt, "No media engine");
    // The end of the candidates: nothing to hand over.
    if (candidate.sdp().empty() || candidate.sdp() == "a=end-of-candidates") {
      return self.finish(id, std::nullopt, std::nullopt);
    }
    if (!isCandidateLine(candidate.sdp())) return self.finish(id, std::nullopt, "The ICE candidate cannot be parsed");
    auto line = candidate.sdp().rfind("a=", 0) == 0 ? candidate.sdp().substr(2) : candidate.sdp();
    auto index = candidate.sdpMLineIndex();
    if (candidate.sdpMid()) {
      std::lock_guard lock(self.mutex_);
      for (std::size_t i = 0; i < self.remoteMids_.size(); ++i) {
        if (self.remoteMids_[i] == *candidate.sdpMid()) index = static_cast<std::int32_t>(i);
      }
    }
    if (index < 0) return self.finish(id, std::nullopt, "The ICE candidate names no media line");
    {
      std::lock_guard lock(self.mutex_);
      if (static_cast<std::size_t>(index) < self.remoteTransportLines_.size()) {
        index = self.remoteTransportLines_[static_cast<std::size_t>(index)];
      }
    }
    // webrtcbin reports nothing about an added candidate: handing it over is the success.
    g_signal_emit_by_name(self.media_.webrtc, "add-ice-candidate", static_cast<guint>(index), line.c_str());
    self.finish(id, std::nullopt, std::nullopt);
  });
}

}  // namespace platform::gst
