// The byte stream under a WebSocket connection: plain TCP, or TLS over TCP.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

namespace QORTransportServices::detail {

// "127.0.0.1:8080", "[::1]:8080"
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads what is there (at least one byte); an end of stream or failure sets `error`.
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, std::error_code& error) {
    return readSome(buffer, error, {});
  }
  // The same; `whileParked`, when set, runs once the reading coroutine is suspended in the read,
  // just before the read starts, before control goes back to the loop.
  virtual asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, std::error_code& error,
                                                std::function<void()> whileParked) = 0;
  // Writes every buffer; a failure sets `error`.
  virtual asio::awaitable<void> write(const std::vector<asio::const_buffer>& buffers, std::error_code& error) = 0;
  virtual asio::ip::tcp::socket& socket() noexcept = 0;

  // Closes the socket; pending reads and writes end with an error.
  void close() noexcept;
  // "127.0.0.1:5000 -> 127.0.0.1:8080"
  std::string describe() const;
};

class PlainStream final : public ByteStream {
 public:
  explicit PlainStream(asio::ip::tcp::socket socket);
  using ByteStream::readSome;
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, std::error_code& error,
                                        std::function<void()> whileParked) override;
  asio::awaitable<void> write(const std::vector<asio::const_buffer>& buffers, std::error_code& error) override;
  asio::ip::tcp::socket& socket() noexcept override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

class TLSStream final : public ByteStream {
 public:
  TLSStream(asio::ip::tcp::socket socket, asio::ssl::context context);
  using ByteStream::readSome;
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, std::error_code& error,
                                        std::function<void()> whileParked) override;
  asio::awaitable<void> write(const std::vector<asio::const_buffer>& buffers, std::error_code& error) override;
  asio::ip::tcp::socket& socket() noexcept override { return stream_.next_layer(); }

  asio::awaitable<void> handshake(std::error_code& error,
                                  asio::ssl::stream_base::handshake_type type = asio::ssl::stream_base::client);
  SSL* native() noexcept { return stream_.native_handle(); }

 private:
  asio::ssl::context context_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

}  // namespace QORTransportServices::detail
