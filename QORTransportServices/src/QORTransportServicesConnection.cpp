// Frames of an open connection: handing inbound frames to the delegate one after another,
// answering pings, the closing handshake in both directions, an abnormal end, and writing.
#include <array>

#include <platform/Error.h>
#include <platform/Task.h>

#include "TransportCore.h"

namespace QORTransportServices::detail {
namespace {

// Casts the raw close code to WebSocketErrorCode to get its name for the debug log.
std::string describeCode(std::uint16_t code) { return describe(static_cast<WebSocketErrorCode>(code)); }

}  // namespace

// Hands frames from c.inbound to the delegate one at a time, starting with a connection-opened
// report. It stops when the connection leaves the open state, or on an end item (an abnormal end),
// a protocol error item (a close with its code) or a close frame. A delegate failure closes the
// connection with 1002. Removing an item so the queue drops below lowWatermark wakes the waiters
// on produceMore.
asio::awaitable<void> TransportCore::consumeInboundFrames(std::shared_ptr<TransportCore> self,
                                                          std::shared_ptr<Connection> connection) {
  auto& c = *connection;
  std::exception_ptr failure;
  try {
    auto opened = report(self, connection, SocketFrameType::connection(true));
    co_await std::move(opened);
  } catch (...) {
    failure = std::current_exception();
  }
  while (!failure && c.state == Connection::State::open) {
    if (c.inbound.empty()) {
      // closeHandshake clears the queue and notifies inboundChanged, so this wait also ends when
      // the connection closes.
      co_await c.inboundChanged.wait();
      continue;
    }
    InboundItem item = std::move(c.inbound.front());
    c.inbound.pop_front();
    if (c.inbound.size() < lowWatermark) c.produceMore.notifyAll();

    if (item.kind == InboundItem::Kind::end) {
      auto ending = endAbnormally(self, connection, item.endError);
      co_await std::move(ending);
      co_return;
    }
    if (item.kind == InboundItem::Kind::protocolError) {
      self->logger.error(item.error.reason);
      // The protocol error's own close code is both sent and reported.
      auto closing = closeHandshake(self, connection, item.error.closeCode, item.error.closeCode, false);
      co_await std::move(closing);
      co_return;
    }
    if (item.frame.opcode == Opcode::close) {
      auto closing = receivedClosed(self, connection, std::move(item.frame.payload));
      co_await std::move(closing);
      co_return;
    }
    try {
      auto handling = handleFrame(self, connection, std::move(item.frame));
      co_await std::move(handling);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    // The delegate failed to take a frame: the connection is closed as a protocol error.
    self->logger.error(platform::describeError(failure));
    auto closing = closeHandshake(self, connection, 1002, 1002, false);
    co_await std::move(closing);
  }
}

// On the listening side, every text or binary message is echoed back and never reported to the
// delegate. Pings and pongs still go through the switch below.
asio::awaitable<void> TransportCore::handleFrame(std::shared_ptr<TransportCore> self,
                                                 std::shared_ptr<Connection> connection, DecodedFrame frame) {
  if (connection->serverSide && (frame.opcode == Opcode::text || frame.opcode == Opcode::binary)) {
    // The listening side sends every message back on the connection it came from; a failed
    // echo is logged and the connection goes on.
    std::exception_ptr failure;
    try {
      auto echo = writeFrame(connection, frame.opcode, frame.payload);
      co_await std::move(echo);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) self->logger.error(platform::describeError(failure));
    co_return;
  }
  switch (frame.opcode) {
    case Opcode::text: {
      auto reported = report(self, connection,
                             SocketFrameType::text(frame.payload.takeText()));
      co_await std::move(reported);
      break;
    }
    case Opcode::binary: {
      auto reported = report(self, connection, SocketFrameType::binary(frame.payload.bytes()));
      co_await std::move(reported);
      break;
    }
    case Opcode::ping: {
      std::exception_ptr failure;
      try {
        auto answer = writeFrame(connection, Opcode::pong, frame.payload);
        co_await std::move(answer);
      } catch (...) {
        failure = std::current_exception();
      }
      // A pong that fails to go out is only logged. The ping is still reported, with an empty
      // payload.
      if (failure) self->logger.error(platform::describeError(failure));
      auto reported = report(self, connection, SocketFrameType::ping({}));
      co_await std::move(reported);
      break;
    }
    case Opcode::pong: {
      auto reported = report(self, connection, SocketFrameType::pong({}));
      co_await std::move(reported);
      break;
    }
    // Any other opcode is ignored without a report.
    default:
      break;
  }
}

// Works out the reply from the peer's close payload. An empty payload gives reply 1000 and reports
// 1005. A single byte is malformed and gets 1002. Otherwise the first two bytes form the code,
// big-endian: bytes 0x03 0xE8 give 1000, which is echoed back when the code is valid and the rest
// is valid UTF-8. An invalid code gets 1002, and a reason that is not valid UTF-8 gets 1007.
asio::awaitable<void> TransportCore::receivedClosed(std::shared_ptr<TransportCore> self,
                                                    std::shared_ptr<Connection> connection, FramePayload payload) {
  self->logger.info("Server sent close instructions");
  std::uint16_t peerCode = 1005;
  std::uint16_t reply = 1000;
  if (payload.size() == 1) {
    reply = 1002;
  } else if (payload.size() >= 2) {
    peerCode = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    const std::span<const std::uint8_t> reason(payload.data() + 2, payload.size() - 2);
    if (!isValidReceivedCloseCode(peerCode)) {
      reply = 1002;
    } else if (!isValidUtf8(reason)) {
      reply = 1007;
    } else {
      reply = peerCode;
    }
  }
  auto closing = closeHandshake(self, connection, reply, peerCode, true);
  co_await std::move(closing);
}

// Acts only while the connection is open, so a second close, such as the peer's arriving during
// this side's, returns at once. It sends the close frame, then waits for the reader to end or,
// when this side began, for the peer's close frame. closeGrace bounds that wait by closing the
// stream. Finally it shuts down and reports the closure with reportCode.
asio::awaitable<void> TransportCore::closeHandshake(std::shared_ptr<TransportCore> self,
                                                    std::shared_ptr<Connection> connection, std::uint16_t sendCode,
                                                    std::uint16_t reportCode, bool peerBegan) {
  auto& c = *connection;
  self->logger.debug("Debugging WebSocketErrorCode: " + describeCode(sendCode));
  if (c.state != Connection::State::open) co_return;
  c.state = Connection::State::closing;
  c.waitingForClose = true;
  c.closeCode = sendCode;
  // Frames not handed on yet are dropped: nothing is reported after the closure.
  c.inbound.clear();
  c.inboundChanged.notifyAll();
  c.produceMore.notifyAll();

  c.graceTimer.expires_after(closeGrace);
  c.graceTimer.async_wait([weak = std::weak_ptr<Connection>(connection)](std::error_code error) {
    if (error) return;
    if (auto locked = weak.lock(); locked && locked->stream) locked->stream->close();
  });
  // 1005 and 1006 never go out in a close frame.
  const std::uint16_t wire = (sendCode == 1005 || sendCode == 1006) ? 1000 : sendCode;
  bool sent = true;
  try {
    const Bytes payload = closePayload(wire);
    // Passing closing as true lets this frame through while the state is already closing.
    auto closeFrame = writeFrame(connection, Opcode::close, payload, true);
    co_await std::move(closeFrame);
  } catch (...) {
    // A close frame that could not be written skips the wait below.
    sent = false;
  }
  // The peer answers with its close frame (when this side began) and then closes; the
  // grace timer bounds the wait.
  while (sent && !c.readerEnded && (peerBegan || !c.peerCloseReceived)) co_await c.closeProgress.wait();
  c.shutdown();
  auto reported = reportClosure(self, false, true, reportCode, normalClosureReason);
  co_await std::move(reported);
}

// Shuts the connection down first, then tells the delegate the connection is gone and reports a
// closure with code 1006 and the system error's text. A delegate failure is logged and does not
// stop the closure report.
asio::awaitable<void> TransportCore::endAbnormally(std::shared_ptr<TransportCore> self,
                                                   std::shared_ptr<Connection> connection, std::error_code error) {
  connection->shutdown();
  std::exception_ptr failure;
  try {
    auto reported = report(self, connection, SocketFrameType::connection(false), false);
    co_await std::move(reported);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->logger.error(platform::describeError(failure));
  auto closed = reportClosure(self, true, false, 1006, error.message());
  co_await std::move(closed);
}

// Sends every queued frame in one gathered write, then marks each frame done with the shared error
// and wakes all waiters. It waits while another write is in progress, since writeFrame may write
// directly. Once writerStopped is set, frames still queued are marked refused, which makes
// writeFrame throw connectionClosed.
asio::awaitable<void> TransportCore::writeLoop(std::shared_ptr<TransportCore>, std::shared_ptr<Connection> connection) {
  auto& c = *connection;
  std::error_code error;
  while (!c.writerStopped) {
    if (c.writes.empty() || c.writing) {
      co_await c.writeQueued.wait();
      continue;
    }
    std::deque<std::shared_ptr<PendingWrite>> batch;
    // Swapping empties c.writes, so frames queued during this write form the next batch.
    batch.swap(c.writes);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(batch.size());
    for (const auto& write : batch) buffers.push_back(asio::buffer(write->frame.data(), write->frame.size()));
    c.writing = true;
    co_await c.stream->write(buffers, error);
    c.writing = false;
    for (const auto& write : batch) {
      write->done = true;
      write->error = error;
    }
    c.writesDone.notifyAll();
    if (error) c.writerStopped = true;
  }
  for (const auto& write : c.writes) {
    write->done = true;
    write->refused = true;
  }
  c.writes.clear();
  c.writesDone.notifyAll();
}

// Refuses before encoding anything. A connecting connection gives socketIsNil. Any state other
// than open gives connectionClosed, except a close frame while closing, and so does a stopped
// writer.
asio::awaitable<void> TransportCore::writeFrame(std::shared_ptr<Connection> connection, Opcode opcode,
                                                std::span<const std::uint8_t> payload, bool closing) {
  auto& c = *connection;
  if (c.state == Connection::State::connecting) throw QORTSError(QORTSRawErrors::socketIsNil);
  const bool accepting = c.state == Connection::State::open || (closing && c.state == Connection::State::closing);
  if (!accepting || c.writerStopped) throw QORTSError(QORTSRawErrors::connectionClosed);
  auto write = std::make_shared<PendingWrite>();
  // Frames of the listening side go out unmasked.
  write->frame = encodeFrame(opcode, true, payload, c.serverSide ? std::nullopt : std::optional(c.keys.next()));
  if (!c.writing && c.writes.empty()) {
    // Nothing waits before this frame: it goes out from here, without waking the writer.
    c.writing = true;
    std::error_code error;
    const std::vector<asio::const_buffer> buffers{asio::buffer(write->frame.data(), write->frame.size())};
    co_await c.stream->write(buffers, error);
    c.writing = false;
    write->done = true;
    write->error = error;
    if (error) c.writerStopped = true;
    // Frames queued meanwhile go out with the writer (which also ends on a failure); an idle
    // writer with nothing to do is left asleep.
    if (!c.writes.empty() || c.writerStopped) c.writeQueued.notifyAll();
  } else {
    c.writes.push_back(write);
    c.writeQueued.notifyAll();
    while (!write->done) co_await c.writesDone.wait();
  }
  // A write cut short by the connection's own close is a send after the close.
  if (write->refused || (write->error && c.state != Connection::State::open && !closing)) {
    throw QORTSError(QORTSRawErrors::connectionClosed);
  }
  // Any other write error is thrown as the system error itself.
  if (write->error) throw std::system_error(write->error);
}

// Pure mode skips the control-size check and the ticket. Otherwise a ping or pong over
// maxControlPayload fails before anything is queued, and a missing ticket gives socketIsNil.
asio::awaitable<void> TransportCore::send(std::shared_ptr<TransportCore> self, Opcode opcode,
                                          std::span<const std::uint8_t> payload) {
  if (self->isPure()) {
    auto direct = sendDirect(self, opcode, payload);
    co_await std::move(direct);
    co_return;
  }
  if (isControl(opcode) && payload.size() > maxControlPayload) throw QORTSError(QORTSRawErrors::invalidControlFrame);
  auto ticket = self->acquire();
  if (!ticket) throw QORTSError(QORTSRawErrors::socketIsNil);
  auto work = writeFrame(ticket->connection, opcode, payload);
  if (ticket->executor.running_in_this_thread()) {
    // Already on the connection's loop (a group's loop that the caller runs on): no hop.
    co_await std::move(work);
  } else {
    auto hopped = platform::hop(ticket->executor, std::move(work));
    co_await std::move(hopped);
  }
}

}  // namespace QORTransportServices::detail
