# Installs a build into a scratch DESTDIR and checks the layout file by file:
# exactly these files, the program executable and runnable from there.
#
#   cmake -DBUILD_DIR=build/release -DDESTDIR=/tmp/x [-DPREFIX=/usr] \
#         -P tests/install/check_layout.cmake
#
# Without PREFIX the build's default prefix (/usr/local) is used. DESTDIR is
# emptied first. Run by ctest (Install.*) and by .ci/run.
foreach(var BUILD_DIR DESTDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_layout.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${DESTDIR}")
set(prefix_args)
if(DEFINED PREFIX)
  set(prefix_args --prefix "${PREFIX}")
else()
  set(PREFIX /usr/local)
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${DESTDIR}" ${CMAKE_COMMAND} --install "${BUILD_DIR}" ${prefix_args}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

set(expected
    bin/loomstave
    share/bash-completion/completions/loomstave
    share/doc/loomstave/CHANGELOG.md
    share/doc/loomstave/LICENSE
    share/doc/loomstave/README.md
    share/fish/vendor_completions.d/loomstave.fish
    share/loomstave/schema/diff.schema.json
    share/loomstave/schema/error.schema.json
    share/loomstave/schema/fault.schema.json
    share/loomstave/schema/log.schema.json
    share/loomstave/schema/migrate.schema.json
    share/loomstave/schema/verify.schema.json
    share/man/man1/loomstave.1
    share/zsh/site-functions/_loomstave)
set(root "${DESTDIR}${PREFIX}")
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
list(SORT found)
file(GLOB_RECURSE everything LIST_DIRECTORIES false "${DESTDIR}/*")
list(LENGTH everything total)
list(LENGTH expected wanted)
if(NOT found STREQUAL expected OR NOT total EQUAL wanted)
  string(REPLACE ";" "\n  " e "${expected}")
  string(REPLACE ";" "\n  " f "${everything}")
  message(FATAL_ERROR "under ${root} expected exactly:\n  ${e}\nfound under ${DESTDIR}:\n  ${f}")
endif()

# The installed program runs, and the installed files are the sources'.
execute_process(COMMAND "${root}/bin/loomstave" --help RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "verify")
  message(FATAL_ERROR "${root}/bin/loomstave --help: status ${status}\n${out}")
endif()
get_filename_component(source "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
foreach(pair "share/man/man1/loomstave.1=doc/loomstave.1"
             "share/bash-completion/completions/loomstave=completions/loomstave.bash"
             "share/zsh/site-functions/_loomstave=completions/_loomstave"
             "share/fish/vendor_completions.d/loomstave.fish=completions/loomstave.fish"
             "share/doc/loomstave/LICENSE=LICENSE"
             "share/loomstave/schema/verify.schema.json=doc/schema/verify.schema.json")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 installed)
  list(GET pair 1 original)
  file(SHA256 "${root}/${installed}" a)
  file(SHA256 "${source}/${original}" b)
  if(NOT a STREQUAL b)
    message(FATAL_ERROR "${installed} differs from ${original}")
  endif()
endforeach()
message(STATUS "layout under ${root}: the ${wanted} files, as expected")
