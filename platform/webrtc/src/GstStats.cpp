// The connection's statistics: webrtcbin's report read on the media thread and turned into the
// legacy reports of the sent and received streams.
#define GST_USE_UNSTABLE_API
#include "GstPeerConnection.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include "GstEngine.h"

namespace platform::gst {
namespace {

// One stream the statistics report on, taken on the media thread.
struct StatsStream {
  bool sent = false;
  bool video = false;
  std::uint32_t ssrc = 0;
  std::string trackId;
  std::string codec;
  std::shared_ptr<GstPeerConnection::Meter> meter;
  bool letThrough = true;  // received: decoded here and not held back by the last exchange
};

// What webrtcbin lists of one RTP stream.
struct Listed {
  RtpCounts counts;
  std::string codecId;
};

std::int64_t integerField(const GstStructure* structure, const char* name) {
  const GValue* value = gst_structure_get_value(structure, name);
  if (!value) return 0;
  switch (G_VALUE_TYPE(value)) {
    case G_TYPE_INT: return g_value_get_int(value);
    case G_TYPE_UINT: return g_value_get_uint(value);
    case G_TYPE_INT64: return g_value_get_int64(value);
    case G_TYPE_UINT64: return static_cast<std::int64_t>(std::min<guint64>(g_value_get_uint64(value), INT64_MAX));
    default: return 0;
  }
}

// The sent and received RTP streams of webrtcbin's statistics by SSRC, and the clock rate of
// each codec entry (which tells audio from video where no branch names the stream).
struct GstStats {
  std::map<std::uint32_t, Listed> sent;
  std::map<std::uint32_t, Listed> received;
  std::map<std::string, int> clockRates;
};

GstStats readGstStats(const GstStructure* reply) {
  GstStats stats;
  if (!reply) return stats;
  const int fields = gst_structure_n_fields(reply);
  for (int i = 0; i < fields; ++i) {
    const char* id = gst_structure_nth_field_name(reply, i);
    const GValue* value = gst_structure_get_value(reply, id);
    if (!value || G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE) continue;
    const GstStructure* entry = gst_value_get_structure(value);
    GstWebRTCStatsType type{};
    if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    const auto ssrc = static_cast<std::uint32_t>(integerField(entry, "ssrc"));
    const char* codecId = gst_structure_get_string(entry, "codec-id");
    if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
      stats.sent[ssrc] = {{integerField(entry, "packets-sent"), integerField(entry, "bytes-sent"), 0}, codecId ? codecId : ""};
    } else if (type == GST_WEBRTC_STATS_INBOUND_RTP) {
      stats.received[ssrc] = {{integerField(entry, "packets-received"), integerField(entry, "bytes-received"),
                               std::max<std::int64_t>(integerField(entry, "packets-lost"), 0)},
                              codecId ? codecId : ""};
    } else if (type == GST_WEBRTC_STATS_CODEC) {
      stats.clockRates[id] = static_cast<int>(integerField(entry, "clock-rate"));
    }
  }
  return stats;
}

// The legacy "ssrc" reports: one per sent stream of ours and per received stream, each of the
// kind its branch or codec gives (webrtcbin's own "kind" is wrong once lines share a transport),
// with the stream's totals over the call.
// A received stream that stalls, or decodes again, is logged once each time.
void watchDecoding(const StatsStream& stream, std::int64_t packets, DecodeWatch& watch, const Logger& logger) {
  const auto decoded = stream.meter->decoded.load();
  const auto change = watch.update(stream.ssrc, packets, decoded, stream.letThrough && stream.meter->decodes);
  if (change == DecodeWatch::Change::none) return;
  const std::string what = std::string("Received ") + (stream.video ? "video" : "audio") + " of SSRC " +
                           std::to_string(stream.ssrc) + (stream.video ? " reaches its track" : " reaches its output");
  if (change == DecodeWatch::Change::resumed) return logger.info(what + " again");
  logger.warning(what + " no more: its packets keep arriving, and its decoded frames stay at " +
                 std::to_string(decoded));
}

std::vector<RTCLegacyStatsReport> legacyReports(const std::vector<StatsStream>& streams, const GstStats& stats,
                                                bool everyReceived, StreamTotals& totals, DecodeWatch& watch,
                                                const Logger& logger) {
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  std::vector<RTCLegacyStatsReport> reports;
  auto add = [&](const StatsStream& stream, const RtpCounts& counts) {
    std::map<std::string, std::string> values{
        {"ssrc", std::to_string(stream.ssrc)},
        {"mediaType", stream.video ? "video" : "audio"},
        {"transportId", "Channel-bundle"},
    };
    if (!stream.trackId.empty()) values["googTrackId"] = stream.trackId;
    if (!stream.codec.empty()) values["googCodecName"] = stream.codec;
    const auto& meter = stream.meter;
    if (stream.sent) {
      values["packetsSent"] = std::to_string(counts.packets);
      values["bytesSent"] = std::to_string(counts.bytes);
      if (stream.video) {
        values["googFrameWidthSent"] = std::to_string(meter ? meter->width.load() : 0);
        values["googFrameHeightSent"] = std::to_string(meter ? meter->height.load() : 0);
        values["framesHeld"] = std::to_string(meter ? meter->held.load() : 0);
      } else {
        // An input not measured yet (nothing reached its meter) has no level: it is not silent.
        if (const int level = meter ? meter->level.load() : -1; level >= 0) {
          values["audioInputLevel"] = std::to_string(level);
        }
      }
    } else {
      values["packetsReceived"] = std::to_string(counts.packets);
      values["bytesReceived"] = std::to_string(counts.bytes);
      values["packetsLost"] = std::to_string(counts.lost);
      if (meter && meter->decodes) {
        values["framesDecoded"] = std::to_string(meter->decoded.load());
        watchDecoding(stream, counts.packets, watch, logger);
      }
      if (stream.video) {
        values["googFrameWidthReceived"] = std::to_string(meter ? meter->width.load() : 0);
        values["googFrameHeightReceived"] = std::to_string(meter ? meter->height.load() : 0);
      } else {
        values["audioOutputLevel"] = std::to_string(meter ? std::max(meter->level.load(), 0) : 0);
      }
    }
    reports.emplace_back("ssrc", "ssrc_" + std::to_string(stream.ssrc) + (stream.sent ? "_send" : "_recv"), now,
                         std::move(values));
  };
  std::set<std::uint32_t> named;
  for (const auto& stream : streams) {
    const auto& table = stream.sent ? stats.sent : stats.received;
    auto found = table.find(stream.ssrc);
    add(stream, totals.update(stream.sent, stream.ssrc,
                              found == table.end() ? std::nullopt : std::optional<RtpCounts>(found->second.counts)));
    if (!stream.sent) named.insert(stream.ssrc);
  }
  if (!everyReceived) return reports;
  for (const auto& [ssrc, listed] : stats.received) {
    if (named.count(ssrc)) continue;
    auto rate = stats.clockRates.find(listed.codecId);
    if (rate == stats.clockRates.end() || (rate->second != 90000 && rate->second != 48000)) continue;
    add(StatsStream{false, rate->second == 90000, ssrc, {}, {}, nullptr}, totals.update(false, ssrc, listed.counts));
  }
  return reports;
}

struct StatsContext {
  asio::any_io_executor executor;
  std::shared_ptr<StreamTotals> totals;
  std::shared_ptr<DecodeWatch> watch;
  Logger logger;
  std::vector<StatsStream> streams;
  bool everyReceived = true;
  RTCPeerConnection::StatsCompletion completion;
  bool delivered = false;

  void deliver(std::vector<RTCLegacyStatsReport> reports) {
    if (std::exchange(delivered, true)) return;
    asio::post(executor, [completion = std::move(completion), reports = std::move(reports)]() mutable {
      completion(std::move(reports));
    });
  }
};

}  // namespace

void GstPeerConnection::statsForTrack(const std::shared_ptr<RTCMediaStreamTrack>& track, RTCStatsOutputLevel /*level*/,
                                      StatsCompletion completion) {
  // The completion is called once whatever happens: an empty list when the request cannot be
  // made or the connection goes first.
  auto shared = std::make_shared<StatsCompletion>(std::move(completion));
  auto deliverEmpty = [executor = executor_, shared] {
    asio::post(executor, [shared] { (*shared)({}); });
  };
  if (closed_.load()) return deliverEmpty();
  asio::post(mediaExecutor().executor(), [weak = weak_from_this(), track, shared, deliverEmpty] {
    auto self = weak.lock();
    if (!self || !self->media_.webrtc) return deliverEmpty();
    self->collectStats(track, [shared](std::vector<RTCLegacyStatsReport> reports) { (*shared)(std::move(reports)); });
  });
}

void GstPeerConnection::collectStats(const std::shared_ptr<RTCMediaStreamTrack>& track, StatsCompletion completion) {
  auto* context = new StatsContext{executor_, totals_, decodeWatch_, logger_, {}, track == nullptr, std::move(completion)};
  for (const auto& branch : media_.branches) {
    const bool video = branch.transceiver->mediaType() == RTCRtpMediaType::video;
    const auto sending = branch.transceiver->sender()->track();
    // A line that only receives has no stream going out.
    if ((track && sending != track) || branch.codec.receiveOnly) continue;
    context->streams.push_back({true, video, static_cast<std::uint32_t>(std::stoul(branch.ssrc)),
                                sending ? sending->trackId() : std::string(), branch.codec.name, branch.meter});
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& transceiver : transceivers_) {
      auto found = receiving_.find(transceiver.get());
      const auto& remote = transceiver->receiver()->track();
      if (found == receiving_.end() || (track && remote != track)) continue;
      for (const auto& [ssrc, meter] : found->second.meters) {
        context->streams.push_back({false, transceiver->mediaType() == RTCRtpMediaType::video, ssrc,
                                    remote ? remote->trackId() : std::string(), found->second.codecs[ssrc], meter,
                                    found->second.open});
      }
    }
  }
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* reply, gpointer data) {
        auto* carried = static_cast<StatsContext*>(data);
        GstStats stats;
        if (gst_promise_wait(reply) == GST_PROMISE_RESULT_REPLIED) stats = readGstStats(gst_promise_get_reply(reply));
        carried->deliver(legacyReports(carried->streams, stats, carried->everyReceived, *carried->totals,
                                       *carried->watch, carried->logger));
      },
      context, [](gpointer data) {
        auto* carried = static_cast<StatsContext*>(data);
        carried->deliver({});  // never replied: the connection went first
        delete carried;
      });
  g_signal_emit_by_name(media_.webrtc, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

}  // namespace platform::gst
