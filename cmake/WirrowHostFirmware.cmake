# A firmware built for the simulated board: a loadable module that the
# simulator opens afresh at every reset (so every static starts from its
# initial value, as RAM does on the board) and drives through the seam.
function(wirrow_add_host_firmware name)
  add_library(${name} MODULE ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/firmware)
  target_compile_options(${name} PRIVATE ${WIRROW_FIRMWARE_CXX_FLAGS})
  target_link_libraries(${name} PRIVATE platform_drivers platform_host_seam)
  # Bind the module's own symbols inside it and leave nothing unresolved
  # (but the sanitizers' and the fuzzer's hooks, which the program has).
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic)
  if(NOT WIRROW_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
endfunction()
