target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Actors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Labels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVClientErrors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Constants.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVClientCallErrorCode.cpp
)
