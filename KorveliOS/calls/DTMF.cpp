/*
 * Turns text into DTMF tones and plays them locally. tones splits the text into user-perceived
 * characters and maps each one through the keypad table with frequencies. play renders each pair
 * with makeToneBuffer, joins the samples into one buffer copied to both channels, and schedules
 * that buffer on the shared engine.
 */
#include "calls/DTMF.h"

#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "connection/GraphemeClusters.h"
#include "runtime/Labels.h"

namespace KorveliOS {
namespace {

struct Key {
  char character;
  float column;
  float row;
};

// Each key's column frequency (the higher one) and row frequency in Hz. Lookup is a linear search
// by exact character, so lower-case letters find nothing.
constexpr std::array<Key, 16> kKeypad{{
    {'1', 1209, 697}, {'2', 1336, 697}, {'3', 1477, 697}, {'A', 1633, 697},
    {'4', 1209, 770}, {'5', 1336, 770}, {'6', 1477, 770}, {'B', 1633, 770},
    {'7', 1209, 852}, {'8', 1336, 852}, {'9', 1477, 852}, {'C', 1633, 852},
    {'*', 1209, 941}, {'0', 1336, 941}, {'#', 1477, 941}, {'D', 1633, 941},
}};

constexpr float kMarkMilliseconds = 250;
constexpr float kSpaceMilliseconds = 250;
constexpr float kSampleRate = 8000;

}  // namespace

std::optional<DTMF::Pair> DTMF::frequencies(std::string_view character) {
  // A user-perceived character of more than one byte never matches a key.
  if (character.size() != 1) return std::nullopt;
  for (const Key& key : kKeypad) {
    if (key.character == character[0]) return Pair{key.column, key.row};
  }
  return std::nullopt;
}

std::optional<std::vector<DTMF::Pair>> DTMF::tones(std::string_view text) {
  std::vector<Pair> pairs;
  for (std::string_view character : graphemes::split(text, 1)) {
    if (const auto pair = frequencies(character)) pairs.push_back(*pair);
  }
  if (pairs.empty()) return std::nullopt;
  return pairs;
}

std::vector<float> DTMF::makeToneBuffer(float highFrequency, float lowFrequency, float markMilliseconds,
                                        float spaceMilliseconds, float sampleRate) {
  // At 250 ms and 8000 samples a second this gives 2000 mark samples and 4000 in total, with the
  // last 2000 left at zero.
  const float markSamples = markMilliseconds * 0.001f * sampleRate;
  const auto markCount = static_cast<std::size_t>(markSamples);
  const auto total = static_cast<std::size_t>(markSamples + spaceMilliseconds * 0.001f * sampleRate);
  std::vector<float> samples(total, 0.0f);
  constexpr float twoPi = 6.2831855f;
  for (std::size_t n = 0; n < markCount && n < total; ++n) {
    const float x = static_cast<float>(n) * twoPi;
    // x / (sampleRate / f) equals 2πnf / sampleRate, the phase of frequency f at sample n. Giving
    // each tone half amplitude keeps the sum within -1 to 1.
    samples[n] = 0.5f * std::sin(x / (sampleRate / highFrequency)) + 0.5f * std::sin(x / (sampleRate / lowFrequency));
  }
  return samples;
}

platform::AudioFormat DTMFSignaling::toneFormat() { return {kSampleRate, 2, false}; }

std::shared_ptr<platform::AudioEngine> DTMFSignaling::sharedEngine() {
  static std::once_flag once;
  static std::shared_ptr<platform::AudioEngine>* engine = nullptr;
  // The heap-held pointer is never deleted, so the engine is not destroyed during static
  // destruction at exit.
  std::call_once(once, [] { engine = new std::shared_ptr<platform::AudioEngine>(platform::AudioEngine::make()); });
  return *engine;
}

void DTMFSignaling::play(std::string_view text) {
  std::optional<std::vector<DTMF::Pair>> pairs;
  try {
    pairs = DTMF::tones(text);
  } catch (const std::length_error&) {
    pairs.reset();
  }
  if (!pairs) return;
  // Bounded: a long text would hold a buffer of 4000 frames per tone.
  if (pairs->size() > kMaximumTones) {
    componentLogger("DTMFSignaling")
        .warning("Not playing DTMF tones locally: " + std::to_string(pairs->size()) + " tones, more than " +
                 std::to_string(kMaximumTones));
    return;
  }
  const platform::AudioFormat format = toneFormat();
  std::vector<float> samples;
  for (const auto& [column, row] : *pairs) {
    const auto digit = DTMF::makeToneBuffer(column, row, kMarkMilliseconds, kSpaceMilliseconds, kSampleRate);
    samples.insert(samples.end(), digit.begin(), digit.end());
  }
  // 1024 tones at 4000 samples each is at most 4,096,000 frames, which fits the 32-bit frame
  // count.
  auto buffer = platform::AudioPCMBuffer::make(format, static_cast<std::uint32_t>(samples.size()));
  if (!buffer) return;
  buffer->frameLength = static_cast<std::uint32_t>(samples.size());
  // Both channels get the same single-channel samples.
  for (auto& channel : buffer->channelData) channel = samples;
  const auto engine = sharedEngine();
  engine->attachPlayer();
  engine->connectPlayer(format);
  engine->start();  // a failure to start is ignored: the buffer is scheduled all the same
  engine->scheduleBuffer(std::move(*buffer), true);
  engine->play();
}

}  // namespace KorveliOS
