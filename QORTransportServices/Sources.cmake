target_sources(QORTransportServices PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/ByteStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/EventLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/EventLoopGroupManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/HTTPInitialRequestHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/QORTSRawErrors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/QORTransportServices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/QORTransportServicesBootstrap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/QORTransportServicesConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/QORTransportServicesDirect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/QORTransportServicesInbound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/QORTransportServicesServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/QORReceiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TLSOptions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TransportCore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TransportURL.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/WebSocketDelegate.cpp
)
