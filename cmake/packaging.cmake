# The files of the packages users install: a Debian package from a
# Linux build (amd64, arm64, i386), a zip from a mingw-w64 build.  Off
# unless LINESORT_PACKAGE is on, so that an ordinary build needs neither
# gzip nor mandoc.  scripts/package makes the packages from them.
#
# The packages take their files from an install component of their own,
# "package", left out of a full install: `cmake --install` still lays out
# the plain tree (bin/linesort, share/man/man1/linesort.1), and
# `cmake --install BUILD --component package` only this component.
option(LINESORT_PACKAGE "Build the files of the Debian package or of the Windows zip" OFF)
if(NOT LINESORT_PACKAGE)
  return()
endif()

set(LINESORT_MAINTAINER "linesort developers <linesort@example.org>")
set(package_dir ${PROJECT_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${package_dir})

# The same source gives the same binary from any folder: the source and
# build folders' names, which the debugging information carries (and
# with it the build ID, which the stripped program keeps), are written
# as "." and "build".  The build folder's comes last, so that it is the
# one taken for a build folder inside the source.
target_compile_options(linesort_settings INTERFACE
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)

if(WIN32)
  # The manual as a page any browser opens, from the one man page.
  find_program(LINESORT_MANDOC mandoc REQUIRED)
  add_custom_command(OUTPUT ${package_dir}/linesort.html
    COMMAND ${LINESORT_MANDOC} -T html ${PROJECT_SOURCE_DIR}/man/linesort.1 > ${package_dir}/linesort.html
    DEPENDS ${PROJECT_SOURCE_DIR}/man/linesort.1
    VERBATIM)
  add_custom_target(package_files ALL DEPENDS ${package_dir}/linesort.html)

  # Everything at the top of one folder: the program, its manual, README
  # and the licence.
  install(TARGETS linesort RUNTIME DESTINATION . COMPONENT package EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${package_dir}/linesort.html
    DESTINATION . COMPONENT package EXCLUDE_FROM_ALL)
else()
  # Compressed as Debian installs them: gzip -9n, no name or time stamp,
  # so that the same sources give the same bytes.
  find_program(LINESORT_GZIP gzip REQUIRED)

  # The changelog of a native package; its first entry is this version.
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
  if(NOT changelog_head MATCHES "^linesort \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog starts with \"${changelog_head}\", not with version ${PROJECT_VERSION}")
  endif()

  # The copyright file in Debian's machine-readable format, with the
  # notice and the licence text taken from LICENSE: a line of the text
  # is indented by one space, a blank line becomes " .".
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.+)$")
    message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\" followed by the licence text")
  endif()
  set(LINESORT_COPYRIGHT ${CMAKE_MATCH_1})
  string(STRIP "${CMAKE_MATCH_2}" text)
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(LINESORT_LICENSE_TEXT " ${text}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${package_dir}/copyright @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/changelog)

  set(compressed)
  foreach(pair "man/linesort.1;linesort.1.gz" "packaging/changelog;changelog.gz" "README.md;README.md.gz")
    list(GET pair 0 source)
    list(GET pair 1 target)
    add_custom_command(OUTPUT ${package_dir}/${target}
      COMMAND ${LINESORT_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${source} > ${package_dir}/${target}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source}
      VERBATIM)
    list(APPEND compressed ${package_dir}/${target})
  endforeach()
  add_custom_target(package_files ALL DEPENDS ${compressed})

  install(TARGETS linesort RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT package EXCLUDE_FROM_ALL)
  # Stripped as Debian's own package builds strip a program (dh_strip).
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/linesort\"
      COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT package EXCLUDE_FROM_ALL)
  install(FILES ${package_dir}/linesort.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT package EXCLUDE_FROM_ALL)
  install(FILES ${package_dir}/README.md.gz ${package_dir}/changelog.gz ${package_dir}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/linesort COMPONENT package EXCLUDE_FROM_ALL)
  # The static link is meant, and lintian is told why.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides RENAME linesort
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT package EXCLUDE_FROM_ALL)

  # The package's control file, but for its Installed-Size, which only
  # the installed files tell.  The machine the package is for is the one
  # the build is for, which a cross build's is not the one building it.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
    set(LINESORT_DEB_ARCH amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(LINESORT_DEB_ARCH arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
    set(LINESORT_DEB_ARCH i386)
  else()
    message(FATAL_ERROR "no Debian architecture is known for the processor ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/control.in ${package_dir}/control @ONLY)
endif()
