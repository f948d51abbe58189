// A gateway double and a platform stub written in Node, as an outside harness runs them beside
// quillet (not part of the service): the gateway keeps `outstanding` jobs created and not yet
// answered, a new one for each answer until it has made `jobs`, holds activation requests open
// while it has none (long polling), pushes each new job to an open job stream (round robin) before
// it would hand it to a held poll, appends a JSON line per answer to <answers.jsonl> ({"key",
// "kind", "message"}), and on SIGTERM prints to stderr how many jobs it pushed and polled; the
// platform answers every history query with the fixture's "query" answer. It prints "listening"
// once both serve.
//
// Usage: node peers.js <config.json> <answers.jsonl>
//   {"gateway": port, "platform": port, "protoFile": "…/gateway.proto", "fixture": "…json",
//    "job": {...ActivatedJob fields but key...}, "jobs": 1000, "outstanding": 32,
//    "platformDelayMs": 0}
'use strict';
const fs = require('fs');
const http = require('http');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const definition = protoLoader.loadSync(cfg.protoFile, {longs: String, defaults: true});
const {Gateway} = grpc.loadPackageDefinition(definition).gateway_protocol;

const answer = JSON.stringify(JSON.parse(fs.readFileSync(cfg.fixture, 'utf8')).query);
const answers = fs.createWriteStream(process.argv[3], {flags: 'a'});
function platform(req, res) {
  req.resume();
  req.on('end', () => {
    const send = () => {
      res.writeHead(200, {'Content-Type': 'application/json'});
      res.end(answer);
    };
    // A timer of 0 ms would still wait for the next turn of the timers (about 1 ms).
    if (cfg.platformDelayMs > 0) {
      setTimeout(send, cfg.platformDelayMs);
    } else {
      send();
    }
  });
}
http.createServer(platform).listen(cfg.platform, '127.0.0.1');

let created = 0;
const queued = [];       // jobs created and not handed out
const activations = [];  // activation requests held open: {call, timer}
const streams = new Set();
const counts = {
  activations: 0,
  polled: 0,
  pushed: 0,
  streams: 0
};

function create() {
  if (created >= cfg.jobs) return;
  created++;
  const job = {
    ...cfg.job,
    key: String(created),
    variables: JSON.stringify(cfg.job.variables),
    customHeaders: JSON.stringify(cfg.job.customHeaders),
    retries: 3
  };
  for (const stream of streams) {
    streams.delete(stream);  // round robin: the stream goes to the back
    streams.add(stream);
    stream.write(job);
    counts.pushed++;
    return;
  }
  while (activations.length > 0) {
    const held = activations.shift();
    clearTimeout(held.timer);
    if (held.call.cancelled) continue;
    held.call.write({jobs: [job]});
    held.call.end();
    counts.polled++;
    return;
  }
  queued.push(job);
}

function record(call, callback, kind, message) {
  answers.write(JSON.stringify({key: call.request.jobKey, kind, message}) + '\n');
  callback(null, {});
  create();
}

const server = new grpc.Server();
server.addService(Gateway.service, {
  Topology: (call, callback) => callback(null, {
    brokers: [],
    clusterSize: 1,
    partitionsCount: 1,
    replicationFactor: 1,
    gatewayVersion: '8.3.0'
  }),
  ActivateJobs: call => {
    counts.activations++;
    const room = call.request.maxJobsToActivate;
    if (queued.length > 0) {
      const jobs = queued.splice(0, room);
      counts.polled += jobs.length;
      call.write({jobs});
      call.end();
      return;
    }
    const held = {call};
    held.timer = setTimeout(() => {
      const i = activations.indexOf(held);
      if (i >= 0) activations.splice(i, 1);
      call.end();
    }, Number(call.request.requestTimeout) || 10000);
    activations.push(held);
  },
  StreamActivatedJobs: call => {
    counts.streams++;
    streams.add(call);
    const gone = () => streams.delete(call);
    call.on('cancelled', gone);
    call.on('error', gone);
  },
  CompleteJob: (call, callback) => record(call, callback, 'completed'),
  FailJob: (call, callback) => record(call, callback, 'failed', call.request.errorMessage),
});
server.bindAsync('127.0.0.1:' + cfg.gateway, grpc.ServerCredentials.createInsecure(), () => {
  for (let i = 0; i < cfg.outstanding; i++) create();
  process.stdout.write('listening\n');
});
process.on('SIGTERM', () => {
  process.stderr.write(JSON.stringify(counts) + '\n');
  process.exit(0);
});
