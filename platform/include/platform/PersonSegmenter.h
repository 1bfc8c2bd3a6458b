// The default person segmenter behind the Vision stand-in: the selfie segmentation model, converted
// to ONNX when the project is built, run on the CPU with OpenCV's dnn module. Each thread that
// segments loads its own network (a network is not shared between threads), and nothing here
// changes OpenCV's process-wide thread count.
#pragma once

#include <filesystem>
#include <memory>

#include <platform/Vision.h>

namespace platform {

// Where the converted networks are ("selfie_segmentation.onnx" for square and 4:3 frames,
// "selfie_segmentation_landscape.onnx" for wide ones): the build's own directory while it is
// there, else where the kit was installed.
std::filesystem::path defaultPersonSegmentationModelDirectory();

// A segmenter running the model files in `modelDirectory`. A missing or unreadable model fails the
// segmentation of each frame (the error names the file), not the making of the segmenter.
std::shared_ptr<PersonSegmenter> makeModelPersonSegmenter(std::filesystem::path modelDirectory);

}  // namespace platform
