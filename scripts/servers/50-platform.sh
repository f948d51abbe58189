# The platform stub on 19000, answering from tools/platform-stub/fixture.json and accepting any
# token. Exports QUILLET_PLATFORM_ADDR. Needs the build (build/tools/platform-stub/platform-stub,
# or QUILLET_PLATFORM_STUB naming another binary).

_platform_up() { curl -sf -o /dev/null "http://127.0.0.1:19000/_stub/requests"; }

start_server_platform() {
  local bin=${QUILLET_PLATFORM_STUB:-$QUILLET_ROOT/build/tools/platform-stub/platform-stub}
  if [ ! -x "$bin" ]; then
    echo "test-servers: platform stub not built ($bin); tests that need it will skip" >&2
    return 0
  fi
  spawn platform "$bin" --port 19000 --fixture "$QUILLET_ROOT/tools/platform-stub/fixture.json"
  wait_until 10 "platform stub" _platform_up || return 1
  export QUILLET_PLATFORM_ADDR=127.0.0.1:19000
}
