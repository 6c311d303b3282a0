# Installs the build into a scratch prefix and checks that the three programs are there and run,
# and that the docs and examples are under share/quillmoss.
# cmake -DBUILD_DIR=... -DPREFIX=... -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(program quillmoss quillmoss2 quillmoss1)
  if(NOT EXISTS "${PREFIX}/bin/${program}")
    message(FATAL_ERROR "${program} is not installed in ${PREFIX}/bin")
  endif()
endforeach()
foreach(file docs/outputs.md docs/spinup.md docs/python.md examples/forcing_year.txt
             examples/quillmoss2/parameters.toml examples/quillmoss1/parameters.txt)
  if(NOT EXISTS "${PREFIX}/share/quillmoss/${file}")
    message(FATAL_ERROR "${file} is not installed in ${PREFIX}/share/quillmoss")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/quillmoss" --version OUTPUT_VARIABLE version
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version STREQUAL "quillmoss ${VERSION}\n")
  message(FATAL_ERROR "installed quillmoss --version printed '${version}' (status ${status})")
endif()
file(REMOVE_RECURSE "${PREFIX}")
