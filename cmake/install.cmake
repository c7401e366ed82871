# What `cmake --install` puts under the prefix:
#   bin/                      miniaro and the file managers' thumbnailer
#   lib/miniaro/              the Qt programs miniaro starts (HelperProgramPath
#                             looks there, beside bin/) and the modules it opens
#                             (miniaro-metafile.so, see platform/module.h)
#   share/applications/       the "Miniaro Options" menu entry
#   share/metainfo/           its AppStream metainfo, for the software centres
#   share/icons/hicolor/      the icon, SVG and PNG sizes
#   share/man/man1/           miniaro(1)
#   share/thumbnailers/       miniaro.thumbnailer (its MIME types follow the formats'
#                             descriptors, picture/format.h; prefixes /usr and
#                             /usr/local only)
#   share/mime/packages/      miniaro.xml, the formats the MIME database lacks
# Installed entries name the programs by their bare names, so any prefix
# works when its bin/ is on PATH.

# The programs on PATH, and the helper programs miniaro starts itself. A new
# helper program is one more word in the second list.
set(MINIARO_PROGRAMS miniaro miniaro-thumbnailer)
set(MINIARO_HELPER_PROGRAMS miniaro-message miniaro-dialog miniaro-clipboard)
# The modules the programs open on demand (the metafile player and every
# codec module), in the same folder.
get_property(MINIARO_MODULES GLOBAL PROPERTY MINIARO_MODULE_TARGETS)

foreach(program ${MINIARO_PROGRAMS})
  install(TARGETS ${program} RUNTIME DESTINATION bin)
endforeach()
foreach(program ${MINIARO_HELPER_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION lib/miniaro)
  endif()
endforeach()
foreach(module ${MINIARO_MODULES})
  install(TARGETS ${module} LIBRARY DESTINATION lib/miniaro
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

install(FILES data/miniaro.desktop DESTINATION share/applications)
install(FILES data/org.miniaro.Miniaro.metainfo.xml DESTINATION share/metainfo)
install(DIRECTORY data/icons/hicolor DESTINATION share/icons)
install(FILES docs/miniaro.1 docs/miniaro-thumbnailer.1 DESTINATION share/man/man1)
# The thumbnailer's MIME types are those of the formats whose descriptors
# offer it (tests/app/formats_test.cpp checks the two agree).
# The thumbnailer entry only into /usr or /usr/local: GNOME runs
# thumbnailers in a sandbox that sees no ~/.local/bin, where a per-user entry
# would replace working thumbnails by failed ones.
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/*$\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/thumbnailers\" TYPE FILE
         FILES \"${CMAKE_SOURCE_DIR}/data/miniaro.thumbnailer\")
  else()
    message(STATUS \"Not installing share/thumbnailers/miniaro.thumbnailer under \${CMAKE_INSTALL_PREFIX}: only /usr and /usr/local are seen by every desktop's thumbnailer sandbox\")
  endif()")
install(FILES data/miniaro-mime.xml DESTINATION share/mime/packages RENAME miniaro.xml)
