# Spot reporting and the web page of kavelstation (included by the station's
# CMakeLists.txt once kvstation is defined). Defines kvstation_ext, the
# modules behind the station's kvext.h calls, and the collector of the tests.
#   KAVEL_WEB  the web page through libmicrohttpd (AUTO/ON/OFF); spot
#              reporting needs nothing beyond the station and is always built.
set(KAVEL_WEB AUTO CACHE STRING "kavelstation web page through libmicrohttpd (AUTO/ON/OFF)")
set_property(CACHE KAVEL_WEB PROPERTY STRINGS AUTO ON OFF)
kavel_station_part(KAVEL_WEB libmicrohttpd KVST_MHD)

find_package(Threads REQUIRED)
set(_kvext_src kvreport_ipfix.cpp kvreport_plan.cpp kvreport.cpp kvweb_ext.cpp)
if(KVST_MHD_FOUND)
  # The page's files, built into the program.
  set(_web_files ${CMAKE_CURRENT_SOURCE_DIR}/web/index.html ${CMAKE_CURRENT_SOURCE_DIR}/web/app.js
      ${CMAKE_CURRENT_SOURCE_DIR}/web/style.css)
  set(_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/kvweb_assets.cpp)
  add_custom_command(OUTPUT ${_assets_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_assets_cpp} -DDIR=${CMAKE_CURRENT_SOURCE_DIR}/web
            -P ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
    DEPENDS ${_web_files} ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
    COMMENT "Building the web page's files into kavelstation")
  list(APPEND _kvext_src kvweb.cpp kvweb_api.cpp kvweb_wf.cpp ${_assets_cpp})
  message(STATUS "kavelstation: spot reporting and web page built")
else()
  message(STATUS "kavelstation: spot reporting built; web page left out (no libmicrohttpd)")
endif()
add_library(kvstation_ext STATIC ${_kvext_src})
target_link_libraries(kvstation_ext PUBLIC kvstation Threads::Threads)
if(KVST_MHD_FOUND)
  target_compile_definitions(kvstation_ext PUBLIC KAVEL_WITH_WEB=1)
  target_link_libraries(kvstation_ext PUBLIC PkgConfig::KVST_MHD)
  # The waterfall needs the picture module, which may be read after this
  # folder: decide once every folder is read.
  function(kvweb_pictures)
    if(TARGET kvpic)
      target_link_libraries(kvstation_ext PUBLIC kvpic)
      message(STATUS "kavelstation: web page with waterfall pictures")
    else()
      message(STATUS "kavelstation: web page without waterfall pictures (no picture module)")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kvweb_pictures)
endif()

if(KAVEL_TESTS)
  # The collector of the reporting tests: a program, and its parser for
  # tests that collect in their own process.
  add_library(kvcollector_parse STATIC tests/collector_parse.cpp)
  add_executable(kvcollector tests/collector_main.cpp)
  target_link_libraries(kvcollector PRIVATE kvcollector_parse)

  # The station's kavel_tests() call makes the test programs after this file
  # is read: give them the modules and programs they need at the end.
  function(kvweb_tests_link)
    file(GLOB _t CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_kvreport*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_kvweb*.cpp)
    foreach(_src ${_t})
      get_filename_component(_name ${_src} NAME_WE)
      if(TARGET ${_name})
        target_link_libraries(${_name} PRIVATE kvstation_ext kvcollector_parse)
        target_include_directories(${_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
        add_dependencies(${_name} kvcollector)
        target_compile_definitions(${_name} PRIVATE
          KAVEL_COLLECTOR_BIN="$<TARGET_FILE:kvcollector>"
          KAVEL_TEST_OUT_DIR="${CMAKE_BINARY_DIR}/test-artefacts")
        if(TARGET kavelstation)
          add_dependencies(${_name} kavelstation kavelsim)
          target_compile_definitions(${_name} PRIVATE KAVEL_STATION_BIN="$<TARGET_FILE:kavelstation>"
            KAVEL_SIM_BIN="$<TARGET_FILE:kavelsim>")
        endif()
        if(NOT KAVEL_AUDIO_TESTS)
          target_compile_definitions(${_name} PRIVATE KAVEL_SKIP_AUDIO_SERVER=1)
        endif()
        if(_name STREQUAL "test_kvweb_browser" AND KAVEL_WITH_AUDIO)
          # Stations on a private JACK server, as in the station's own end-to-end test.
          kavel_module_root(lib _lib_root)
          target_include_directories(${_name} PRIVATE ${_lib_root})
          target_link_libraries(${_name} PRIVATE PkgConfig::PORTAUDIO)
          target_compile_definitions(${_name} PRIVATE KAVEL_WITH_AUDIO=1)
        endif()
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER CALL kvweb_tests_link)
endif()
