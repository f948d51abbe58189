# What `cmake --install` lays out. Component "runtime": the programs, the evaluator under
# libexec/quillet (where quillet looks for it from its own directory), the default configuration,
# the systemd unit and the docs. Component "dev": the shared service library (configuration and
# its loader, logging, metrics, the API client, the MongoDB, Redis and message-queue connectors)
# as headers under include/quillet, static libraries, a CMake package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A system installation (prefix /usr) keeps its configuration in /etc and its unit where Debian's
# systemd looks; any other prefix keeps both under itself.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(quillet_conf_dir /etc/quillet)
  set(quillet_unit_dir /lib/systemd/system)
else()
  set(quillet_conf_dir ${CMAKE_INSTALL_SYSCONFDIR}/quillet)
  set(quillet_unit_dir lib/systemd/system)
endif()
set(QUILLET_CONF_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quillet/quillet.yaml)
set(QUILLET_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/quillet)

install(TARGETS quillet quillet-try RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS quillet-evaluator RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quillet
        COMPONENT runtime)
install(FILES packaging/quillet.yaml DESTINATION ${quillet_conf_dir} COMPONENT runtime)
configure_file(packaging/quillet.service.in packaging/quillet.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quillet.service DESTINATION ${quillet_unit_dir}
        COMPONENT runtime)

# Each package's documentation directory holds the copyright and a compressed changelog.
foreach(package quillet quillet-dev)
  set(changelog ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/${package}
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${changelog}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
  list(APPEND quillet_changelogs ${changelog})
endforeach()
add_custom_target(quillet_changelogs ALL DEPENDS ${quillet_changelogs})
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/packaging/quillet/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillet COMPONENT runtime)
install(FILES README.md configs/quillet.yaml configs/quillet-secured.yaml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillet COMPONENT runtime)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/packaging/quillet-dev/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillet-dev COMPONENT dev)

# The shared service library: target, exported name (QuilletService::<name>, libquillet_<name>.a),
# package directory; dependents before what they use, the order static libraries link in.
set(quillet_exported
  internal_app_config config_loader internal/app/config
  service_api api service/api
  service_init_mongodb mongodb service/init/mongodb
  service_init_redisdb redisdb service/init/redisdb
  service_init_mq mq service/init/mq
  service_init_cache_entity cache_entity service/init/cache/entity
  service_init_logger logger_init service/init/logger
  service_logger logger service/logger
  service_metrics metrics service/metrics
  service_util_parking parking service/util/parking
  service_util_timex timex service/util/timex
  service_util_json json service/util/json
  service_config config service/config
  service_context context service/context
  service_errors errors service/errors)
set(quillet_pc_libs "")
set(quillet_targets "")
while(quillet_exported)
  list(POP_FRONT quillet_exported target name dir)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name} OUTPUT_NAME quillet_${name})
  list(APPEND quillet_targets ${target})
  string(APPEND quillet_pc_libs " -lquillet_${name}")
  install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillet/${dir} COMPONENT dev
          FILES_MATCHING PATTERN "*.h" PATTERN "test_*" EXCLUDE PATTERN "*_stubs.h" EXCLUDE
          PATTERN "fuzz_corpus" EXCLUDE)
endwhile()
# Header-only pieces the installed headers include.
install(FILES service/util/formatx/deep_copy.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillet/service/util/formatx COMPONENT dev)

set(quillet_libdir ${CMAKE_INSTALL_LIBDIR}/quillet)
set(quillet_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/QuilletService)
install(TARGETS ${quillet_targets} EXPORT QuilletServiceTargets
        ARCHIVE DESTINATION ${quillet_libdir} COMPONENT dev)
install(EXPORT QuilletServiceTargets NAMESPACE QuilletService:: DESTINATION ${quillet_cmakedir}
        COMPONENT dev)
configure_package_config_file(cmake/QuilletServiceConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/QuilletServiceConfig.cmake INSTALL_DESTINATION ${quillet_cmakedir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/QuilletServiceConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/QuilletServiceConfig.cmake
              ${CMAKE_BINARY_DIR}/packaging/QuilletServiceConfigVersion.cmake
        DESTINATION ${quillet_cmakedir} COMPONENT dev)

# pkg-config: paths relative to the file, so that an installation under any prefix works.
file(RELATIVE_PATH quillet_pc_prefix ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
configure_file(packaging/quillet-service.pc.in packaging/quillet-service.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quillet-service.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
