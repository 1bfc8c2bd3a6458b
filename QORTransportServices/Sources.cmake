target_sources(QORTransportServices PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/Placeholder.cpp
)
