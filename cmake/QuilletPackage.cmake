# Debian packages, made by `cpack` in a build configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/package-check): quillet_<version>_amd64.deb (the worker, its evaluator, the configuration as
# a conffile, the systemd unit; dependencies from dpkg-shlibdeps) and quillet-dev_<version>_amd64.deb
# (the shared service library). The target `installables` builds exactly what they hold.
add_custom_target(installables)
add_dependencies(installables quillet quillet-evaluator quillet-try quillet_changelogs
                 ${quillet_targets})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quillet maintainers")
set(CPACK_PACKAGE_CONTACT "quillet maintainers <maintainers@users.noreply.c-seed-20d65531.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Descriptions: a synopsis, then the long text (CPack indents each line).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.invalid/quillet")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME quillet)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# libnode may have been unpacked beside the build rather than installed (scripts/setup); the
# package then names Debian's package for it itself.
if(NOT LIBNODE_LIBRARY MATCHES "^/usr/")
  get_filename_component(quillet_libnode_dir ${LIBNODE_LIBRARY} DIRECTORY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${quillet_libnode_dir})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libnode108")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "history data worker of the IoT platform's workflows
quillet takes the Zeebe jobs of type historyData, resolves the template
variables in each step's settings (JavaScript with lodash and moment, run
in isolated evaluator processes), asks the platform's history endpoint for
the devices' time series and completes the job with the reshaped answer.
.
This package holds the worker, its evaluator, a default configuration in
/etc/quillet and a hardened systemd unit.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME quillet-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libfmt-dev, nlohmann-json3-dev, libyaml-cpp-dev, libtomlplusplus-dev, libboost-dev, libcurl4-openssl-dev | libcurl-dev, libhiredis-dev, libmongoc-dev, libpaho-mqttpp-dev, librabbitmq-dev, pkg-config")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "shared service library of the IoT platform (development files)
The platform's shared service library as static libraries and headers:
configuration and its loader, logging, metrics, the REST client with
service tokens from Redis, the MongoDB helpers and query translation, the
Redis client (single server and cluster) and the MQTT/AMQP connectors.
.
find_package(QuilletService CONFIG) gives the targets QuilletService::*;
pkg-config knows it as quillet-service.")
include(CPack)
