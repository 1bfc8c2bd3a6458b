// A text title for the platform's images, kept by the kit for the application (the kit itself
// reads none). Safe from any thread.
#pragma once

#include <memory>
#include <string>

#include <platform/Image.h>

namespace KorveliOS {

// The image's title; the empty text for an image never given one.
std::string title(const std::shared_ptr<platform::Image>& image);
// Gives the image a title, replacing any earlier one. The title goes with the image.
void setTitle(const std::shared_ptr<platform::Image>& image, std::string title);

}  // namespace KorveliOS
