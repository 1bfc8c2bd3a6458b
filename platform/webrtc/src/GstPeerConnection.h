// The peer connection over GStreamer's webrtcbin. One pipeline per connection: webrtcbin, an
// Opus or VP8 sending branch per local track and a decoding branch per remote stream.
//
// Three kinds of threads meet here. The kit calls the public operations on its executor; the
// engine's media thread builds, drives and releases the pipeline; GStreamer calls back on
// threads of its own. Callbacks hold the connection weakly and hop: to the media thread for
// pipeline work, to the kit's executor for every delegate call and completion.
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <platform/Logger.h>
#include <platform/webrtc/RTCPeerConnection.h>
#include <platform/webrtc/RTCVideoCodecInfo.h>

#include "SdpCodecs.h"
#include "SdpDirections.h"
#include "StreamTotals.h"

typedef struct _GObject GObject;
typedef struct _GstElement GstElement;
typedef struct _GstMessage GstMessage;
typedef struct _GstPad GstPad;
typedef struct _GstPromise GstPromise;
typedef struct _GstWebRTCRTPTransceiver GstWebRTCRTPTransceiver;

namespace platform::gst {

class GstPeerConnection final : public RTCPeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
 public:
  // Of the creation's constraints, "googIPv6" is read: "false" leaves IPv6 candidates out.
  static std::shared_ptr<GstPeerConnection> make(const RTCConfiguration& configuration,
                                                 const RTCMediaConstraints& constraints,
                                                 std::weak_ptr<RTCPeerConnectionDelegate> delegate,
                                                 asio::any_io_executor executor,
                                                 std::shared_ptr<const RTCVideoEncoderFactory> encoderFactory = nullptr);
  ~GstPeerConnection() override;

  void setDelegate(std::weak_ptr<RTCPeerConnectionDelegate> delegate) override;
  std::shared_ptr<RTCPeerConnectionDelegate> delegate() const override;
  bool setConfiguration(const RTCConfiguration& configuration) override;
  void offerAsync(const RTCMediaConstraints& constraints, SessionDescriptionCompletion completion) override;
  void answerAsync(const RTCMediaConstraints& constraints, SessionDescriptionCompletion completion) override;
  void setLocalDescriptionAsync(const RTCSessionDescription& description, ErrorCompletion completion) override;
  void setRemoteDescriptionAsync(const RTCSessionDescription& description, ErrorCompletion completion) override;
  void addIceCandidateAsync(const RTCIceCandidate& candidate, ErrorCompletion completion) override;
  std::optional<RTCSessionDescription> localDescription() const override;
  std::shared_ptr<RTCRtpSender> addTrack(const std::shared_ptr<RTCMediaStreamTrack>& track,
                                         const std::vector<std::string>& streamIds) override;
  bool removeTrack(const std::shared_ptr<RTCRtpSender>& sender) override;
  std::vector<std::shared_ptr<RTCRtpTransceiver>> transceivers() const override;
  void statsForTrack(const std::shared_ptr<RTCMediaStreamTrack>& track, RTCStatsOutputLevel level,
                     StatsCompletion completion) override;
  void close() override;

  // What a stream's branch measures, read by the statistics: the picture size and the audio
  // level (0 to 32767) that passed, the frames its valve held back and, of a received stream,
  // the decoded frames that reached its track or its output.
  struct Meter {
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::atomic<int> level{-1};  // -1 until its level element has measured a buffer
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> decoded{0};
    bool decodes = true;  // false: a received format that is not decoded here; set before it is shared
  };
  // Where a received stream's decoded pictures or audio go: its line's remote track once the
  // stream is placed on its line (none until then), and its meter.
  struct ReceiveTap {
    explicit ReceiveTap(std::shared_ptr<Meter> m) : meter(std::move(m)) {}
    std::shared_ptr<RTCMediaStreamTrack> track() const {
      std::lock_guard lock(mutex);
      return placed.lock();
    }
    void place(const std::shared_ptr<RTCMediaStreamTrack>& track) {
      std::lock_guard lock(mutex);
      placed = track;
    }
    const std::shared_ptr<Meter> meter;

   private:
    mutable std::mutex mutex;
    std::weak_ptr<RTCMediaStreamTrack> placed;
  };

  // Called from GStreamer's threads (public for the C callbacks).
  void onPadAdded(GstElement* webrtc, GstPad* pad);
  void onIceCandidate(unsigned mlineIndex, const char* candidate);
  void onStateNotified();
  void onNegotiationNeeded();
  // The caps a rebuilt sending branch was waited for reached webrtcbin (media thread).
  void onCapsArrived(std::uint64_t wait, GstPad* pad);
  // Media thread: the pipeline's latency asked of its sinks again and handed to them (see
  // GstReceiveBranches.cpp); each received-audio output on the sound server whose latency changed
  // says so in an info line.
  void recalculateLatency();

 private:
  // What a sending branch sends: webrtcbin neither rewrites payload types nor adapts its
  // encoders, so the branch itself carries what the descriptions agree on.
  struct SendCodec {
    std::string name;
    int payload = 0;
    std::map<std::string, std::string> parameters;
    // A format the line only receives: the branch gives webrtcbin its caps and sends nothing.
    bool receiveOnly = false;
    bool operator==(const SendCodec&) const = default;
  };
  // One local track's encoding branch. It feeds its line's funnel, which feeds the line's
  // webrtcbin sink pad: a rebuilt branch joins the funnel before the branch it replaces leaves
  // it, so that no branch is ever unlinked while it runs.
  struct Branch {
    std::shared_ptr<RTCRtpTransceiver> transceiver;
    std::shared_ptr<RTCMediaStreamTrack> track;
    GstPad* webrtcSink = nullptr;  // owned
    GstElement* funnel = nullptr;  // owned by the pipeline
    GstElement* bin = nullptr;     // owned by the pipeline
    GstPad* funnelPad = nullptr;   // owned: the funnel's pad that this build feeds
    // Set once this build is taken out: from then on nothing of it reaches the funnel.
    std::shared_ptr<std::atomic<bool>> takenOut;
    std::string ssrc;
    // The numbers the line's payloaders start from and the offset of their timestamps, kept
    // across rebuilds (the sequence numbers that go out are the line's own: see attachSender).
    std::uint16_t seqnumOffset = 0;
    std::uint32_t timestampOffset = 0;
    SendCodec codec;
    std::function<void()> detach;  // takes the branch off its video source
    std::shared_ptr<Meter> meter = std::make_shared<Meter>();
    bool negotiatedSend = true;  // the last completed exchange lets this line send
  };
  // What one transceiver receives: its streams' decoding branches' valves (owned by the
  // pipeline, which keeps them to its end), whether they let media through, and the streams'
  // meters by SSRC.
  struct Receiving {
    bool open = true;
    std::vector<GstElement*> valves;
    std::map<std::uint32_t, std::shared_ptr<Meter>> meters;
    std::map<std::uint32_t, std::string> codecs;  // encoding names, as the stream's caps give them
  };
  // A stream webrtcbin receives, by SSRC. The pads webrtcbin adds for it, one for each payload
  // type it comes with, share its tap and meter, and those of one codec a decoding branch, through
  // the funnel at the branch's head. webrtcbin gives a stream whose line it cannot tell yet the
  // transceiver of its bundle's first line, and never moves it: the connection places the stream
  // on its line itself, from the descriptions (placeReceivedStreams).
  struct ReceivedStream {
    bool video = false;
    std::vector<int> payloads;
    std::string codec;  // the encoding name of its latest pad
    std::shared_ptr<ReceiveTap> tap;
    std::map<std::string, GstElement*> inputs;  // the funnels by encoding name, owned by the pipeline
    std::vector<GstElement*> valves;            // owned by the pipeline
    std::shared_ptr<RTCRtpTransceiver> line;    // none until placed
  };
  // A decoding branch's sink on the sound server (a reference of its own) and the latency it
  // was last seen with, in nanoseconds (a sink starts at 0).
  struct SoundOutput {
    std::shared_ptr<GstElement> sink;
    std::uint64_t latency = 0;
  };
  // What the media thread owns; moved out whole for the release.
  struct Media {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::vector<unsigned long> handlers;
    std::vector<Branch> branches;
    std::vector<SoundOutput> soundOutputs;
  };
  struct Delivered {
    int signaling = 0;
    int iceConnection = 0;
    int iceGathering = 0;
  };

  GstPeerConnection(asio::any_io_executor executor, std::weak_ptr<RTCPeerConnectionDelegate> delegate,
                    std::shared_ptr<const RTCVideoEncoderFactory> encoderFactory);

  // Media thread.
  void build();
  void applyIceServers(const RTCConfiguration& configuration);
  void applyLocalAddresses(GObject* ice, const RTCConfiguration& configuration);
  void attachSender(const std::shared_ptr<RTCRtpTransceiver>& transceiver,
                    const std::shared_ptr<RTCMediaStreamTrack>& track);
  void addReceiveOnly(const RTCMediaConstraints& constraints);
  SendCodec preferredCodec(bool video) const;
  bool encodes(const std::string& name) const;
  static bool decodes(const std::string& name);
  // The video codecs an offer lists, in the encoder factory's order: those sent and received here.
  std::vector<SdpVideoCodec> offeredVideoCodecs() const;
  void buildBranch(Branch& branch);
  // Hands the pictures of a video branch's track to its appsrc, once the branch has started.
  void attachVideoSource(Branch& branch);
  // Takes the branch's current build out of the line and returns it, still running: nothing of
  // it reaches the line any more. Waits for no streaming thread.
  struct Retired {
    GstElement* bin = nullptr;
    GstPad* funnelPad = nullptr;
  };
  static Retired retireBranch(Branch& branch);
  // Stops and frees a retired build off the media thread, once its line has its next build.
  static void stopRetired(GstElement* pipeline, const Branch& branch, Retired retired);
  // Replaces the branch's build with one for its current track and codec.
  void rebuildBranch(Branch& branch);
  // Rebuilds the sending branches whose codec the description changes; returns their webrtcbin
  // sink pads and the payload type each is to carry.
  std::vector<std::pair<GstPad*, int>> conformBranches(const std::string& sdp);
  // Runs `then` once webrtcbin has the caps of every pad given (or after a few seconds without
  // them); until then this connection's later work waits in order, and the media thread goes on.
  void awaitCaps(const std::vector<std::pair<GstPad*, int>>& pads, std::function<void(GstPeerConnection&)> then);
  void endCapsWait(bool timedOut);
  void emitDescription(bool local, const RTCSessionDescription& description, std::uint64_t pending,
                       const std::string& text);
  void applyConstraints(const RTCMediaConstraints& constraints);
  std::vector<std::shared_ptr<RTCRtpTransceiver>> transceiversByLine(std::size_t lines);
  std::string withRequestedDirections(bool offer, const std::string& sdp);
  std::string forWebrtcbin(bool local, const std::string& sdp);
  void applyNegotiatedDirections();
  void openSendValve(Branch& branch);
  void rebindBranch(const std::shared_ptr<RTCRtpTransceiver>& transceiver,
                    const std::shared_ptr<RTCMediaStreamTrack>& track);
  void collectStats(const std::shared_ptr<RTCMediaStreamTrack>& track, StatsCompletion completion);
  void createDescription(bool offer, std::uint64_t pending);
  void onDescriptionCreated(bool offer, std::uint64_t pending, GstPromise* promise);
  void finishDescription(bool offer, std::uint64_t pending, std::string sdp);
  void onDescriptionSet(bool local, const RTCSessionDescription& description, std::uint64_t pending,
                        GstPromise* promise);
  void setDescription(bool local, const RTCSessionDescription& description, std::uint64_t pending);
  void syncTransceivers();
  // Places each received stream not yet placed on its line's transceiver, where the descriptions
  // set so far tell which: its decoded media then reaches that line's remote track, its
  // statistics are that line's, and the track is announced. Media thread.
  void placeReceivedStreams();
  // Joins a decoding branch's valve to the receiving of its stream's line (mutex_ held).
  void joinReceiving(ReceivedStream& stream, std::uint32_t ssrc, GstElement* valve);
  void keepAgreedCodecs(const std::string& sdp);
  void drainBus();
  static void release(Media media);

  std::shared_ptr<RTCRtpTransceiver> ensureTransceiver(GstWebRTCRTPTransceiver* gstTransceiver, bool video);
  // Media work of this connection on the media thread, run in the order given. Work that needs
  // media builds the pipeline first, once; `inOrder` false runs it even while earlier work waits
  // for a rebuilt branch (the close).
  void onMedia(std::function<void(GstPeerConnection&)> work, bool needsMedia = true, bool inOrder = true);
  void toDelegate(std::function<void(RTCPeerConnectionDelegate&, RTCPeerConnection&)> event, bool closing = false);

  // Pending completions: each is called once, by its result or by the close.
  std::uint64_t addPending(SessionDescriptionCompletion finish);
  void finish(std::uint64_t id, std::optional<RTCSessionDescription> description, std::optional<std::string> error);
  static SessionDescriptionCompletion finishing(ErrorCompletion completion);

  asio::any_io_executor executor_;
  Logger logger_;
  std::shared_ptr<const RTCVideoEncoderFactory> encoderFactory_;  // none: VP8 only
  std::atomic<bool> closed_{false};
  // Every stream's counters over the call, for the statistics (their replies come on GStreamer's
  // threads).
  std::shared_ptr<StreamTotals> totals_ = std::make_shared<StreamTotals>();
  // Whether each received stream's media still reaches its track or output, judged at each
  // statistics reading.
  std::shared_ptr<DecodeWatch> decodeWatch_ = std::make_shared<DecodeWatch>();

  mutable std::mutex mutex_;
  std::weak_ptr<RTCPeerConnectionDelegate> delegate_;
  std::vector<std::shared_ptr<RTCRtpTransceiver>> transceivers_;
  std::map<GstWebRTCRTPTransceiver*, std::shared_ptr<RTCRtpTransceiver>> byGstTransceiver_;
  std::optional<RTCSessionDescription> localDescription_;
  std::vector<std::string> localMids_;
  std::vector<std::string> remoteMids_;
  std::vector<int> remoteTransportLines_;  // each remote line's transport: its bundle's first line or itself
  std::map<std::uint64_t, SessionDescriptionCompletion> pending_;
  std::uint64_t nextPending_ = 1;
  bool described_ = false;
  int receiverTracks_ = 0;
  std::shared_ptr<RTCMediaStream> remoteStream_;
  std::string remoteStreamId_ = "stream";
  Delivered delivered_;
  std::map<const RTCRtpTransceiver*, Receiving> receiving_;
  std::map<std::uint32_t, ReceivedStream> received_;
  std::string remoteSdp_;  // the last remote description set
  std::set<const RTCRtpTransceiver*> sendingLines_;  // transceivers made with a sending branch
  std::map<const RTCRtpTransceiver*, std::string> streamIds_;  // the stream each sending line's track is in

  // Descriptors a connection must be able to open before its pipeline is built.
  static constexpr int kDescriptorsPerConnection = 64;

  Media media_;  // media thread only
  RTCConfiguration configuration_;  // media thread only, once made
  bool ipv6_ = true;                // the "googIPv6" constraint; set once, when made
  bool buildTried_ = false;         // media thread only
  // Media thread only: a description waiting for its branches' caps, and the work behind it.
  struct CapsWait {
    std::uint64_t id = 0;
    std::vector<std::pair<GstPad*, unsigned long>> probes;  // the pads (owned) and their probes
    std::function<void(GstPeerConnection&)> then;
    std::shared_ptr<asio::steady_timer> timer;
  };
  std::optional<CapsWait> capsWait_;
  std::uint64_t capsWaits_ = 0;
  std::deque<std::function<void(GstPeerConnection&)>> waitingWork_;
  // Media thread only, per media line: the directions webrtcbin wrote in its last description,
  // and those of the last local and remote descriptions set.
  std::vector<std::optional<Direction>> written_;
  // Media thread only: the video lines of the last description conformed to that have nothing to
  // send or decode here (an answer refuses them).
  std::vector<bool> refusedLines_;
  std::vector<Direction> localDirections_;
  std::vector<Direction> remoteDirections_;
  // Media thread only: the constraints of the description being made. webrtcbin may add a line's
  // transceiver while it makes an answer, and that one takes them too.
  RTCMediaConstraints describing_;
};

// The weak reference a GStreamer callback carries, freed with the callback.
using WeakConnection = std::weak_ptr<GstPeerConnection>;
void dropWeakConnection(void* data);

// Has the media thread recalculate the connection's latency, if it is still there; from any
// thread, without waiting.
void recalculateLatencyOf(const WeakConnection& connection);

// A level element's report, from the pipeline's bus, into the meter of the element's branch.
void readLevel(GstMessage* message);

}  // namespace platform::gst
