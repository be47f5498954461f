# Makes the Debian package from the build folder into a scratch folder, as `cpack -G DEB`
# there does, and checks what it says of itself, what it holds, and that what it holds works.
file(REMOVE_RECURSE "${SCRATCH}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run("making the package" "${CPACK}" -G DEB --config "${BUILD}/CPackConfig.cmake" -B "${SCRATCH}")
run("asking the architecture" dpkg --print-architecture)
set(deb "${SCRATCH}/cliptail_${VERSION}_${out}.deb")
if(NOT EXISTS "${deb}")
  file(GLOB made "${SCRATCH}/*.deb")
  message(FATAL_ERROR "no ${deb}; made: ${made}")
endif()

run("reading the control fields" dpkg-deb --field "${deb}" Package Version Section Maintainer)
foreach(field "Package: cliptail" "Version: ${VERSION}" "Section: video"
              "Maintainer: the Cliptail developers")
  string(FIND "${out}" "${field}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the control fields lack '${field}':\n${out}")
  endif()
endforeach()
# Found by dpkg-shlibdeps from what the program links, so that apt pulls it in; and the
# filters' library and OpenCV's image library, which the program loads when it reads a sound
# and an image.
run("reading Depends" dpkg-deb --field "${deb}" Depends)
foreach(library libc6 libstdc\\+\\+6 libopencv-core[0-9]+ libopencv-highgui[0-9]+
                libopencv-imgcodecs[0-9]+ libavformat[0-9]+ libavcodec[0-9]+ libavfilter[0-9]+
                libxcb1 libpulse0)
  if(NOT out MATCHES "(^|, )${library}( \\(>= [^)]+\\))?(,|$)")
    message(FATAL_ERROR "Depends lacks ${library}: ${out}")
  endif()
endforeach()

# The files, and nothing else.
run("listing the contents" dpkg-deb --contents "${deb}")
string(REGEX MATCHALL "[^ \n]+\n|[^ \n]+$" listed "${out}\n")
set(files "")
foreach(entry IN LISTS listed)
  string(STRIP "${entry}" entry)
  if(NOT entry MATCHES "/$")
    list(APPEND files "${entry}")
  endif()
endforeach()
list(SORT files)
set(expected ./usr/bin/cliptail ./usr/share/doc/cliptail/copyright
             ./usr/share/man/man1/cliptail.1.gz)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "the package holds ${files}, not ${expected}")
endif()

# What it installs works: the program runs, the man page and the licence are the sources'.
run("unpacking the package" dpkg-deb --extract "${deb}" "${SCRATCH}/root")
run("running the packaged program" "${SCRATCH}/root/usr/bin/cliptail" --version)
if(NOT out MATCHES "\ncliptail ${VERSION} \\(OpenCV [0-9.]+\\)$")
  message(FATAL_ERROR "the packaged program says:\n${out}")
endif()
run("reading the man page" gzip -dc "${SCRATCH}/root/usr/share/man/man1/cliptail.1.gz")
file(READ "${SOURCE}/cliptail.1" page)
string(STRIP "${page}" page)
if(NOT out STREQUAL page)
  message(FATAL_ERROR "the packaged man page is not cliptail.1")
endif()
file(READ "${SCRATCH}/root/usr/share/doc/cliptail/copyright" copyright)
file(READ "${SOURCE}/LICENSE" licence)
if(NOT copyright STREQUAL licence)
  message(FATAL_ERROR "the packaged copyright is not LICENSE")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
