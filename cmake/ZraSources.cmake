# The agent's sources are compiled once into an object library; the shipped
# library, the unit tests, the benchmarks and the test-only agents all link
# these very objects.
file(GLOB ZRA_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/main/cpp/*.cpp)

add_library(zra_core OBJECT ${ZRA_SOURCES})
target_include_directories(zra_core PUBLIC
  ${CMAKE_SOURCE_DIR}/src/main/shr
  ${JNI_INCLUDE_DIRS})
target_link_libraries(zra_core PUBLIC
  PkgConfig::ACE protobuf::libprotobuf ZLIB::ZLIB Boost::headers Threads::Threads ${CMAKE_DL_LIBS})
target_compile_options(zra_core PRIVATE ${ZRA_WARNINGS} -fvisibility=hidden -fvisibility-inlines-hidden)

if(NOT ZRA_SANITIZE)
  add_library(zra-native-agent SHARED $<TARGET_OBJECTS:zra_core>)
  target_link_libraries(zra-native-agent PRIVATE zra_core)
  # SONAME is exactly the file name (no version): the agent finds its own folder through it.
  set_target_properties(zra-native-agent PROPERTIES OUTPUT_NAME zra-native-agent)
  target_link_options(zra-native-agent PRIVATE
    -Wl,-z,nodelete
    -Wl,--no-undefined
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map)
  set_property(TARGET zra-native-agent APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/exports.map)
endif()
