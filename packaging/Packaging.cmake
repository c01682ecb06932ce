# Install rules for the manual page, the example unit and the README, and a
# Debian package through CPack (cpack -G DEB). Included from the top-level
# CMakeLists.txt after the program's own install rule.

install(FILES ${CMAKE_CURRENT_LIST_DIR}/record.1 ${CMAKE_CURRENT_LIST_DIR}/record-export.1
              ${CMAKE_CURRENT_LIST_DIR}/record-day.1
              ${CMAKE_CURRENT_LIST_DIR}/record-schedule.1
              ${CMAKE_CURRENT_LIST_DIR}/record-upload.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# An example only: shipped where Debian keeps examples, not in a systemd unit
# directory, so that installing the package never starts or enables a
# recording. The user copies it to /etc/systemd/system and adapts it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/record.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The same recorder in the windows of a schedule (record-schedule), an
# example in the same way.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/record-scheduled.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The exporter's service and timer, examples in the same way: enabling them is
# the user's choice, made after adapting the directories.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/record-export.service
              ${CMAKE_CURRENT_LIST_DIR}/record-export.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The upload's, the same: enabled once the store's remote is configured.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/record-upload.service
              ${CMAKE_CURRENT_LIST_DIR}/record-upload.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The fleet's alert rules, for a Prometheus server to load where it stands
# (or to copy from): data, not an example, so not under the documentation.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/record-alerts.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/record/prometheus)
# The system user the example unit runs as. systemd-sysusers reads this
# directory under /usr and /usr/local alike, whatever the library directory
# is; the package's postinst applies it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/record.sysusers
        DESTINATION lib/sysusers.d RENAME record.conf)

set(RECORD_PACKAGE_MAINTAINER "record maintainers <maintainers@record.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME record)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${RECORD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "long-running unattended audio recorder")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME record)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RECORD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "record captures two-channel, signed 16-bit, 48000 Hz audio from the first
sound card through RtAudio for a given number of minutes and stores the raw
samples in numbered data files of ten minutes each, one numbered run
directory per start, with time-stamped comments and a guard file that keeps
a second recorder out of a data directory in use. Made for small boards left
recording for days; an example systemd unit records in runs of a set length.")
# dpkg-shlibdeps (dpkg-dev) names the runtime libraries the binaries link
# against, the RtAudio one among them and record-export's libFLAC and
# libsndfile, with the versions the build used.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# sox turns the raw data files into WAV files and spectrograms; the example
# unit gives the recorder write access to the Prometheus node exporter's
# textfile directory with setfacl (acl).
# record-upload drives rclone, the transport to the fleet's object store.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sox, acl, prometheus-node-exporter, rclone")
# The postinst makes the system user record; the postrm leaves it (its files
# may outlive the package), so there is none.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A cross build (the board's armhf, say) is packaged for the target's Debian
# architecture, not the build machine's.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  find_program(RECORD_DPKG_ARCHITECTURE dpkg-architecture)
  if(RECORD_DPKG_ARCHITECTURE)
    execute_process(COMMAND ${RECORD_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE RECORD_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(RECORD_DEB_ARCH)
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${RECORD_DEB_ARCH})
    endif()
  endif()
endif()

set(CPACK_GENERATOR DEB)

include(CPack)
