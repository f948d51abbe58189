# RabbitMQ on 127.0.0.1:15672 (AMQP), run as the current user with all its state under
# $QUILLET_RUN_DIR/rabbitmq, its own epmd on 127.0.0.1:24370 and distribution on 127.0.0.1:25672.
# The login is quillet / $QUILLET_AMQP_PASSWORD (a fresh random one unless set), vhost "/".
# $QUILLET_RABBITMQCTL runs rabbitmqctl against this node (tests count channels with it).
_quillet_rabbitmq_env() {
  local dir=$QUILLET_RUN_DIR/rabbitmq
  # The node and every rabbitmqctl call must share HOME: the Erlang cookie lives there.
  export HOME=$dir/home
  export RABBITMQ_NODENAME=rabbit@localhost
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT=15672 RABBITMQ_DIST_PORT=25672
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=24370
  export RABBITMQ_MNESIA_BASE=$dir/mnesia RABBITMQ_LOG_BASE=$dir/log RABBITMQ_PID_FILE=$dir/rabbit.pid
  export RABBITMQ_CONF_ENV_FILE=$dir/rabbitmq-env.conf RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf
  export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins
}

start_server_rabbitmq() {
  local dir=$QUILLET_RUN_DIR/rabbitmq
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  : "${QUILLET_AMQP_PASSWORD:=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')}"
  : >"$dir/rabbitmq-env.conf"
  echo '[].' >"$dir/enabled_plugins"
  cat >"$dir/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:15672
default_vhost = /
default_user = quillet
default_pass = $QUILLET_AMQP_PASSWORD
default_permissions.configure = .*
default_permissions.read = .*
default_permissions.write = .*
loopback_users = none
CONF
  chmod 600 "$dir/rabbitmq.conf"
  # A wrapper with the node's environment, so that callers need not export it themselves.
  {
    echo '#!/usr/bin/env bash'
    declare -f _quillet_rabbitmq_env
    echo "QUILLET_RUN_DIR='$QUILLET_RUN_DIR' _quillet_rabbitmq_env"
    echo 'exec /usr/lib/rabbitmq/bin/rabbitmqctl "$@"'
  } >"$dir/rabbitmqctl"
  chmod 755 "$dir/rabbitmqctl"
  # The node's environment stays inside a subshell: HOME of the calling shell is left alone.
  ( _quillet_rabbitmq_env; exec /usr/lib/rabbitmq/bin/rabbitmq-server ) >"$QUILLET_RUN_DIR/rabbitmq.log" 2>&1 &
  local pid=$!
  _quillet_pids+=("$pid")
  # epmd outlives the node; stop ours (and only ours) by its port once the node is gone.
  on_exit "kill $pid; wait $pid; ERL_EPMD_PORT=24370 epmd -port 24370 -kill"
  local deadline=$((SECONDS + 60))
  until "$dir/rabbitmqctl" -q await_startup --timeout 60 >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "test-servers: rabbitmq did not come up; logs in $QUILLET_RUN_DIR" >&2
      return 1
    fi
    sleep 0.5
  done
  export QUILLET_AMQP_HOST=127.0.0.1 QUILLET_AMQP_PORT=15672 QUILLET_AMQP_USER=quillet
  export QUILLET_AMQP_PASSWORD QUILLET_AMQP_VHOST=/ QUILLET_RABBITMQCTL=$dir/rabbitmqctl
}
