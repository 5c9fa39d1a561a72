# The library for other builds: libdrel, static and shared, made of the
# object files of drel_base, drel_ssh and drel_sdk (compiled once, as
# position-independent code), with its public headers, a CMake package and
# a pkg-config file. The program and the tests keep linking the three
# archives.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers a caller of the library includes as <drel/...>: in this tree
# under sdk/include, installed under <includedir>, the same way. A header
# listed here may include only headers listed here.
set(DREL_PUBLIC_HEADERS
  drel/drel.h
  drel/asio.h
  drel/error.h
  drel/scope.h
  drel/time.h
)

# 0.x releases break the interface between minor versions, so the soname
# carries both: libdrel.so.0.2.
set(DREL_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

set(drel_parts drel_base drel_ssh drel_sdk)
foreach(part IN LISTS drel_parts)
  # The archives' code binds its own calls locally, as the program's code
  # did before it became position-independent.
  set_target_properties(${part} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${part} PRIVATE -fno-semantic-interposition)
endforeach()
set(drel_objects $<TARGET_OBJECTS:drel_base> $<TARGET_OBJECTS:drel_ssh>
                 $<TARGET_OBJECTS:drel_sdk>)

add_library(drel_shared SHARED ${drel_objects})
add_library(drel_static STATIC ${drel_objects})
set_target_properties(drel_shared PROPERTIES
  OUTPUT_NAME drel EXPORT_NAME drel
  VERSION ${PROJECT_VERSION} SOVERSION ${DREL_SOVERSION})
set_target_properties(drel_static PROPERTIES OUTPUT_NAME drel EXPORT_NAME drel_static)
foreach(lib drel_shared drel_static)
  target_include_directories(${lib} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/sdk/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${lib} INTERFACE cxx_std_20)
  # <drel/asio.h> brings Asio's templates into the caller's code, where they
  # are compiled again: with other allocation choices than the library's
  # (see the asio target) memory would be freed in another way than it was
  # taken. The targets carry the library's choices, so callers need not.
  target_compile_definitions(${lib} INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC
    ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
  # nlohmann_json is header-only and used inside the library alone.
  target_link_libraries(${lib} PRIVATE OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
endforeach()
# Every symbol resolved at link time, unless a sanitizer runtime is to
# resolve its own later.
if(NOT DREL_ASAN AND NOT DREL_TSAN AND NOT DREL_FUZZ)
  target_link_options(drel_shared PRIVATE -Wl,--no-undefined)
endif()

set(DREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/drel)
# Shared libraries are not executables: mode 0644, as Debian's policy asks.
install(TARGETS drel_shared drel_static EXPORT drelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_COMPONENT dev
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# A stripping install (`--strip`, the packages) strips the archive's
# debugging information too; its symbols stay.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:drel_static>\")
endif()" COMPONENT dev)
foreach(header IN LISTS DREL_PUBLIC_HEADERS)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES sdk/include/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir} COMPONENT dev)
endforeach()
install(EXPORT drelTargets NAMESPACE drel:: DESTINATION ${DREL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/drelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/drelConfig.cmake INSTALL_DESTINATION ${DREL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/drelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/drelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/drelConfigVersion.cmake
        DESTINATION ${DREL_CMAKE_DIR} COMPONENT dev)
drel_install_configured(cmake/drel.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig dev)
