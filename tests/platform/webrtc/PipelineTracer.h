// Opens, on purpose, the windows in which a call's pipeline changes under running media, through
// GStreamer's tracing hooks (process-wide, installed at the first use): a source's push held
// until its branch is being taken out of the pipeline, an error posted from a source, a
// decoder's output dropped; and the errors the pipelines' elements post. The hooks are in place
// before the test program's first test, so before any of its pipelines runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;

namespace testsupport {

class PipelineTracer {
 public:
  static PipelineTracer& instance();

  // The pipelines the rules below apply to: the next `count` made from now on (beside those
  // already watched).
  void watchNextPipelines(int count = 1);

  // Holds the next buffer that each of the next `count` sending branches of a kind of media
  // ("audio" or "video") in a watched pipeline pushes out (a branch: a bin of the pipeline's own
  // whose output carries RTP of that media), until the branch is being taken out: its output
  // unlinked, or its state (or its pipeline's) lowered. A push that nothing releases within
  // `limit` goes on then.
  void holdNextPushesOut(const std::string& media, int count,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the pipelines to be watched have been made.
  bool waitForWatchedPipeline(std::chrono::milliseconds limit);
  // Waits until `count` pushes have been held since the last reset.
  bool waitForHolds(int count, std::chrono::milliseconds limit);
  // Waits until the watched pipelines' sending branches of a kind of media have pushed `count`
  // buffers out since the last reset.
  bool waitForPushesOut(const std::string& media, int count, std::chrono::milliseconds limit);
  // Each held push that has gone on: the branch's name, and whether its take-out let it.
  struct Release {
    std::string branch;
    bool byTakeOut;
  };
  std::vector<Release> releases() const;

  // From now on, the RTP packets that reach a jitter buffer in any pipeline (what a receiving
  // side's transport let in), by SSRC.
  struct Packet {
    std::uint16_t sequence;
    std::uint32_t timestamp;
    std::uint8_t payloadType;
  };
  void recordReceivedPackets();
  std::vector<Packet> received(std::uint32_t ssrc) const;

  // Posts an element error from each of the next `count` sources of a type that push in a
  // watched pipeline, at that push.
  void postErrorAtNextPushes(const std::string& type, int count);

  // From now on, the output of every decoder of a type made in any pipeline is dropped while
  // `dropDecoded(true)` is in force.
  void watchDecoders(const std::string& type);
  void dropDecoded(bool drop);

  // The errors that elements of watched pipelines have posted since the last reset, as
  // "<element>: <message>".
  std::vector<std::string> errors() const;

  // Watches nothing; every held push goes on, every rule and record is dropped.
  void reset();

 private:
  PipelineTracer();
};

}  // namespace testsupport
