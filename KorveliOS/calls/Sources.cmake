target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CallStatusMachine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DTMF.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KorvelClientCallDelegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionDescriptionRewrite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVClientCall.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVClientCall+Negotiation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVClientCall+Views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVClientCall+Delegates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVClientPhone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVClientPhone+CallMessages.cpp
)
