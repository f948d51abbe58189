# Redis for the tests: a plain server, one that requires a password, and a 3-master cluster.
# Exports QUILLET_REDIS_ADDR, QUILLET_REDIS_AUTH_ADDR, QUILLET_REDIS_PASSWORD and
# QUILLET_REDIS_CLUSTER_ADDRS (comma-separated seed addresses).

_redis_ping() { # PORT [PASSWORD]
  local out
  if [ -n "${2:-}" ]; then
    out=$(REDISCLI_AUTH="$2" redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null)
  else
    out=$(redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null)
  fi
  [ "$out" = PONG ]
}

_redis_cluster_ok() { # PORT
  redis-cli -h 127.0.0.1 -p "$1" cluster info 2>/dev/null | grep -q '^cluster_state:ok'
}

# Writes a config file for one server (kept private: it may hold the password).
_redis_conf() { # DIR PORT [EXTRA LINES...]
  local dir=$1 port=$2; shift 2
  mkdir -p "$dir"
  {
    echo "port $port"
    echo "bind 127.0.0.1"
    echo "daemonize no"
    echo "save \"\""
    echo "appendonly no"
    echo "dir $dir"
    printf '%s\n' "$@"
  } >"$dir/redis.conf"
  chmod 600 "$dir/redis.conf"
}

start_server_redis() {
  local base=$QUILLET_RUN_DIR/redis p
  QUILLET_REDIS_PASSWORD=${QUILLET_REDIS_PASSWORD:-quillet-test-secret}
  export QUILLET_REDIS_PASSWORD

  _redis_conf "$base/16379" 16379
  spawn redis-16379 redis-server "$base/16379/redis.conf"
  # The password goes through the private config file, never the command line.
  _redis_conf "$base/16380" 16380 "requirepass $QUILLET_REDIS_PASSWORD"
  spawn redis-16380 redis-server "$base/16380/redis.conf"
  for p in 17001 17002 17003; do
    _redis_conf "$base/$p" "$p" "cluster-enabled yes" "cluster-config-file $base/$p/nodes.conf" \
      "cluster-node-timeout 2000"
    spawn "redis-$p" redis-server "$base/$p/redis.conf"
  done

  wait_until 10 "redis 16379" _redis_ping 16379 || return 1
  wait_until 10 "redis 16380" _redis_ping 16380 "$QUILLET_REDIS_PASSWORD" || return 1
  for p in 17001 17002 17003; do wait_until 10 "redis $p" _redis_ping "$p" || return 1; done
  redis-cli --cluster create 127.0.0.1:17001 127.0.0.1:17002 127.0.0.1:17003 \
    --cluster-replicas 0 --cluster-yes >"$QUILLET_RUN_DIR/redis-cluster-create.log" 2>&1 || {
    echo "test-servers: redis cluster create failed; see $QUILLET_RUN_DIR/redis-cluster-create.log" >&2
    return 1
  }
  for p in 17001 17002 17003; do wait_until 20 "redis cluster on $p" _redis_cluster_ok "$p" || return 1; done

  export QUILLET_REDIS_ADDR=127.0.0.1:16379
  export QUILLET_REDIS_AUTH_ADDR=127.0.0.1:16380
  export QUILLET_REDIS_CLUSTER_ADDRS=127.0.0.1:17001,127.0.0.1:17002,127.0.0.1:17003
}
