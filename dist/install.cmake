# What `cmake --install` puts where, and the Debian package CPack builds from the same rules
# (bash scripts/package). Included from the top-level CMakeLists.txt after the targets.

# The documentation folder carries the package's name, where Debian looks for its copyright file.
set(CMAKE_INSTALL_DOCDIR "share/doc/thin-agent" CACHE PATH "documentation root")
include(GNUInstallDirs)

# Installing (and packaging) takes what is built instead of building every test first:
# scripts/package builds the agent, then packs it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TA_DIST_OUT "${CMAKE_BINARY_DIR}/dist")
file(MAKE_DIRECTORY "${TA_DIST_OUT}")

install(TARGETS thin_agent RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The manual page and the changelog, compressed as Debian wants them: gzip -9, no name or time
# stamp inside, so two builds give the same bytes.
foreach(doc IN ITEMS doc/thin_agent.1 dist/changelog)
  get_filename_component(name "${doc}" NAME)
  add_custom_command(OUTPUT "${TA_DIST_OUT}/${name}.gz"
    COMMAND gzip -9n -c "${CMAKE_SOURCE_DIR}/${doc}" > "${TA_DIST_OUT}/${name}.gz"
    DEPENDS "${CMAKE_SOURCE_DIR}/${doc}")
  list(APPEND TA_COMPRESSED_DOCS "${TA_DIST_OUT}/${name}.gz")
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${TA_COMPRESSED_DOCS})
install(FILES "${TA_DIST_OUT}/thin_agent.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${TA_DIST_OUT}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES dist/env.example DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples" RENAME env)

# The copyright file in Debian's machine-readable form, with the licence text of LICENSE.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/LICENSE")
file(STRINGS "${CMAKE_SOURCE_DIR}/LICENSE" license_lines)
set(TA_LICENSE_TEXT "")
foreach(line IN LISTS license_lines)
  if(line STREQUAL "")
    string(APPEND TA_LICENSE_TEXT " .\n")
  else()
    string(APPEND TA_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" TA_LICENSE_TEXT "${TA_LICENSE_TEXT}")
configure_file(dist/copyright.in "${TA_DIST_OUT}/copyright" @ONLY)
install(FILES "${TA_DIST_OUT}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The systemd user units. Their ExecStart names the installed binary, so they are written at
# install time: `cmake --install --prefix` and CPack choose the prefix then, not at configure
# time. CMAKE_INSTALL_FULL_BINDIR is worked out from that prefix as GNUInstallDirs does.
# User units go below the prefix itself: LIBDIR is multiarch on Debian, and systemd looks in
# {prefix}/lib/systemd/user.
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${CMAKE_INSTALL_FULL_BINDIR}\")
    set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${CMAKE_INSTALL_FULL_BINDIR}\")
  endif()
  foreach(unit thin_agent.service thin_agent-pass.service thin_agent-resync.service)
    configure_file(\"${CMAKE_SOURCE_DIR}/dist/systemd/\${unit}.in\"
                   \"${TA_DIST_OUT}/systemd/\${unit}\" @ONLY)
  endforeach()
")
install(FILES
  "${TA_DIST_OUT}/systemd/thin_agent.service"
  "${TA_DIST_OUT}/systemd/thin_agent-pass.service"
  "${TA_DIST_OUT}/systemd/thin_agent-resync.service"
  dist/systemd/thin_agent-pass.timer
  DESTINATION lib/systemd/user)

# --- the Debian package ---
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME thin-agent)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the thin_agent developers")
set(CPACK_PACKAGE_CONTACT "thin_agent developers <maintainers@thin-agent.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serve a music folder to a streaming service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
thin_agent lets a remote streaming service play the music kept in a folder
on your own machine without uploading it. It serves the folder over HTTP,
where every request must carry an access token, scans it incrementally
against a state file in your home directory, reads the tags of new and
changed audio files only, and posts their records, each with a stream URL
back to this machine, to the service as one JSON document.

It can make one pass and exit, or keep serving: it then watches the folder
with inotify and submits changes a few seconds after they happen. systemd
user units for both ways are included; nothing is enabled or started on
installation.]])
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The test build carries debug information; the package does not.
set(CPACK_STRIP_FILES ON)
# The units are written at install time from CMAKE_INSTALL_PREFIX: it must be /usr, with the
# staging folder in DESTDIR, not a prefix inside the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
include(CPack)
