# The release package, built with
#   cmake --build --preset win32 --target package
# into build/win32/qvupdate-<version>-win32.zip, holding qvupdate.exe, USAGE.txt,
# CHANGELOG.md and SOURCE.txt (the version, the source commit and SOURCE_DATE_EPOCH) in
# the folder qvupdate-<version>-win32/, and build/win32/SHA256SUMS, the checksums of the
# ZIP and of qvupdate.exe. The same source gives the same bytes in any build directory at
# any time (cmake/make_package.py). Only the Windows build is packaged; tools/sign.sh
# signs it afterwards.
if(NOT WIN32)
  return()
endif()

# Notepad before Windows 10 1809 shows a file with bare line feeds as one long line.
foreach(text doc/USAGE.txt CHANGELOG.md)
  get_filename_component(name ${text} NAME)
  configure_file(${CMAKE_SOURCE_DIR}/${text} ${CMAKE_BINARY_DIR}/package/${name}
    @ONLY NEWLINE_STYLE CRLF)
endforeach()

install(TARGETS qvupdate RUNTIME DESTINATION . COMPONENT release)
install(FILES ${CMAKE_BINARY_DIR}/package/USAGE.txt ${CMAKE_BINARY_DIR}/package/CHANGELOG.md
  DESTINATION . COMPONENT release)

# The system's python3 rather than a per-user shim, as for the tests.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# SOURCE.txt is remade at every build, and rewritten only when its text changes: a new
# commit or another SOURCE_DATE_EPOCH rebuilds the package.
set(QV_SOURCE_COMMIT "" CACHE STRING
  "The commit SOURCE.txt names, for a source tree that is no git checkout")
find_package(Git QUIET)
set(QV_SOURCE_FILE ${CMAKE_BINARY_DIR}/package/SOURCE.txt)
add_custom_target(source_file
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${QV_SOURCE_FILE}
          -DVERSION=${PROJECT_VERSION} -DCOMMIT=${QV_SOURCE_COMMIT} -DGIT=${GIT_EXECUTABLE}
          -P ${CMAKE_SOURCE_DIR}/cmake/source_file.cmake
  VERBATIM)

set(QV_PACKAGE_NAME qvupdate-${PROJECT_VERSION}-win32)
set(QV_PACKAGE_ZIP ${CMAKE_BINARY_DIR}/${QV_PACKAGE_NAME}.zip)
set(QV_PACKAGE_SUMS ${CMAKE_BINARY_DIR}/SHA256SUMS)
# CPack's ZIP records the build's own times, owner and permissions; this script does not.
add_custom_command(OUTPUT ${QV_PACKAGE_ZIP} ${QV_PACKAGE_SUMS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/make_package.py
          --zip ${QV_PACKAGE_ZIP} --folder ${QV_PACKAGE_NAME} --sums ${QV_PACKAGE_SUMS}
          --sum $<TARGET_FILE:qvupdate>
          $<TARGET_FILE:qvupdate>
          ${CMAKE_BINARY_DIR}/package/USAGE.txt
          ${CMAKE_BINARY_DIR}/package/CHANGELOG.md
          ${QV_SOURCE_FILE}
  DEPENDS qvupdate ${CMAKE_SOURCE_DIR}/cmake/make_package.py
          ${CMAKE_BINARY_DIR}/package/USAGE.txt ${CMAKE_BINARY_DIR}/package/CHANGELOG.md
          ${QV_SOURCE_FILE}
  COMMENT "Packaging ${QV_PACKAGE_NAME}.zip and SHA256SUMS"
  VERBATIM)
# CMake reserves the name "package" in a build tree that still holds a CPack configuration
# from before this script (CMP0037).
file(REMOVE ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
add_custom_target(package DEPENDS ${QV_PACKAGE_ZIP} ${QV_PACKAGE_SUMS})
add_dependencies(package source_file)
