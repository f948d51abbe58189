# MongoDB-wire test server (tools/mongo-wire-server) on 127.0.0.1:27117.
# Debian's python3 carries mockupdb and mongomock; a pyenv python3 on the PATH may not.
start_server_mongo() {
  spawn mongo /usr/bin/python3 "$QUILLET_ROOT/tools/mongo-wire-server/mongo_wire_server.py" --port 27117
  wait_until 10 "MongoDB-wire test server" grep -q '^listening on' "$QUILLET_RUN_DIR/mongo.log"
  export QUILLET_MONGO_URI=mongodb://127.0.0.1:27117
}
