# What makes the installed program a desktop application, and the Debian package of the whole
# install. The program, its window module, the helper and the polkit policy install with their
# targets (cmd/, kit/gtk/); this fragment adds the launcher in the desktop's application list, its
# icon in the hicolor theme (the menu-bar icon's artwork; packaging/make_icons.py draws the larger
# sizes), the AppStream description that software centres read, and `cpack -G DEB`.
if(BRELVANE_FUZZ)
  return()
endif()

set(BRELVANE_HOMEPAGE "https://brelvane.app")
set(BRELVANE_APP_ID "app.brelvane.desktop")
# The program's own version (the one --version prints and updates compare) names the package,
# its changelog entry and the AppStream release.
file(STRINGS core/update/config.h brelvane_version_line REGEX "kAppVersion = \"")
string(REGEX REPLACE ".*kAppVersion = \"([^\"]+)\".*" "\\1" BRELVANE_VERSION
       "${brelvane_version_line}")
set(BRELVANE_RELEASE_DATE "2026-12-15")

# The desktop entry's Exec value: the installed program, quoted as the desktop entry format asks
# when the path holds a reserved character.
set(BRELVANE_DESKTOP_EXEC "${BRELVANE_PROGRAM_INSTALL_PATH}")
if(BRELVANE_DESKTOP_EXEC MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${BRELVANE_DESKTOP_EXEC}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(BRELVANE_DESKTOP_EXEC "\"${quoted}\"")
endif()
configure_file(packaging/${BRELVANE_APP_ID}.desktop.in
               ${PROJECT_BINARY_DIR}/packaging/${BRELVANE_APP_ID}.desktop @ONLY)
configure_file(packaging/${BRELVANE_APP_ID}.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/packaging/${BRELVANE_APP_ID}.metainfo.xml @ONLY)

install(FILES ${PROJECT_BINARY_DIR}/packaging/${BRELVANE_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# What Debian asks of every package's documentation folder: the copyright file (the program's and
# the licences of the data built into it) and the changelog, compressed.
set(brelvane_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/brelvane)
set(brelvane_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${brelvane_changelog_gz}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${brelvane_changelog_gz}
  DEPENDS packaging/debian/changelog VERBATIM)
add_custom_target(brelvane_changelog ALL DEPENDS ${brelvane_changelog_gz})
install(FILES packaging/debian/copyright ${brelvane_changelog_gz} DESTINATION ${brelvane_doc})
# Lintian's notes on texts it reads in pieces, each explained in the file.
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME brelvane)
# The manual page brelvane(1), made from the built program's own --help and --version (so the two
# cannot disagree) and compressed as Debian ships manual pages.
set(brelvane_man ${PROJECT_BINARY_DIR}/packaging/brelvane.1)
add_custom_command(OUTPUT ${brelvane_man} ${brelvane_man}.gz
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:brelvane>
          -DTEMPLATE=${PROJECT_SOURCE_DIR}/packaging/man/brelvane.1.in -DOUTPUT=${brelvane_man}
          -DDATE=${BRELVANE_RELEASE_DATE} -P ${PROJECT_SOURCE_DIR}/packaging/man/make_man_page.cmake
  COMMAND gzip -9nc ${brelvane_man} > ${brelvane_man}.gz
  DEPENDS brelvane packaging/man/brelvane.1.in packaging/man/make_man_page.cmake VERBATIM)
add_custom_target(brelvane_man_page ALL DEPENDS ${brelvane_man}.gz)
install(FILES ${brelvane_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(BUILD_TESTING)
  add_test(NAME man_page COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/man/check_man_page.sh
                                 $<TARGET_FILE:brelvane> ${brelvane_man})
  set_tests_properties(man_page PROPERTIES LABELS integration)
endif()
install(FILES ${PROJECT_BINARY_DIR}/packaging/${BRELVANE_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
set(brelvane_icons ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES app/tray_icon.png DESTINATION ${brelvane_icons}/32x32/apps
        RENAME ${BRELVANE_APP_ID}.png)
foreach(size 48 64 128 256)
  install(FILES packaging/icons/${size}.png DESTINATION ${brelvane_icons}/${size}x${size}/apps
          RENAME ${BRELVANE_APP_ID}.png)
endforeach()
install(FILES packaging/icons/scalable.svg DESTINATION ${brelvane_icons}/scalable/apps
        RENAME ${BRELVANE_APP_ID}.svg)

# The Debian package: the install above at the prefix the build was configured with (the `deb`
# preset sets /usr), since the program, the policy and the desktop entry name paths under it.
# Library dependencies come from dpkg-shlibdeps; the tools the administrator step runs are named.
# dpkg's triggers refresh the icon and application caches and polkit reads its actions afresh;
# the safety nets remove themselves once the program is gone. The maintainer scripts keep an
# administrator's port-53 approval across upgrades (postinst) and forget it on purge (postrm);
# they name the record the root helper keeps (kPort53GrantRecordPath in core/system/root_helper.h).
set(BRELVANE_PORT53_RECORD "/var/lib/brelvane/port-53-granted")
foreach(script postinst postrm)
  configure_file(packaging/debian/${script}.in ${PROJECT_BINARY_DIR}/packaging/debian/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brelvane)
set(CPACK_PACKAGE_VENDOR Brelvane)
# The address --help names for reporting problems (app/launch.h) is the package's contact.
file(STRINGS app/launch.h brelvane_report_line REGEX "kReportAddress = \"")
string(REGEX REPLACE ".*kReportAddress = \"([^\"]+)\".*" "\\1" brelvane_report_address
       "${brelvane_report_line}")
set(CPACK_PACKAGE_CONTACT "Brelvane <${brelvane_report_address}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "DNS blocker for ads, trackers and malware, for this computer and its network")
# The extended description, in lines of at most 72 characters as Debian asks.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Brelvane answers this computer's DNS queries, and on request those of"
  "its local network, from your own rules and downloaded block lists,"
  "forwarding the rest over DNS over HTTPS. It records every query, watches"
  "per-application traffic and network devices, raises alerts, and points"
  "the system's DNS settings at itself with a safety net that undoes the"
  "change if it stops answering.")
set(CPACK_PACKAGE_VERSION "${BRELVANE_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# Stripped as Debian strips its packages' programs (dh_strip): the symbols, and the .comment and
# .note sections, which only name the compiler. `cmake --install --strip` strips the same way.
set(BRELVANE_STRIP_TOOL "${CMAKE_STRIP}")
if(NOT BRELVANE_STRIP_TOOL)
  set(BRELVANE_STRIP_TOOL strip)
endif()
configure_file(packaging/strip.sh.in ${PROJECT_BINARY_DIR}/packaging/strip.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)
set(CMAKE_STRIP ${PROJECT_BINARY_DIR}/packaging/strip.sh)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${BRELVANE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# procps: the user safety net asks pgrep whether Brelvane still runs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, libcap2-bin, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/debian/postinst ${PROJECT_BINARY_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
