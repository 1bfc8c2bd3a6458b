target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/GatewayProtocolHandler+ReceivedAed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TopicName.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVClientAED.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVTopic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVUC.cpp
)
