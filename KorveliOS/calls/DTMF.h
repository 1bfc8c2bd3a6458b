// DTMF tones: the keypad's frequency pairs, the samples of one digit, and local playback of a
// text's tones through one process-wide audio engine (made at the first playback).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/AudioEngine.h>

namespace KorveliOS {

class DTMF {
 public:
  // (column, row) frequencies in Hz.
  using Pair = std::pair<float, float>;

  // The pair of one character: "0" to "9", "*", "#" and "A" to "D" (upper case) only.
  static std::optional<Pair> frequencies(std::string_view character);
  // The pairs of the text's characters (user-perceived characters), in order, skipping those
  // without a pair; none when no character has one.
  static std::optional<std::vector<Pair>> tones(std::string_view text);
  // The samples of one digit: `markMilliseconds` of the two tones at half amplitude each, then
  // `spaceMilliseconds` of silence, at `sampleRate`.
  static std::vector<float> makeToneBuffer(float highFrequency, float lowFrequency, float markMilliseconds,
                                           float spaceMilliseconds, float sampleRate);
};

class DTMFSignaling {
 public:
  // The most tone characters one playback plays; a longer text plays nothing.
  static constexpr std::size_t kMaximumTones = 1024;
  // The tone format: 8000 samples a second, two channels, not interleaved.
  static platform::AudioFormat toneFormat();

  // Renders the text's tones into one buffer and plays it, cutting off what still plays. A text
  // without tones leaves the audio engine alone.
  static void play(std::string_view text);

  // The process-wide engine, made on first use.
  static std::shared_ptr<platform::AudioEngine> sharedEngine();
};

}  // namespace KorveliOS
