# The LSTM autoencoder with its scoring facade and model file, and the
# pattern memory: components the health engine owns.
add_library(brenmoor_che_state_metrics INTERFACE)
target_include_directories(brenmoor_che_state_metrics INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(brenmoor_che_state_metrics INTERFACE brenmoor_platform_runtime)

add_library(brenmoor_lstm_network STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lstm_cell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lstm_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lstm_optimizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lstm_autoencoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lstm_model_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lstm_network.cpp)
target_include_directories(brenmoor_lstm_network PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(brenmoor_lstm_network PUBLIC
  brenmoor_che_state_metrics brenmoor_platform_runtime brenmoor_platform_files brenmoor_logging)

add_library(brenmoor_pattern_memory STATIC ${CMAKE_CURRENT_LIST_DIR}/pattern_memory.cpp)
target_include_directories(brenmoor_pattern_memory PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(brenmoor_pattern_memory PUBLIC
  brenmoor_che_state_metrics brenmoor_platform_runtime brenmoor_logging)
