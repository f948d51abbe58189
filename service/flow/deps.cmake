# Libraries of the flow package and of its tests (template resolution, script engine, runner).
set(SERVICE_FLOW_DEPS service_flow_js service_api service_metrics service_logger service_util_json service_errors service_context PkgConfig::RE2)
set(SERVICE_FLOW_TEST_DEPS service_init_redisdb tools_platform_stub)
# The step runner: the workflow client's job types; its tests run jobs through the gateway double.
list(APPEND SERVICE_FLOW_DEPS service_init_zeebe)
list(APPEND SERVICE_FLOW_TEST_DEPS tools_gateway_double)
