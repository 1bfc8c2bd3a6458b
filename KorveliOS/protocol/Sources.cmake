target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/JsonCoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UUID.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GatewayMessageType.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Gateway.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Communication.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TopicData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AedData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Aed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DecodeMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InboundMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GatewayMessageBuilder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CommunicationMessageBuilder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CredentialDigest.cpp
)
target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/GatewayProtocolHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GatewayProtocolHandler+ReceivedGateway.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GatewayProtocolHandler+ReceivedCommunication.cpp
)
