target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DeviceName.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImageTitle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PreviewBufferView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SampleBufferRenderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SampleBufferView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVDevice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVDeviceInfo.cpp
)
# Devices and views: layout, render-view queues.
target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ViewLayout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RenderViewJobQueue.cpp
)
# Image conversion and drawing.
target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/QORAccelerateProcessor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QORVisionProcessor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QORBlurProccessor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BufferMetalView.cpp
)
