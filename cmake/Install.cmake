# cmake --install: the exported headers, libcorvalent.so, a CMake package
# (find_package(Corvalent) -> Corvalent::corvalent) and corvalent.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers a host gets: every exported header plus the platform headers they
# reach through quoted includes (followed transitively), nothing from Src/.
function(corvalent_installed_headers out)
  set(roots ${PROJECT_SOURCE_DIR}/Include ${PROJECT_SOURCE_DIR}/Platform/Include)
  file(GLOB_RECURSE queue CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Include/Corvalent/*.h)
  set(seen "")
  while(queue)
    list(POP_FRONT queue file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    get_filename_component(here ${file} DIRECTORY)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
      set(found "")
      foreach(dir ${here} ${roots})
        if(EXISTS ${dir}/${inc})
          get_filename_component(found ${dir}/${inc} ABSOLUTE)
          break()
        endif()
      endforeach()
      if(NOT found)
        message(FATAL_ERROR "${file} includes \"${inc}\", which is neither exported nor a platform header")
      endif()
      list(APPEND queue ${found})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

corvalent_installed_headers(CORVALENT_INSTALL_HEADERS)
foreach(header ${CORVALENT_INSTALL_HEADERS})
  foreach(root ${PROJECT_SOURCE_DIR}/Include ${PROJECT_SOURCE_DIR}/Platform/Include)
    file(RELATIVE_PATH rel ${root} ${header})
    if(NOT rel MATCHES "^\\.\\./")
      get_filename_component(dir ${rel} DIRECTORY)
      install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir} COMPONENT Development)
      break()
    endif()
  endforeach()
endforeach()

install(TARGETS corvalent EXPORT CorvalentTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(CORVALENT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Corvalent)
install(EXPORT CorvalentTargets NAMESPACE Corvalent:: DESTINATION ${CORVALENT_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CorvalentConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/CorvalentConfig.cmake INSTALL_DESTINATION ${CORVALENT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/CorvalentConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/CorvalentConfig.cmake ${PROJECT_BINARY_DIR}/cmake/CorvalentConfigVersion.cmake
  DESTINATION ${CORVALENT_CMAKE_DIR} COMPONENT Development)

set(CORVALENT_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH PC_TO_PREFIX /prefix/${CORVALENT_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" PC_TO_PREFIX "${PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/corvalent.pc.in ${PROJECT_BINARY_DIR}/cmake/corvalent.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/corvalent.pc DESTINATION ${CORVALENT_PC_DIR} COMPONENT Development)
