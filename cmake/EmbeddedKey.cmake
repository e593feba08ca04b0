# zelo_embedded_key(NAME KEY): an object library defining
# zelo::build::capability_public_key() as KEY.
function(zelo_embedded_key name key)
  set(ZELO_EMBEDDED_KEY "${key}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/embedded_key.cpp.in ${CMAKE_BINARY_DIR}/generated/${name}.cpp @ONLY)
  add_library(${name} OBJECT ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()
