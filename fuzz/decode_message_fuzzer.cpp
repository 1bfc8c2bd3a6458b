// Feeds arbitrary bytes to decodeMessage as each of the three inbound record types, and encodes
// again whatever decodes: encoding a decoded record must succeed and decode to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "protocol/Aed.h"
#include "protocol/Communication.h"
#include "protocol/DecodeMessage.h"
#include "protocol/Gateway.h"
#include "protocol/JsonCoding.h"
#include "runtime/ZIVClientErrors.h"

namespace {

template <class Record>
void decodeAndEncodeAgain(std::string_view text) {
  std::vector<Record> records;
  try {
    records = KorveliOS::decodeMessage<Record>(text);
  } catch (const KorveliOS::DecodingError&) {
    return;
  } catch (const KorveliOS::ZIVClientError&) {
    return;
  }
  // What decodes must encode, and the encoding must decode to the same records.
  auto array = nlohmann::ordered_json::array();
  for (const auto& record : records) array.push_back(record.toJson());
  const std::string encoded = array.dump();
  const auto again = KorveliOS::decodeMessage<Record>(encoded);
  if (again.size() != records.size()) std::abort();
  for (std::size_t i = 0; i < again.size(); ++i) {
    if (again[i].encode() != records[i].encode()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  decodeAndEncodeAgain<KorveliOS::Gateway>(text);
  decodeAndEncodeAgain<KorveliOS::Communication>(text);
  decodeAndEncodeAgain<KorveliOS::Aed>(text);
  return 0;
}
