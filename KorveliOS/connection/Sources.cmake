target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/GatewayURL.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GraphemeClusters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MultipartAssembler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WebSocketDelegateWrapper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GatewayMessageTransportImpl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GatewayProtocolHandler+Transport.cpp
)
