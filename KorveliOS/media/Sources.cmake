target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/RTCIceConversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QORVideoEncoderFactory.cpp
)
