# What `cmake --install` puts in place, and the Debian package built from the
# same rules (cpack -G DEB). Under the install prefix:
#
#   bin/billing-cron
#   share/man/man1/billing-cron.1.gz
#   share/doc/billing-cron/{operations.md,performance.md,schema.sql,copyright,changelog.gz}
#   share/doc/billing-cron/examples/{billing-cron.env,billing-cron.crontab,billing-cron-all.crontab,
#                                    billing-cron-cronjob.yaml,billing-cron-all-cronjob.yaml,
#                                    billing-cron-alerts.yml,billing-cron-dashboard.json}
#   lib/systemd/system/{billing-cron@.service,billing-cron@.timer,billing-cron-all.service,
#                       billing-cron-all.timer,billing-cron-failed@.service}
#   libexec/billing-cron/publish-metrics
#   share/lintian/overrides/billing-cron
#
# The manual page, the services and the crontab examples name installed paths,
# so they are written for the prefix at configure time: the package is built
# with CMAKE_INSTALL_PREFIX=/usr (the release preset), and its files land
# where those texts say.

include(GNUInstallDirs)

set(BILLING_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units go, under the install prefix unless absolute")
if(IS_ABSOLUTE "${BILLING_SYSTEMD_UNIT_DIR}")
  set(BILLING_UNIT_DIR "${BILLING_SYSTEMD_UNIT_DIR}")
else()
  set(BILLING_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/${BILLING_SYSTEMD_UNIT_DIR}")
endif()
set(BILLING_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/billing-cron")
set(BILLING_DOC_DIR "${CMAKE_INSTALL_FULL_DOCDIR}")
set(BILLING_EXAMPLES_DIR "${CMAKE_INSTALL_FULL_DOCDIR}/examples")
set(BILLING_LIBEXEC_DIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}/billing-cron")
# Where Debian's prometheus-node-exporter reads its textfile collector's files.
set(BILLING_TEXTFILE_DIR "/var/lib/prometheus/node-exporter" CACHE PATH
    "The textfile collector directory the service copies each run's metrics to")

set(installed ${CMAKE_CURRENT_BINARY_DIR}/installed)
configure_file(packaging/billing-cron.crontab.in ${installed}/billing-cron.crontab @ONLY)
configure_file(packaging/billing-cron-all.crontab.in ${installed}/billing-cron-all.crontab @ONLY)
configure_file(packaging/systemd/billing-cron@.service.in ${installed}/billing-cron@.service @ONLY)
configure_file(packaging/systemd/billing-cron-all.service.in ${installed}/billing-cron-all.service
               @ONLY)

# The manual page shows the crontab example's entry, escaped for roff: a
# plain '-' may print as a hyphen that a shell does not take for a minus.
file(STRINGS ${installed}/billing-cron.crontab BILLING_CRON_LINE REGEX "^[^#]")
string(REPLACE "\\" "\\e" BILLING_CRON_LINE_ROFF "${BILLING_CRON_LINE}")
string(REPLACE "-" "\\-" BILLING_CRON_LINE_ROFF "${BILLING_CRON_LINE_ROFF}")
configure_file(docs/billing-cron.1.in ${installed}/billing-cron.1 @ONLY)

# Manual pages and the changelog are installed compressed, as Debian wants
# them (-n: no name or time stamp inside, so the same text gives the same bytes).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
add_custom_command(
  OUTPUT ${installed}/billing-cron.1.gz
  COMMAND ${GZIP_EXECUTABLE} -9 -n -k -f ${installed}/billing-cron.1
  DEPENDS ${installed}/billing-cron.1
  VERBATIM)
add_custom_command(
  OUTPUT ${installed}/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
          > ${installed}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
add_custom_target(billing_manual_page ALL
  DEPENDS ${installed}/billing-cron.1.gz ${installed}/changelog.gz)

install(TARGETS billing-cron RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped binary keeps the compilers' .comment notes; dh_strip drops them too.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/billing-cron\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()
install(FILES ${installed}/billing-cron.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/operations.md docs/performance.md db/schema.sql packaging/debian/copyright
              ${installed}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/billing-cron.env ${installed}/billing-cron.crontab
              ${installed}/billing-cron-all.crontab
              packaging/kubernetes/billing-cron-cronjob.yaml
              packaging/kubernetes/billing-cron-all-cronjob.yaml
              packaging/prometheus/billing-cron-alerts.yml
              packaging/grafana/billing-cron-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${installed}/billing-cron@.service packaging/systemd/billing-cron@.timer
              ${installed}/billing-cron-all.service packaging/systemd/billing-cron-all.timer
              packaging/systemd/billing-cron-failed@.service
        DESTINATION ${BILLING_SYSTEMD_UNIT_DIR})
install(PROGRAMS packaging/systemd/publish-metrics
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/billing-cron)
install(FILES packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME billing-cron)

# The Debian package. Its dependencies come from the binary's shared libraries
# (dpkg-shlibdeps: libpq5, libstdc++6, libc6, ...).
set(BILLING_PACKAGE_MAINTAINER "billing-cron maintainers <billing-cron@example.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME billing-cron)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${BILLING_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "raises the draft invoices of the organisations that have fallen due")
# One line of the control file each (Debian wants them under 80 columns).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A one-shot batch command, started by a scheduler, that bills one"
  "organisation of the practice back end in its PostgreSQL database, or every"
  "organisation with work: it raises draft invoices for due recurring jobs and"
  "engagement-letter milestones, prints a summary line for each organisation"
  "and exits 0 or 1. Several instances, on several hosts, may share the work."
  ""
  "Comes with hardened systemd services and timers, for one organisation or"
  "for every organisation with work, that publish each run's metrics to"
  "node_exporter's textfile collector, alert rules and a Grafana dashboard"
  "for them, and examples for cron and Kubernetes.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A native package: the project packages its own sources, so the version has
# no Debian revision and the changelog is changelog.gz.
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
