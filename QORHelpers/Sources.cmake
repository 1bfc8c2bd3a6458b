target_sources(QORHelpers PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/RunLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/NetworkMonitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/InterfaceHelpers.cpp
)
