/*
 * Builds a remote video view with its renderer; the renderer holds the view only weakly, so the
 * view owning it makes no cycle.
 */
#include "video/SampleBufferView.h"

namespace KorveliOS {

std::shared_ptr<SampleBufferView> SampleBufferView::make(platform::Rect frame) {
  auto view = std::shared_ptr<SampleBufferView>(new SampleBufferView(frame));
  auto renderer = SampleBufferRenderer::make(view);
  std::lock_guard lock(view->mutex_);
  view->renderer_ = std::move(renderer);
  return view;
}

}  // namespace KorveliOS
