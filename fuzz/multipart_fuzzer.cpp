// Feeds arbitrary runs of "MULTIPART" parts to the reassembly, and every completed message to the
// framing of received texts. Each part is read from the input as: one byte of flags (which of
// "multipartID", "finalMultipartID" and "content" are present, and whether the numbers take one
// byte or eight), the numbers, one byte of content length and the content. The reassembly must
// keep its bounds whatever comes, and a completed message must consist of contents of parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "connection/GraphemeClusters.h"
#include "connection/MultipartAssembler.h"
#include "protocol/Gateway.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const noexcept { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::int64_t number(bool wide) {
    if (!wide) return static_cast<std::int8_t>(byte());
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8U) | byte();
    std::int64_t result = 0;
    std::memcpy(&result, &value, sizeof result);
    return result;
  }
  std::string text(std::size_t length) {
    const std::size_t available = at_ < size_ ? size_ - at_ : 0;
    const std::size_t taken = length < available ? length : available;
    std::string result(reinterpret_cast<const char*>(data_ + at_), taken);
    at_ += taken;
    return result;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using KorveliOS::MultipartAssembler;
  Input input(data, size);
  MultipartAssembler assembler;
  std::size_t contentBytesSeen = 0;
  while (!input.empty()) {
    const std::uint8_t flags = input.byte();
    KorveliOS::Gateway part;
    part.type = "MULTIPART";
    if ((flags & 0x01U) != 0) part.multipartID = input.number((flags & 0x08U) != 0);
    if ((flags & 0x02U) != 0) part.finalMultipartID = input.number((flags & 0x10U) != 0);
    if ((flags & 0x04U) != 0) {
      // A long content now and then, to reach the bound of the buffer.
      std::string content = input.text(input.byte());
      if ((flags & 0x20U) != 0) content.resize(content.size() * 5000, 'x');
      part.content = std::move(content);
    }
    if (part.content) contentBytesSeen += part.content->size();

    const auto result = assembler.add(part);
    if (assembler.bufferedBytes() > MultipartAssembler::maxBufferedBytes) std::abort();
    if (assembler.bufferedParts() > static_cast<std::size_t>(MultipartAssembler::maxParts)) std::abort();
    if (result.outcome == MultipartAssembler::Outcome::completed) {
      if (assembler.bufferedParts() != 0 || result.message.size() > contentBytesSeen) std::abort();
      const std::string framed = KorveliOS::graphemes::framedAsArray(result.message);
      if (framed.size() != result.message.size() && framed.size() != result.message.size() + 2) std::abort();
      (void)KorveliOS::graphemes::count(result.message, 701);
      (void)KorveliOS::graphemes::split(result.message, 500);
    }
  }
  return 0;
}
