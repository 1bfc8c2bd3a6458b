// Opens, on purpose, the windows in which a call's pipeline changes under running media, through
// GStreamer's tracing hooks (process-wide, installed at the first use): a source's push held
// until its branch is being taken out of the pipeline, an error posted from a source, a
// decoder's output dropped; and the errors the pipelines' elements post.
#pragma once

#include <chrono>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;

namespace testsupport {

class PipelineTracer {
 public:
  static PipelineTracer& instance();

  // The pipelines the rules below apply to: the next one made from now on, or every one.
  void watchNextPipeline();
  void watchEveryPipeline();

  // Holds the next buffer that each of the next `count` sending branches of a kind of media
  // ("audio" or "video") in a watched pipeline pushes out (a branch: a bin of the pipeline's own
  // whose output carries RTP of that media), until the branch is being taken out: its output
  // unlinked, or its state (or its pipeline's) lowered. A push that nothing releases within
  // `limit` goes on then.
  void holdNextPushesOut(const std::string& media, int count,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the watched pipeline has been made.
  bool waitForWatchedPipeline(std::chrono::milliseconds limit);
  // Waits until `count` pushes have been held since the last reset.
  bool waitForHolds(int count, std::chrono::milliseconds limit);
  // Each held push that has gone on: the branch's name, and whether its take-out let it.
  struct Release {
    std::string branch;
    bool byTakeOut;
  };
  std::vector<Release> releases() const;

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
