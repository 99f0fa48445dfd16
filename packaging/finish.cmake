# The last install step when VELLUMKIT_DEB is on, as scripts/package makes
# the package: what Debian's policy asks of a package beyond the install
# rules (debhelper's dh_strip, dh_compress, dh_installdocs and
# dh_installchangelogs do the same). It runs before cpack looks at the tree,
# so the package's file list and checksums are of what it ships.
# Given: VK_ROOT (the staged prefix), VK_PACKAGING_DIR, VK_VERSION,
# VK_RELEASE_DATE, VK_MAINTAINER.

set(root "${VK_ROOT}")
if(NOT IS_DIRECTORY "${root}/lib/vellumkit")
  message(FATAL_ERROR "finish.cmake: no installed tree at ${root}")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " line "${ARGN}")
    message(FATAL_ERROR "finish.cmake: ${line} failed (${status})")
  endif()
endfunction()

# Programs without their symbols and the compiler's notes.
find_program(strip_program strip REQUIRED)
file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/lib/vellumkit/*")
foreach(f IN LISTS files)
  if(NOT IS_SYMLINK "${f}")
    file(READ "${f}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      run("${strip_program}" --remove-section=.comment --remove-section=.note "${f}")
    endif()
  endif()
endforeach()

# The two bundles carry the same tools, resources and modules (quirepix
# alone is 44 MB, most of it MuPDF's fonts; the PDF module is as large):
# what stands directly in the legacy bundle's Contents/Resources or
# Contents/MacOS, file or folder, becomes a relative link to the current
# bundle's when the two are the same. The executables differ (each its own
# configuration), so each bundle keeps its own.
function(digest path out)
  if(IS_DIRECTORY "${path}")
    file(GLOB_RECURSE names LIST_DIRECTORIES false RELATIVE "${path}" "${path}/*")
    list(SORT names)
    set(sum "")
    foreach(name IN LISTS names)
      file(SHA256 "${path}/${name}" h)
      string(APPEND sum "${name} ${h}\n")
    endforeach()
    string(SHA256 sum "dir\n${sum}")
  else()
    file(SHA256 "${path}" sum)
  endif()
  set(${out} "${sum}" PARENT_SCOPE)
endfunction()
foreach(part Resources MacOS)
  set(current "${root}/lib/vellumkit/Vellumkit.app/Contents/${part}")
  set(legacy "${root}/lib/vellumkit/Vellumkit Legacy.app/Contents/${part}")
  file(GLOB entries RELATIVE "${legacy}" "${legacy}/*")
  foreach(name IN LISTS entries)
    if(IS_SYMLINK "${legacy}/${name}" OR NOT EXISTS "${current}/${name}")
      continue()
    endif()
    digest("${legacy}/${name}" a)
    digest("${current}/${name}" b)
    if(a STREQUAL b)
      file(RELATIVE_PATH target "${legacy}" "${current}/${name}")
      file(REMOVE_RECURSE "${legacy}/${name}")
      file(CREATE_LINK "${target}" "${legacy}/${name}" SYMBOLIC)
      if(NOT EXISTS "${legacy}/${name}")
        message(FATAL_ERROR "finish.cmake: the link ${legacy}/${name} to ${target} leads nowhere")
      endif()
    endif()
  endforeach()
endforeach()

# Manual pages compressed, as gzip -9n makes them: the same bytes every time.
file(GLOB pages "${root}/share/man/man1/*.1")
foreach(page IN LISTS pages)
  run(gzip -9nf "${page}")
endforeach()

set(doc "${root}/share/doc/vellumkit")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${VK_PACKAGING_DIR}/copyright" "${doc}/copyright")
# quirepix carries MuPDF, linked statically, so its notices travel with it.
set(mupdf_copyright /usr/share/doc/libmupdf-dev/copyright)
if(NOT EXISTS "${mupdf_copyright}")
  message(FATAL_ERROR "finish.cmake: ${mupdf_copyright} is missing; is libmupdf-dev installed?")
endif()
file(COPY_FILE "${mupdf_copyright}" "${doc}/copyright.mupdf")

# The changelog of a package made from its own tree (a native package): one
# entry, the version and date of CMakeLists.txt.
execute_process(COMMAND date -u -R -d "${VK_RELEASE_DATE} 12:00:00"
                OUTPUT_VARIABLE when OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR when STREQUAL "")
  message(FATAL_ERROR "finish.cmake: the release date '${VK_RELEASE_DATE}' is not a date")
endif()
file(WRITE "${doc}/changelog"
     "vellumkit (${VK_VERSION}) unstable; urgency=medium\n\n"
     "  * Vellumkit ${VK_VERSION}.\n\n"
     " -- ${VK_MAINTAINER}  ${when}\n")
run(gzip -9nf "${doc}/changelog")
file(CHMOD "${doc}/copyright" "${doc}/copyright.mupdf" "${doc}/changelog.gz"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
