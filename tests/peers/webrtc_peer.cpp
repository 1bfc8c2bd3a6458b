// The answering side of a call in a process of its own, for the two-process test of the media
// engine: it listens on 127.0.0.1 (printing "port <n>"), takes the offer and the candidates as
// signal lines, answers, trickles its own candidates back, and on "stats" tells how many remote
// video frames and audio buffers it has received. Ends on "bye" or when the line closes.
#include <iostream>
#include <mutex>
#include <string>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <platform/SerialExecutor.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "support/WebRTCLoopback.h"

int main() {
  try {
    platform::SerialExecutor kit("kit");
    auto factory = platform::RTCPeerConnectionFactory::make();
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
    asio::ip::tcp::socket socket = acceptor.accept();
    std::mutex writing;
    auto send = [&](const std::string& kind, const std::string& text) {
      std::lock_guard lock(writing);
      asio::error_code ignored;  // a line that cannot go any more is of no use to anyone
    asio::write(socket, asio::buffer(testsupport::signalLine(kind, text)), ignored);
    };

    testsupport::LoopbackPeer peer(*factory, kit.executor(), {});
    peer.delegate()->onCandidate = [&](const platform::RTCIceCandidate& candidate) {
      send("candidate", testsupport::candidateText(candidate));
    };
    peer.addLocalTracks();
    asio::streambuf input;
    for (;;) {
      asio::error_code error;
      asio::read_until(socket, input, '\n', error);
      if (error) break;
      std::istream stream(&input);
      std::string line;
      std::getline(stream, line);
      auto [kind, text] = testsupport::parseSignalLine(line);
      if (kind == "offer") {
        peer.setRemote(platform::RTCSessionDescription(platform::RTCSdpType::offer, text));
        auto answer = peer.createAnswer();
        peer.setLocal(answer);
        send("answer", answer.sdp());
      } else if (kind == "candidate") {
        peer.connection()->addIceCandidateAsync(testsupport::parseCandidateText(text), [](auto) {});
      } else if (kind == "stats") {
        send("stats", std::to_string(peer.remoteVideoFrames()) + " " + std::to_string(peer.remoteAudioBuffers()));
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
