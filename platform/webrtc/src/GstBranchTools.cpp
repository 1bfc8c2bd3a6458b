/*
 * Helpers shared by the sending and receiving branches. attachMeter stores a meter on a level
 * element, and readLevel finds it again from that element's level messages and turns the peaks
 * into a linear level. The file also adds buffer probes to a pad, answers caps queries with any
 * RTP, and makes the remote track a receiver starts with.
 */
#include "GstBranchTools.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform::gst {
namespace {

// attachMeter stores the meter under this key and readLevel looks it up under it, so both must use
// the same text.
constexpr const char* kMeterKey = "korveli-meter";

}  // namespace

void attachMeter(GstElement* level, const std::shared_ptr<GstPeerConnection::Meter>& meter) {
  // The element owns a heap copy of the shared pointer, and dropMeter frees it when the element is
  // finalised or the key is set again.
  g_object_set_data_full(G_OBJECT(level), kMeterKey, new std::shared_ptr<GstPeerConnection::Meter>(meter), dropMeter);
}

void dropMeter(gpointer data) { delete static_cast<std::shared_ptr<GstPeerConnection::Meter>*>(data); }

void probeBuffers(GstElement* element, const char* padName, GstPadProbeCallback probe, gpointer data,
                  GDestroyNotify drop) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  // The probe id is not kept, so the probe stays as long as the pad does.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, data, drop);
  gst_object_unref(pad);
}

GstPadProbeReturn answerAnyCaps(GstQuery* query) {
  if (!query || GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* filter = nullptr;
  gst_query_parse_caps(query, &filter);
  // If the asker gave a filter, it gets that filter back; otherwise it gets a bare RTP caps with
  // no fields.
  GstCaps* any = filter ? gst_caps_ref(filter) : gst_caps_new_empty_simple("application/x-rtp");
  gst_query_set_caps_result(query, any);
  gst_caps_unref(any);
  return GST_PAD_PROBE_HANDLED;
}

std::shared_ptr<RTCMediaStreamTrack> receiverTrack(bool video, std::string id) {
  // A null source marks the track as remote.
  if (video) return std::make_shared<RTCVideoTrack>(nullptr, std::move(id));
  return std::make_shared<RTCAudioTrack>(nullptr, std::move(id));
}

// A level element's report: its loudest channel's peak as a linear level from 0 to 32767.
void readLevel(GstMessage* message) {
  auto* slot = static_cast<std::shared_ptr<GstPeerConnection::Meter>*>(
      g_object_get_data(G_OBJECT(GST_MESSAGE_SRC(message)), kMeterKey));
  const GstStructure* structure = gst_message_get_structure(message);
  const GValue* peaks = structure ? gst_structure_get_value(structure, "peak") : nullptr;
  // A message from an element with no meter, or without peak values, leaves the level as it was.
  if (!slot || !peaks || !G_VALUE_HOLDS_BOXED(peaks)) return;
  double loudest = 0;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (auto* array = static_cast<GValueArray*>(g_value_get_boxed(peaks))) {
    for (guint i = 0; i < array->n_values; ++i) {
      const double decibels = g_value_get_double(&array->values[i]);
      // For example, a peak of -6 dB gives 10^(-0.3), about 0.501, which stores 16422. Silence
      // (-inf) gives 0, and anything above 0 dB is capped at 1.0, which stores 32767.
      const double linear = std::isfinite(decibels) ? std::pow(10.0, decibels / 20.0) : 0.0;
      loudest = std::max(loudest, std::min(linear, 1.0));
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  (*slot)->level.store(static_cast<int>(loudest * 32767.0));
}

}  // namespace platform::gst
