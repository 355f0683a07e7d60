# `make package`: the Debian package of the service (CPack's DEB generator). Library
# dependencies come from the binary (dpkg-shlibdeps); the unit, the configuration under
# /etc/tidewell and the environment file for secrets come from this folder.
if(NOT TARGET tidewell)
  return()
endif()

set(pkg_dir ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_doc /usr/share/doc/tidewell)

install(TARGETS tidewell RUNTIME DESTINATION bin)
# The example configuration becomes the configuration proper, a conffile: the service runs
# in /etc/tidewell, where ./config/application-default.yml finds it.
install(FILES ${PROJECT_SOURCE_DIR}/config/application-default.example.yml
        DESTINATION /etc/tidewell/config RENAME application-default.yml)
# Secrets: readable by root only; systemd reads it before dropping to the service's user.
install(FILES ${pkg_dir}/tidewell.default DESTINATION /etc/default RENAME tidewell
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${pkg_dir}/tidewell.service DESTINATION /lib/systemd/system)

# The changelog and the manual page, compressed as Debian wants them.
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
configure_file(${pkg_dir}/changelog.in ${pkg_out}/changelog @ONLY)
configure_file(${pkg_dir}/tidewell.1 ${pkg_out}/tidewell.1 @ONLY)
foreach(file changelog tidewell.1)
  add_custom_command(OUTPUT ${pkg_out}/${file}.gz
                     COMMAND gzip -9nc ${pkg_out}/${file} > ${pkg_out}/${file}.gz
                     DEPENDS ${pkg_out}/${file} VERBATIM)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${pkg_out}/changelog.gz ${pkg_out}/tidewell.1.gz)
install(FILES ${pkg_out}/changelog.gz ${pkg_dir}/copyright ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${pkg_doc})
install(FILES ${pkg_out}/tidewell.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tidewell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tidewell developers <tidewell@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "notification service delivering SMS and e-mail")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tidewell delivers short notifications by SMS, through an HTTP gateway, and by\n\
e-mail, through an SMTP submission server. Requests come from a REST API\n\
(HTTP/1.1, HTTP/2, TLS, Unix socket) and from a Kafka topic.\n\
\n\
The package runs it as a hardened systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${pkg_dir}/conffiles ${pkg_dir}/postinst ${pkg_dir}/prerm ${pkg_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
