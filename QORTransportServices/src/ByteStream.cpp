#include "ByteStream.h"

#include <asio/async_result.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace QORTransportServices::detail {
namespace {

// Reads from `stream`; `whileParked` runs from the read's initiation, when the reading coroutine
// is already suspended in the read, just before the read starts (what it sends goes out before
// the socket is asked for more).
template <class Stream>
asio::awaitable<std::size_t> readParked(Stream& stream, asio::mutable_buffer buffer, std::error_code& error,
                                        std::function<void()> whileParked) {
  if (!whileParked) co_return co_await stream.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, error));
  auto token = asio::redirect_error(asio::use_awaitable, error);
  co_return co_await asio::async_initiate<decltype(token), void(std::error_code, std::size_t)>(
      [&stream, buffer, &whileParked](auto handler) {
        whileParked();
        stream.async_read_some(buffer, std::move(handler));
      },
      token);
}

}  // namespace

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

void ByteStream::close() noexcept {
  std::error_code ignored;
  socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

std::string ByteStream::describe() const {
  auto& self = const_cast<ByteStream&>(*this);
  std::error_code localError;
  std::error_code remoteError;
  const auto local = self.socket().local_endpoint(localError);
  const auto remote = self.socket().remote_endpoint(remoteError);
  if (localError || remoteError) return "(not connected)";
  return endpointText(local) + " -> " + endpointText(remote);
}

asio::awaitable<std::size_t> PlainStream::readSome(asio::mutable_buffer buffer, std::error_code& error,
                                                   std::function<void()> whileParked) {
  return readParked(socket_, buffer, error, std::move(whileParked));
}

PlainStream::PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // Writes try the socket at once and never block (see write); asynchronous operations are
  // not affected.
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

asio::awaitable<void> PlainStream::write(const std::vector<asio::const_buffer>& buffers, std::error_code& error) {
  // A message mostly fits in the socket's send buffer: written here at once, the writer goes on
  // without a trip through the loop's queue. What does not fit goes out asynchronously.
  const std::size_t total = asio::buffer_size(buffers);
  std::size_t written = socket_.write_some(buffers, error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    error.clear();
    written = 0;
  }
  if (error || written == total) co_return;
  std::vector<asio::const_buffer> rest;
  rest.reserve(buffers.size());
  for (const auto& buffer : buffers) {
    if (written >= buffer.size()) {
      written -= buffer.size();
      continue;
    }
    rest.push_back(buffer + written);
    written = 0;
  }
  co_await asio::async_write(socket_, rest, asio::redirect_error(asio::use_awaitable, error));
}

TLSStream::TLSStream(asio::ip::tcp::socket socket, asio::ssl::context context)
    : context_(std::move(context)), stream_(std::move(socket), context_) {}

asio::awaitable<std::size_t> TLSStream::readSome(asio::mutable_buffer buffer, std::error_code& error,
                                                 std::function<void()> whileParked) {
  return readParked(stream_, buffer, error, std::move(whileParked));
}

asio::awaitable<void> TLSStream::write(const std::vector<asio::const_buffer>& buffers, std::error_code& error) {
  co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, error));
}

asio::awaitable<void> TLSStream::handshake(std::error_code& error, asio::ssl::stream_base::handshake_type type) {
  co_await stream_.async_handshake(type, asio::redirect_error(asio::use_awaitable, error));
}

}  // namespace QORTransportServices::detail
