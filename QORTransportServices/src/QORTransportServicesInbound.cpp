// The inbound bridge: one reader per connection decodes frames into a queue that the
// consumer task drains. Reading stops while the queue holds the high watermark of decoded
// frames and starts again once the consumer has left fewer than the low watermark; bytes not
// yet decoded wait in the decoder, whose buffer holds at most one frame and one read.
//
// The consumer waits only while the queue is empty, and only the reader fills it. Before the
// reader suspends anywhere, a consumer that waits is woken: once the reader is parked in its
// next read (the read starts right after), the consumer runs at once from there (no trip through the loop's queue, which
// would cost the loop a poll of its sockets per message); before any other wait of the reader,
// through the loop's queue.
#include <array>

#include "TransportCore.h"

namespace QORTransportServices::detail {

void TransportCore::decodeAvailable(Connection& c) {
  while (!c.decoderFailed) {
    if (c.state == Connection::State::open) {
      if (c.inbound.size() >= highWatermark) return;
    } else if (c.state != Connection::State::closing) {
      return;
    }
    auto result = c.decoder.next();
    if (std::holds_alternative<std::monostate>(result)) return;
    if (auto* error = std::get_if<DecodeError>(&result)) {
      c.decoderFailed = true;
      if (c.state == Connection::State::open) {
        InboundItem item;
        item.kind = InboundItem::Kind::protocolError;
        item.error = std::move(*error);
        c.inbound.push_back(std::move(item));
        c.inboundChanged.notifyAll();
      }
      return;
    }
    auto& frame = std::get<DecodedFrame>(result);
    if (c.state == Connection::State::closing) {
      // This side has begun the close: only the peer's close frame still matters.
      if (frame.opcode == Opcode::close) {
        c.peerCloseReceived = true;
        c.closeProgress.notifyAll();
      }
      continue;
    }
    InboundItem item;
    item.frame = std::move(frame);
    c.inbound.push_back(std::move(item));
    std::size_t peak = inboundPeak.load(std::memory_order_relaxed);
    while (c.inbound.size() > peak && !inboundPeak.compare_exchange_weak(peak, c.inbound.size())) {
    }
    // The consumer is woken by the reader before it suspends (see readLoop).
  }
}

asio::awaitable<void> TransportCore::readLoop(std::shared_ptr<TransportCore> self,
                                              std::shared_ptr<Connection> connection) {
  auto& c = *connection;
  std::error_code error;
  std::array<std::uint8_t, 4096> discard{};
  while (c.state == Connection::State::open || c.state == Connection::State::closing) {
    self->decodeAvailable(c);
    if (c.state == Connection::State::closed) break;
    if (c.state == Connection::State::open && !c.decoderFailed && c.inbound.size() >= highWatermark) {
      c.inboundChanged.notifyAll();
      co_await c.produceMore.wait();
      continue;
    }
    if (c.decoderFailed) {
      // The connection is being closed for a protocol error: what still arrives is read
      // and dropped, so that the close goes out cleanly.
      c.inboundChanged.notifyAll();
      co_await c.stream->readSome(asio::buffer(discard), error);
      if (error) break;
      continue;
    }
    const auto room = c.decoder.prepare(readChunkSize);
    const std::size_t count = co_await c.stream->readSome(asio::buffer(room.data(), room.size()), error, [&c] {
      if (!c.inbound.empty()) c.inboundChanged.resumeAll();
    });
    if (error) break;
    c.decoder.commit(count);
  }
  c.readerEnded = true;
  if (c.state == Connection::State::open) {
    InboundItem item;
    item.kind = InboundItem::Kind::end;
    item.endError = error ? error : std::make_error_code(std::errc::connection_aborted);
    c.inbound.push_back(std::move(item));
    c.inboundChanged.notifyAll();
  }
  c.closeProgress.notifyAll();
}

}  // namespace QORTransportServices::detail
