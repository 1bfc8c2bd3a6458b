target_sources(QORHelpers PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/RunLoop.cpp
)
