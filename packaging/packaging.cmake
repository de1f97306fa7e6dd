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
# No maintainer script: dpkg's triggers refresh the icon and application caches, polkit reads its
# actions afresh, and the safety nets remove themselves once the program is gone.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brelvane)
set(CPACK_PACKAGE_VENDOR Brelvane)
set(CPACK_PACKAGE_CONTACT "Brelvane <support@brelvane.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "DNS blocker for ads, trackers and malware, for this computer and its network")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Brelvane answers this computer's DNS queries, and on request those of its local"
  "network, from your own rules and downloaded block lists, forwarding the rest over"
  "DNS over HTTPS. It records every query, watches per-application traffic and"
  "network devices, raises alerts, and points the system's DNS settings at itself"
  "with a safety net that undoes the change if it stops answering.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${BRELVANE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec | policykit-1, libcap2-bin")
include(CPack)
