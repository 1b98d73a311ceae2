# Installing Pelmora like a desktop application: the pelmora command, the freedesktop
# launcher and its icons, the manual page and the documents Debian asks for (the executable,
# the framework image and the runtime install from their own folders into lib/pelmora), and
# a Debian package of the whole installed tree (`cpack -G DEB` in the build folder).

# The launcher and the icon are named after the bundle identifier, as desktop environments
# expect of an application id.
set(PELMORA_APP_ID org.pelmora.Pelmora)
set(PELMORA_ICONS_DIR ${PROJECT_SOURCE_DIR}/native/icons)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/${PELMORA_APP_ID}.desktop DESTINATION share/applications)
# What software centres show (AppStream).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/${PELMORA_APP_ID}.metainfo.xml DESTINATION share/metainfo)
# The hicolor sizes desktops ask for, and the same picture scalable (native/icons/make-icons.py
# draws them all); the @2x picture of 128 points is 256 pixels square.
foreach(size IN ITEMS 16 24 32 48 64 128 256)
  set(file ${size}x${size}.png)
  if(size EQUAL 256)
    set(file 128x128@2x.png)
  endif()
  install(FILES ${PELMORA_ICONS_DIR}/${file} DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME ${PELMORA_APP_ID}.png)
endforeach()
install(FILES ${PELMORA_ICONS_DIR}/icon.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME ${PELMORA_APP_ID}.svg)

# Lintian's one false alarm about the hardened build, explained in the file.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME pelmora)

# The command users type starts the executable in lib/pelmora by its own path, where the
# framework search finds the framework beside it.
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/pelmora-launcher.sh DESTINATION bin RENAME pelmora)

# The manual page and the changelog go compressed, without a name or time in the gzip header,
# so that the same sources give the same package.
set(PELMORA_DOCS_DIR ${PROJECT_BINARY_DIR}/packaging)
foreach(pair IN ITEMS "${PROJECT_SOURCE_DIR}/docs/pelmora.1:pelmora.1.gz"
                      "${CMAKE_CURRENT_LIST_DIR}/changelog:changelog.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 compressed)
  add_custom_command(OUTPUT ${PELMORA_DOCS_DIR}/${compressed}
                     COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${source} ${PELMORA_DOCS_DIR}/${compressed}
                     DEPENDS ${source}
                     COMMENT "Compressing ${compressed}"
                     VERBATIM)
  list(APPEND pelmora_compressed_docs ${PELMORA_DOCS_DIR}/${compressed})
endforeach()
file(MAKE_DIRECTORY ${PELMORA_DOCS_DIR})
add_custom_target(pelmora_docs ALL DEPENDS ${pelmora_compressed_docs})
install(FILES ${PELMORA_DOCS_DIR}/pelmora.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${PELMORA_DOCS_DIR}/changelog.gz
        DESTINATION share/doc/pelmora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pelmora")
set(CPACK_PACKAGE_CONTACT "Pelmora maintainers <maintainers@pelmora.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bingo number caller for live video production")
# The long description, one paragraph in lines Debian tools show unbroken (at most 80
# characters; no semicolons: CMake would read them as list breaks).
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "The operator marks the called numbers (1 to 75) in a control window.\n"
  "The board of called numbers is drawn on a 1230x1440 picture and\n"
  "published as a PipeWire video source named Pelmora, which OBS and\n"
  "other video software on the machine can take.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps. It follows the installed $ORIGIN run paths
# into the package's own tree; the private runtime and the framework image are named as
# private folders too, so that neither is looked up among other packages. Both lie outside
# the folders the library cache covers, so the package has no maintainer scripts at all.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    usr/${PELMORA_INSTALL_PRIVATE_LIB_DIR} usr/${PELMORA_INSTALL_FRAMEWORK_DIR})
# The board's and the control window's narrow font stack resolves to Liberation Sans Narrow,
# without which the digits sit elsewhere on the picture on air: a package of its own since
# Debian 13, part of fonts-liberation 1.x before (2.x, in Debian 13, no longer has it). The
# video source needs a running PipeWire daemon, which a desktop has and the package does not
# start. The status line's marks are symbolic (SVG) icons, which GTK loads through
# librsvg's pixbuf loader, only recommended by GTK.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation-sans-narrow | fonts-liberation (<< 1:2), librsvg2-common")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire")

include(CPack)
