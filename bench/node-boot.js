// The same work as `zelto_boot_bench load` in Node: read the ledger, parse every line,
// re-stringify it without its `_hash`, hash that text and compare, check `_seq` and
// `_prev_hash`. Prints one JSON line.
'use strict';
const fs = require('fs');
const crypto = require('crypto');

const path = process.argv[2];
const start = process.hrtime.bigint();
// A file over 512 MB is more than one Node string can hold: split the bytes instead.
const bytes = fs.readFileSync(path);
const rows = [];
for (let start = 0; start < bytes.length;) {
  let end = bytes.indexOf(10, start);
  if (end < 0) end = bytes.length;
  const line = bytes.toString('utf8', start, end);
  if (line.trim() !== '') rows.push(JSON.parse(line));
  start = end + 1;
}
let previous = null;
rows.forEach((row, i) => {
  const stored = row._hash;
  delete row._hash;
  const hash = 'sha256:' + crypto.createHash('sha256').update(JSON.stringify(row)).digest('hex');
  if (row._seq !== i + 1 || hash !== stored || row._prev_hash !== previous) {
    throw new Error(`chain broken at ${i}`);
  }
  row._hash = stored;
  previous = stored;
});
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
const size = fs.statSync(path).size;
const usage = process.resourceUsage();
const rss = usage.maxRSS * 1024;
// The CPU time of the whole process (its start included), user and system apart, as
// the C++ load reports it: on a shared machine it varies less than the wall time.
console.log(JSON.stringify({rows: rows.length, bytes: size, seconds: +seconds.toFixed(3),
  user_seconds: +(usage.userCPUTime / 1e6).toFixed(3), system_seconds: +(usage.systemCPUTime / 1e6).toFixed(3),
  mb_per_s: +(size / 1e6 / seconds).toFixed(1), peak_rss_mb: +(rss / 1048576).toFixed(1)}));
