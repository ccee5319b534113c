# Installing dornd: the program under bin/, and on Linux its systemd unit,
# manual page and documents. `cpack` makes a Debian package of the same,
# with maintainer scripts that add the service's user and a development
# keystore (packaging/debian/).
#
# The unit names the installed program, so it is written when installing,
# for the prefix of that install: a build configured for /usr/local still
# packages for /usr. Under the prefix /usr the unit goes to
# /lib/systemd/system, where Debian 12 keeps packaged units.
include(GNUInstallDirs)
install(TARGETS dornd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  return()
endif()

set(DORN_PACKAGE_VERSION "0.0.0" CACHE STRING "Version of the Debian package")
set(DORN_PACKAGE_MAINTAINER "dornd developers <dornd@example.org>" CACHE STRING
  "Maintainer field of the Debian package")

# Libraries linked into the program carry their notices into the package's
# copyright file: their licenses ask for that in binary form. Boost
# (headers only) and the compiler's runtime ask for nothing of the kind.
set(DORN_EMBEDDED_NOTICES "")
if(DORN_STATIC_LIBS)
  foreach(entry "OpenSSL|libssl-dev" "nghttp2|libnghttp2-dev" "protobuf|libprotobuf-dev" "zlib|zlib1g-dev"
                "{fmt}|libfmt-dev")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 library)
    list(GET entry 1 package)
    set(notice /usr/share/doc/${package}/copyright)
    if(NOT EXISTS ${notice})
      message(FATAL_ERROR "${notice} is missing: the package would lack the notice of ${library}")
    endif()
    file(READ ${notice} text)
    string(APPEND DORN_EMBEDDED_NOTICES
      "\n==== ${library}, linked into the program (Debian's ${package}) ====\n\n${text}")
  endforeach()
endif()
# The copyright line's years: from the first commit to now.
string(TIMESTAMP DORN_COPYRIGHT_YEARS "%Y" UTC)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log --max-parents=0 --format=%ad --date=format:%Y
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE first OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX MATCH "^[0-9][0-9][0-9][0-9]" first "${first}")
  if(first AND NOT first STREQUAL DORN_COPYRIGHT_YEARS)
    set(DORN_COPYRIGHT_YEARS "${first}-${DORN_COPYRIGHT_YEARS}")
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)

if(DORN_STATIC_LIBS)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME dornd)
endif()

set(dorn_doc ${CMAKE_INSTALL_DATADIR}/doc/dornd)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright README.md DESTINATION ${dorn_doc})
install(CODE "
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(staged \"${CMAKE_BINARY_DIR}/packaging/staged\")
  if(IS_ABSOLUTE \"\${bindir}\")
    set(DORN_INSTALL_BINARY \"\${bindir}/dornd\")
  else()
    set(DORN_INSTALL_BINARY \"\${CMAKE_INSTALL_PREFIX}/\${bindir}/dornd\")
  endif()
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(unit_dir /lib/systemd/system)
  else()
    set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  endif()
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/dornd.service.in\" \"\${staged}/dornd.service\" @ONLY)
  file(INSTALL \"\${staged}/dornd.service\" DESTINATION \"\${unit_dir}\")

  # Manual page and changelog compressed as Debian wants them: gzip -9,
  # without name and time stamp.
  execute_process(COMMAND gzip -9nc \"${CMAKE_SOURCE_DIR}/packaging/dornd.8\"
    OUTPUT_FILE \"\${staged}/dornd.8.gz\" COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL \"\${staged}/dornd.8.gz\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man8\")
  string(TIMESTAMP when \"%a, %d %b %Y %H:%M:%S +0000\" UTC)
  file(WRITE \"\${staged}/changelog\" \"dornd (${DORN_PACKAGE_VERSION}) unstable; urgency=medium

  * Built from ${DORN_BUILD_VERSION}.

 -- ${DORN_PACKAGE_MAINTAINER}  \${when}
\")
  execute_process(COMMAND gzip -9nf \"\${staged}/changelog\" COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL \"\${staged}/changelog.gz\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${dorn_doc}\")
")

# The Debian package: what the install above puts under /usr (and the unit
# under /lib), built by `cpack -G DEB` in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dornd)
set(CPACK_PACKAGE_VERSION ${DORN_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${DORN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Device RPC service and reverse-proxy front for local back-end services")
# CPack indents the text and marks its empty lines as Debian wants.
set(CPACK_PACKAGE_DESCRIPTION "dornd serves the Device RPC service (gRPC over plain HTTP/2 on port 33330:
ScanDevice, GetNICList, SendWOL) and fronts five local back-end services as
a reverse proxy: TLS (HTTP/1.x and HTTP/2) on ports 3443, 443 and 3334, plain
HTTP/1.x on ports 3000 and 3333.

The package runs it as the systemd service dornd.service under its own
user, with a development keystore made in /var/lib/dornd on first install.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, openssl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Installed into a staging root with the prefix /usr, whatever the build's own.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
