#pragma once
// A table of JSON objects that a wire record must or must not decode from.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "protocol/JsonCoding.h"

namespace KorveliOS {

inline nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

struct DecodeCase {
  const char* name;
  const char* object;
  bool decodes;
};

template <typename Record>
void expectDecodingFollowsTheCase(const DecodeCase& decodeCase) {
  if (decodeCase.decodes) {
    EXPECT_NO_THROW(Record::fromJson(parsed(decodeCase.object))) << decodeCase.object;
  } else {
    EXPECT_THROW(Record::fromJson(parsed(decodeCase.object)), DecodingError) << decodeCase.object;
  }
}

inline std::string decodeCaseName(const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; }

}  // namespace KorveliOS
