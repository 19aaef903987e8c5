# Every source file is compiled with GW_MODULE set to its path relative to the
# project root without its extension ("basekit/fdset"). Thread names are
# built from it.
function(gw_set_module_names)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs "${src}" ABSOLUTE)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${abs}")
    string(REGEX REPLACE "\\.[^./]*$" "" mod "${rel}")
    # Every module of the bridge goes by the program's name, so that its
    # threads are "tablegate:sql_to_corehub" and so on.
    string(REGEX REPLACE "^tablegate/.*$" "tablegate" mod "${mod}")
    set_property(SOURCE "${src}" APPEND PROPERTY COMPILE_DEFINITIONS "GW_MODULE=\"${mod}\"")
  endforeach()
endfunction()

# gw_add_layer(name SOURCES files... DEPS libs...): one static library per
# layer, made of the sources listed.
function(gw_add_layer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  gw_set_module_names(${A_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# gw_add_executable(name sources... LIBS libs...)
function(gw_add_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  gw_set_module_names(${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()
