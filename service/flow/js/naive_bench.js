// The naive evaluation for comparison: every expression runs in a brand-new context after the
// full moment and lodash texts, as one script. Prints the median milliseconds per evaluation.
// Usage: node naive_bench.js <js dir> <count> <lib|nolib> <offset>
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const [dir, countText, kind, offsetText] = process.argv.slice(2);
const moment = fs.readFileSync(path.join(dir, 'moment.js'), 'utf8');
const lodash = fs.readFileSync(path.join(dir, 'lodash.min.js'), 'utf8');
const count = Number(countText);
const offset = Number(offsetText);
const times = [];
for (let i = 0; i < count; i++) {
  const n = offset + i;
  const t = kind === 'lib' ? `_.max([1, ${n}])` : `${n} * 2`;
  const start = process.hrtime.bigint();
  const value = vm.runInNewContext(moment + ';\n' + lodash + ';\n' + t);
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
  if (value !== (kind === 'lib' ? Math.max(1, n) : n * 2)) throw new Error('wrong value ' + value);
}
times.sort((a, b) => a - b);
process.stdout.write(JSON.stringify({median_ms: times[Math.floor(times.length / 2)]}) + '\n');
