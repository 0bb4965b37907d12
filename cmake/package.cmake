# The release package: a ZIP holding qvupdate.exe and USAGE.txt, built with
#   cmake --build --preset win32 --target package
# into build/win32/qvupdate-<version>-win32.zip. Only the Windows build is packaged.
if(NOT WIN32)
  return()
endif()

# Notepad before Windows 10 1809 shows a file with bare line feeds as one long line.
configure_file(${CMAKE_SOURCE_DIR}/doc/USAGE.txt ${CMAKE_BINARY_DIR}/USAGE.txt
  @ONLY NEWLINE_STYLE CRLF)

install(TARGETS qvupdate RUNTIME DESTINATION . COMPONENT release)
install(FILES ${CMAKE_BINARY_DIR}/USAGE.txt DESTINATION . COMPONENT release)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qvupdate)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QuorVale Update Launcher")
set(CPACK_PACKAGE_FILE_NAME qvupdate-${PROJECT_VERSION}-win32)
# Only the files above, whatever else the tree installs.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};release;/")
include(CPack)
