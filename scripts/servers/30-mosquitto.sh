# Mosquitto on 127.0.0.1:11883, anonymous access, no persistence.
start_server_mosquitto() {
  local dir=$QUILLET_RUN_DIR/mosquitto
  mkdir -p "$dir"
  # Once a listener is configured mosquitto 2.x refuses anonymous clients unless told otherwise.
  cat >"$dir/mosquitto.conf" <<CONF
user root
listener 11883 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
CONF
  spawn mosquitto mosquitto -c "$dir/mosquitto.conf"
  wait_until 10 mosquitto mosquitto_pub -h 127.0.0.1 -p 11883 -t quillet/ready -m x || return 1
  export QUILLET_MQTT_HOST=127.0.0.1 QUILLET_MQTT_PORT=11883
}
