// The same work as `zelto_boot_bench load` in Node: read the ledger, parse every line,
// re-stringify it without its `_hash`, hash that text and compare, check `_seq` and
// `_prev_hash`. Prints one JSON line.
'use strict';
const fs = require('fs');
const crypto = require('crypto');

const path = process.argv[2];
const start = process.hrtime.bigint();
const text = fs.readFileSync(path, 'utf8');
const rows = [];
for (const line of text.split('\n')) {
  if (line.trim() !== '') rows.push(JSON.parse(line));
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
const bytes = fs.statSync(path).size;
const rss = process.resourceUsage().maxRSS * 1024;
console.log(JSON.stringify({rows: rows.length, bytes, seconds: +seconds.toFixed(3),
  mb_per_s: +(bytes / 1e6 / seconds).toFixed(1), peak_rss_mb: +(rss / 1048576).toFixed(1)}));
