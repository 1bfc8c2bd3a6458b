target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/RTCIceConversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QORVideoEncoderFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SDPHelper.cpp
  # The media handler and its statistics.
  ${CMAKE_CURRENT_LIST_DIR}/WebRTCHandlerImpl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WebRTCHandler+SDPEventHandlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WebRTCHandler+MediaStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WebRTCHandler+RTCPeerConnectionDelegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PacketStatisticsGenerator.cpp
)
# Devices: audio routes, renderer, capture.
target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ZIVAudioDeviceManagerImpl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVVideoRenderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CameraFrameCapturer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVCaptureController.cpp
)
