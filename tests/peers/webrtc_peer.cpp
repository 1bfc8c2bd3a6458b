// The answering side of a call in a process of its own, for the two-process test of the media
// engine: it listens on 127.0.0.1 (printing "port <n>"), takes the offer and the candidates as
// signal lines, answers, trickles its own candidates back, and on "stats" tells how many remote
// video frames and audio buffers it has received. Ends on "bye" or when the line closes.
#include <iostream>
#include <string>

#include <asio/ip/tcp.hpp>

#include <platform/AudioSession.h>
#include <platform/SerialExecutor.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "support/WebRTCLoopback.h"

int main() {
  platform::AudioSession::setUsesTestTone(true);
  try {
    platform::SerialExecutor kit("kit");
    auto factory = platform::RTCPeerConnectionFactory::make();
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
    testsupport::SignalLink link(acceptor.accept());
    testsupport::LoopbackPeer peer(*factory, kit.executor(), {});
    peer.delegate()->onCandidate = [&](const platform::RTCIceCandidate& candidate) {
      link.send("candidate", testsupport::candidateText(candidate));
    };
    peer.addLocalTracks();
    while (auto signal = link.receive()) {
      const auto& [kind, text] = *signal;
      if (kind == "offer") {
        peer.setRemote(platform::RTCSessionDescription(platform::RTCSdpType::offer, text));
        auto answer = peer.createAnswer();
        peer.setLocal(answer);
        link.send("answer", answer.sdp());
      } else if (kind == "candidate") {
        peer.connection()->addIceCandidateAsync(testsupport::parseCandidateText(text), [](auto) {});
      } else if (kind == "stats") {
        link.send("stats", std::to_string(peer.remoteVideoFrames()) + " " + std::to_string(peer.remoteAudioBuffers()));
      } else if (kind == "bye") {
        break;
      }
    }
    peer.close();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "webrtc_peer: " << error.what() << std::endl;
    return 1;
  }
}
