// What the sending and receiving branches share: their meters, probes on their pads, and the
// remote track of a line.
#pragma once

#include <memory>
#include <string>

#include <gst/gst.h>

#include "GstPeerConnection.h"

namespace platform::gst {

// The meter a level element reports to, kept with the element (see readLevel).
void attachMeter(GstElement* level, const std::shared_ptr<GstPeerConnection::Meter>& meter);
// Frees a meter reference given to a probe.
void dropMeter(gpointer data);
// Calls `probe` with `data` (freed by `drop`) for every buffer through `element`'s pad.
void probeBuffers(GstElement* element, const char* padName, GstPadProbeCallback probe, gpointer data,
                  GDestroyNotify drop);
// A caps query answered with whatever its asker would take (its filter), else any RTP.
GstPadProbeReturn answerAnyCaps(GstQuery* query);
// The remote track a receiver has from its transceiver's creation.
std::shared_ptr<RTCMediaStreamTrack> receiverTrack(bool video, std::string id);

}  // namespace platform::gst
