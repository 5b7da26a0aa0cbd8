# Installs the build into a fresh prefix, then builds and runs a host program
# against it twice: through find_package(Corvalent) and through pkg-config.
# Arguments: BUILD_DIR, HOST_DIR (Tests/install), WORK, CXX, HOST_FLAGS, SOVERSION.
cmake_minimum_required(VERSION 3.20)
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(expected "media=2 name=host frame=I rate-code=8")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Runtime and development files where a host expects them.
file(GLOB libdirs LIST_DIRECTORIES true ${prefix}/lib ${prefix}/lib64 ${prefix}/lib/*-linux-gnu)
set(libdir "")
foreach(d ${libdirs})
  if(EXISTS ${d}/libcorvalent.so)
    set(libdir ${d})
  endif()
endforeach()
if(NOT libdir)
  message(FATAL_ERROR "no libcorvalent.so under ${prefix}")
endif()
foreach(f include/Corvalent/Util/MediaFrame.h include/Corvalent/Export.h include/Ostrel/Function.h
          include/Quorvane/MediaPacket.h include/Lumivo/MediaFrame.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(f ${libdir}/cmake/Corvalent/CorvalentConfig.cmake ${libdir}/cmake/Corvalent/CorvalentConfigVersion.cmake
          ${libdir}/cmake/Corvalent/CorvalentTargets.cmake ${libdir}/pkgconfig/corvalent.pc
          ${libdir}/libcorvalent.so.${SOVERSION})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# Internal headers stay out of the installed tree.
file(GLOB_RECURSE internal ${prefix}/include/Media/* ${prefix}/include/Protocol/* ${prefix}/include/Util/*)
if(internal)
  message(FATAL_ERROR "internal headers installed: ${internal}")
endif()

run("objdump" objdump -p ${libdir}/libcorvalent.so)
if(NOT out MATCHES "SONAME +libcorvalent\\.so\\.${SOVERSION}\n")
  message(FATAL_ERROR "soname is not libcorvalent.so.${SOVERSION}:\n${out}")
endif()

# 1. CMake package.
run("configure host" ${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK}/cmake-host -G Ninja
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix} -DCORVALENT_EXPECTED_PREFIX=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
run("build host" ${CMAKE_COMMAND} --build ${WORK}/cmake-host)
run("run host (CMake package)" ${WORK}/cmake-host/host)
string(STRIP "${out}" out)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "host (CMake package) printed \"${out}\", expected \"${expected}\"")
endif()

# 2. pkg-config.
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run("pkg-config" pkg-config --cflags --libs corvalent)
string(STRIP "${out}" pcflags)
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
separate_arguments(hostflags UNIX_COMMAND "${HOST_FLAGS}")
# The include dir pkg-config gives (relative to the .pc file) must be the prefix's.
get_filename_component(want "${prefix}/include" REALPATH)
set(inc_ok FALSE)
foreach(flag ${pcflags})
  if(flag MATCHES "^-I(.*)")
    get_filename_component(dir "${CMAKE_MATCH_1}" REALPATH)
    if(dir STREQUAL want)
      set(inc_ok TRUE)
    endif()
  endif()
endforeach()
if(NOT inc_ok)
  message(FATAL_ERROR "pkg-config gives no -I${want}: ${pcflags}")
endif()
run("compile host (pkg-config)" ${CXX} -std=c++17 ${hostflags} ${HOST_DIR}/host.cpp -o ${WORK}/pc-host
    ${pcflags} -Wl,-rpath,${libdir})
run("run host (pkg-config)" ${WORK}/pc-host)
string(STRIP "${out}" out)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "host (pkg-config) printed \"${out}\", expected \"${expected}\"")
endif()
message(STATUS "installed tree builds and runs hosts both ways")
