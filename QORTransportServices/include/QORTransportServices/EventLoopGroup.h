// The event loops a client's connections run on.
//
// A client made without a group runs each connection on a loop of its own (one thread, ended
// with the connection). A client made with a group runs its connections on the group's loop: an
// io_context that the group's owner runs. Socket I/O, frame handling and the calls to the
// client's delegate then all run on the owner's thread, and a send made from that thread is
// written from it too, crossing no other.
#pragma once

#include <memory>

#include <asio/io_context.hpp>

namespace QORTransportServices {

class EventLoopGroup {
  struct Token {};

 public:
  // A group of the one loop `context`. Its owner runs it, and keeps it running and alive for as
  // long as any client made with the group.
  static std::shared_ptr<EventLoopGroup> over(asio::io_context& context) {
    return std::make_shared<EventLoopGroup>(Token{}, context);
  }

  EventLoopGroup(Token, asio::io_context& context) : context_(context) {}

  // The loop the next connection runs on.
  asio::io_context& next() const noexcept { return context_; }

 private:
  asio::io_context& context_;
};

}  // namespace QORTransportServices
