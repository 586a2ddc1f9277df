# Installs the build tree into a staging prefix, then builds and runs examples/c_install against
# it twice: through find_package(sylvix_decoder) and through pkg-config.
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCMAKE_GENERATOR=... -DC_COMPILER=... -P staged_install.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(stage ${WORK_DIR}/stage)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage})
foreach(f include/sylvix_decoder.h)
  if(NOT EXISTS ${stage}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE config ${stage}/*/sylvix_decoderConfig.cmake)
file(GLOB_RECURSE pc ${stage}/*/sylvix_decoder.pc)
file(GLOB_RECURSE lib ${stage}/*/libsylvix_decoder.so)
if(NOT config OR NOT pc OR NOT lib)
  message(FATAL_ERROR "incomplete install: config='${config}' pc='${pc}' lib='${lib}'")
endif()

# 1. CMake package.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/c_install -B ${WORK_DIR}/cmake_build -G ${CMAKE_GENERATOR}
    -DCMAKE_PREFIX_PATH=${stage} -DCMAKE_C_COMPILER=${C_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake_build)
run(${WORK_DIR}/cmake_build/sylvix_c_example)
if(NOT last_output STREQUAL "correction: 0 0 1 0 0\n")
  message(FATAL_ERROR "unexpected output: '${last_output}'")
endif()

# 2. pkg-config, located from the .pc file's own place.
get_filename_component(pc_dir ${pc} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --cflags --libs sylvix_decoder)
separate_arguments(flags UNIX_COMMAND "${last_output}")
run(${C_COMPILER} ${SOURCE_DIR}/examples/c_install/main.c ${flags} -o ${WORK_DIR}/pc_example)
get_filename_component(lib_dir ${lib} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${lib_dir})
run(${WORK_DIR}/pc_example)
if(NOT last_output STREQUAL "correction: 0 0 1 0 0\n")
  message(FATAL_ERROR "unexpected output: '${last_output}'")
endif()
message(STATUS "staged install: CMake package and pkg-config builds pass")
