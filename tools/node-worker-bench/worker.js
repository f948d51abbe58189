// A "historyData" worker written the usual Node way, to measure quillet against (not part of the
// service): it activates jobs over the gateway protocol, resolves each settings string (a lone
// ${path} is looked up; anything else has its ${path}s replaced and runs with
// vm.runInNewContext after the moment and lodash texts), reads the project's token from Redis,
// posts the query to the platform and completes the job with the reshaped answer (the last row
// of each node, times as Unix milliseconds).
//
// Usage: node worker.js <config.json>
//   {"gateway": "host:port", "platform": "host:port", "redis": "host:port", "jsDir": "…",
//    "protoFile": "…/gateway.proto", "concurrency": 32}
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const vm = require('vm');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const {createClient} = require('redis');

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const libraries = fs.readFileSync(path.join(cfg.jsDir, 'moment.js'), 'utf8') + ';\n' +
                  fs.readFileSync(path.join(cfg.jsDir, 'lodash.min.js'), 'utf8') + ';\n';
const definition = protoLoader.loadSync(cfg.protoFile, {longs: String, defaults: true});
const {Gateway} = grpc.loadPackageDefinition(definition).gateway_protocol;
const gateway = new Gateway(cfg.gateway, grpc.credentials.createInsecure());
const redis = createClient({url: 'redis://' + cfg.redis});
const agent = new http.Agent({keepAlive: true});
const tokens = new Map();

function lookup(variables, dotted) {
  let value = variables;
  for (const part of dotted.split('.')) {
    if (value === null || typeof value !== 'object' || !(part in value)) return undefined;
    value = value[part];
  }
  return value;
}

function resolveString(text, variables) {
  const lone = /^\$\{([^}]+)\}$/.exec(text);
  if (lone) return lookup(variables, lone[1]);
  const script = text.replace(/\$\{([^}]+)\}/g, (_, p) => {
    const value = lookup(variables, p);
    return value === undefined || value === null ? '' : String(value);
  });
  try {
    return vm.runInNewContext(libraries + script);
  } catch (e) {
    return text;
  }
}

function resolve(value, variables) {
  if (typeof value === 'string') return resolveString(value, variables);
  if (Array.isArray(value)) return value.map(v => resolve(v, variables));
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = resolve(v, variables);
    return out;
  }
  return value;
}

async function token(project) {
  const cached = tokens.get(project);
  if (cached && cached.expiresAt - 5 > Date.now() / 1000) return cached;
  const text = await redis.hGet('authToken', project);
  if (!text) throw new Error('no token for ' + project);
  const parsed = JSON.parse(text);
  tokens.set(project, parsed);
  return parsed;
}

function post(pathname, headers, body) {
  return new Promise((resolvePost, reject) => {
    const [host, port] = cfg.platform.split(':');
    const data = JSON.stringify(body);
    const req = http.request(
        {host, port, path: pathname, method: 'POST', agent,
         headers: {...headers, 'Content-Type': 'application/json',
                   'Content-Length': Buffer.byteLength(data)}},
        res => {
          const chunks = [];
          res.on('data', c => chunks.push(c));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString();
            if (res.statusCode >= 300) return reject(new Error(res.statusCode + ': ' + text));
            try { resolvePost(JSON.parse(text)); } catch (e) { reject(e); }
          });
        });
    req.on('error', reject);
    req.end(data);
  });
}

function rowsInto(target, entry) {
  for (const series of entry.series || []) {
    for (const row of series.values || []) {
      if (row.length !== series.columns.length) continue;
      series.columns.forEach((name, i) => {
        if (name !== 'time') target[name] = row[i];
        else if (typeof row[i] === 'string') target.time = Date.parse(row[i]);
      });
    }
  }
}

function reshape(query, answer) {
  const ids = query.filter(q => q && typeof q.id === 'string').map(q => q.id);
  const out = {results: answer.results || []};
  if (new Set(ids).size === 1) {
    out['#$node'] = {id: ids[0], _tableName: 'node'};
    for (const entry of out.results) rowsInto(out, entry);
    return out;
  }
  out.results.forEach((entry, i) => {
    const id = ids[i];
    if (id === undefined) return;
    if (!out[id]) out[id] = {'#$node': {id, _tableName: 'node'}};
    if (typeof out[id] === 'object') rowsInto(out[id], entry);
  });
  return out;
}

async function handle(job) {
  const variables = JSON.parse(job.variables);
  const settings = resolve(JSON.parse(JSON.parse(job.customHeaders).config), variables);
  const project = variables['#project'];
  const t = await token(project);
  const answer = await post('/core/data/query',
                            {'Authorization': t.tokenType + ' ' + t.accessToken,
                             'x-request-project': project},
                            settings.query);
  return {[job.elementId]: reshape(settings.query, answer)};
}

function call(method, request) {
  return new Promise((done, reject) =>
      gateway[method](request, (err, reply) => (err ? reject(err) : done(reply))));
}

// At most `concurrency` jobs at once; one activation request at a time, made again whenever a
// job ends or the last request ended.
let active = 0;
let polling = false;
function poll() {
  const wanted = cfg.concurrency - active;
  if (polling || wanted <= 0) return;
  polling = true;
  const stream = gateway.ActivateJobs({type: 'historyData', worker: 'node-worker', timeout: 300000,
                                       maxJobsToActivate: wanted, requestTimeout: 10000});
  stream.on('data', response => {
    for (const job of response.jobs) {
      active++;
      handle(job)
          .then(vars => call('CompleteJob', {jobKey: job.key, variables: JSON.stringify(vars)}))
          .catch(e => call('FailJob', {jobKey: job.key, retries: job.retries - 1,
                                       errorMessage: String(e.message || e)}))
          .catch(() => {})
          .finally(() => {
            active--;
            poll();
          });
    }
  });
  const ended = () => {
    polling = false;
    setTimeout(poll, 10);
  };
  stream.on('error', ended);
  stream.on('end', ended);
}

redis.connect().then(() => {
  process.stdout.write('node worker ready\n');
  poll();
});
process.on('SIGTERM', () => process.exit(0));
