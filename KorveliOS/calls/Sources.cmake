target_sources(KorveliOS PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/OfferTypeMachine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZIVClientPhone.cpp
)
