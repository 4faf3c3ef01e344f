# The Debian package (make deb): CPack's DEB generator over the install
# rules the tree already has.  Chosen over a debian/ directory because the
# install rules are the one description of what goes where, the version
# comes from project(), and CPack needs nothing beyond CMake and dpkg-dev
# (dpkg-shlibdeps), all offline: no debhelper, no changelog to keep in step.
#
# packaging/make-deb.sh configures a tree for it (prefix /usr, so that
# GNUInstallDirs picks the multiarch library directory and the modules go to
# /usr/lib/<triplet>/iconv, where the installed loader looks first).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "icv-hkscs")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The icv-hkscs team")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "BIG5-HKSCS:2008 conversion modules, loader library, icvconv and Python codec")
set(CPACK_PACKAGE_DESCRIPTION
  "Loadable conversion modules between BIG5-HKSCS:2008 (Big5 with the Hong Kong
Supplementary Character Set, 2008 edition) and UTF-8, UTF-16BE, UTF-16LE and
UCS-2BE; the loader library libicvhost with its headers, pkg-config and CMake
files; the command-line converter icvconv with its manual page; and the
Python codec big5hkscs2008 (package icv_hkscs) for Debian's python3.")
# Files are staged under DESTDIR with the real prefix, so that what the
# install rules write at install time (the .pc file, the Python package's
# recorded library location) names /usr and not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
# Compressed manual pages and the package's changelog.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/deb-stage.cmake")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "text")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The team, not a person; the address is a placeholder (.invalid never
# resolves) until the project has a real one.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
  "icv-hkscs team <placeholder-address@icv-hkscs.invalid>")
# Library dependencies from dpkg-shlibdeps over the binaries; python3 only
# recommended: the modules, the loader and icvconv work without it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3")
# The control files beside the generated ones: shlibs (packages linking
# libicvhost.so.1 depend on this version or later), the ldconfig trigger
# that a shared library in the library directory needs, and a prerm that
# removes the byte code python3 leaves beside the package's sources, which
# dpkg does not know of and a purge would otherwise leave behind.  (CPack's
# own shlibs generation would also list the modules, which as plug-ins
# have no SONAME, and its postinst and postrm call ldconfig themselves; the
# trigger does that, so ours do nothing.)
set(icv_deb_control "${CMAKE_BINARY_DIR}/packaging")
file(WRITE "${icv_deb_control}/shlibs"
  "libicvhost ${PROJECT_VERSION_MAJOR} ${CPACK_PACKAGE_NAME} (>= ${PROJECT_VERSION})\n")
file(WRITE "${icv_deb_control}/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${icv_deb_control}/shlibs;${icv_deb_control}/triggers")
foreach(script postinst postrm)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/ldconfig-by-trigger.in" "${icv_deb_control}/${script}" COPYONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${icv_deb_control}/${script}")
endforeach()
if(DEFINED ICV_PYTHON_INSTALL_DIR)
  set(icv_deb_python_dir "${CMAKE_INSTALL_PREFIX}/${ICV_PYTHON_INSTALL_DIR}/icv_hkscs")
  if(IS_ABSOLUTE "${ICV_PYTHON_INSTALL_DIR}")
    set(icv_deb_python_dir "${ICV_PYTHON_INSTALL_DIR}/icv_hkscs")
  endif()
  configure_file("${CMAKE_CURRENT_LIST_DIR}/prerm.in" "${icv_deb_control}/prerm" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${icv_deb_control}/prerm")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
