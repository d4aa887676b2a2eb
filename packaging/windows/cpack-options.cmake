if(CPACK_GENERATOR STREQUAL "NSIS")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}-setup")
  # Everything in the installation folder itself, as in the zip.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
