// A picture stretched bilinearly to another size, sampled row by row where it is read instead of
// drawn whole first. The values are those of the linear resizing that vImageScale_ARGB8888 uses
// when it enlarges (OpenCV's fixed-point bilinear filter on 8-bit pixels), to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::detail {

// Where the target's columns (or rows) read the source's: for each, two source indices and their
// weights in 2048ths.
struct StretchAxis {
  std::vector<int> first;
  std::vector<int> second;
  std::vector<std::int16_t> firstWeight;
  std::vector<std::int16_t> secondWeight;
};

// The axis from `source` pixels to `target` pixels (both positive). Across, a target pixel beyond
// either edge takes the edge pixel whole; down, both rows are clamped to the picture and keep their
// weights (the filter's own arithmetic differs between the two).
StretchAxis stretchAcross(int source, int target);
StretchAxis stretchDown(int source, int target);

// A BGRA picture (rows packed) and the size it is stretched to.
struct Stretch {
  const std::uint8_t* pixels = nullptr;
  int width = 0;  // the source's
  int height = 0;
  int targetWidth = 0;
  int targetHeight = 0;
  StretchAxis across;
  StretchAxis down;

  Stretch(const std::uint8_t* source, int sourceWidth, int sourceHeight, int toWidth, int toHeight);
};

// The stretched picture's rows, one at a time, for one thread: all four channels, or only
// `channel` (one byte per pixel). Each source row is resized across once however many target
// rows read it, as long as the rows are asked for in order.
class StretchedRows {
 public:
  // `channel` 0 to 3 for that channel alone, -1 for all four.
  StretchedRows(const Stretch& stretch, int channel);
  // Target row `y` (0 <= y < targetHeight): targetWidth pixels of four bytes, or of one.
  const std::uint8_t* row(int y);

 private:
  const std::int16_t* across(int sourceRow);

  const Stretch& stretch_;
  int channel_;
  std::size_t values_;  // per target row
  std::vector<std::int16_t> resized_[2];
  int resizedRow_[2] = {-1, -1};
  int nextSlot_ = 0;
  std::vector<std::uint8_t> out_;
};

}  // namespace platform::detail
