#!/usr/bin/env node
// Times the ledger's read-and-verify work per line, JSON.parse + JSON.stringify +
// SHA-256 of the text, in Node and in the C++ build, on the same generated ledger file
// in the same run, and prints both throughputs and their ratio.
//
//   node bench/node-side-by-side.js PATH/TO/zelto_bench

'use strict';

const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

const bench = process.argv[2];
if (!bench) {
  console.error('usage: node bench/node-side-by-side.js PATH/TO/zelto_bench');
  process.exit(2);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelto-side-by-side-'));
const file = path.join(dir, 'log.jsonl');
try {
  execFileSync(bench, ['--write-ledger', file], { stdio: 'inherit' });
  const text = fs.readFileSync(file, 'utf8');
  const lines = text.split('\n').filter((line) => line.length > 0);
  const bytes = lines.reduce((sum, line) => sum + Buffer.byteLength(line, 'utf8'), 0);

  // One pass: every line read, written again and hashed; gives its time and the hash
  // of all row hashes (to check that both sides did the same work).
  const nodePass = () => {
    const hashes = [];
    const start = process.hrtime.bigint();
    for (const line of lines) {
      const text = JSON.stringify(JSON.parse(line));
      hashes.push('sha256:' + crypto.createHash('sha256').update(text, 'utf8').digest('hex'));
    }
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    return { seconds, chain: 'sha256:' + crypto.createHash('sha256').update(hashes.join(''), 'utf8').digest('hex') };
  };

  // The machine may be shared: the two sides take turns for a few rounds and each
  // keeps its best pass, so a busy moment does not land on one side only.
  nodePass();  // warm-up
  let best = Infinity;
  let cppBest = Infinity;
  let chain = '';
  for (let round = 0; round < 3; ++round) {
    for (let pass = 0; pass < 2; ++pass) {
      const run = nodePass();
      best = Math.min(best, run.seconds);
      chain = run.chain;
    }
    const cpp = JSON.parse(execFileSync(bench, ['--side-by-side', file], { encoding: 'utf8' }));
    if (cpp.bytes !== bytes || cpp.rows !== lines.length) {
      throw new Error(`the two sides read different input: ${cpp.rows} rows/${cpp.bytes} bytes vs ${lines.length}/${bytes}`);
    }
    if (cpp.chain !== chain) throw new Error('the two sides computed different row hashes');
    cppBest = Math.min(cppBest, cpp.seconds);
  }

  const mbps = (seconds) => bytes / 1e6 / seconds;
  const nsPerRow = (seconds) => (seconds * 1e9) / lines.length;
  const show = (name, seconds) =>
    console.log(`${name.padEnd(5)} ${mbps(seconds).toFixed(1).padStart(8)} MB/s ${nsPerRow(seconds).toFixed(0).padStart(7)} ns/row`);
  console.log(`ledger: ${lines.length} rows, ${bytes} bytes (parse + stringify + SHA-256 per line, one thread)`);
  show(`node`, best);
  show(`c++`, cppBest);
  console.log(`ratio  ${(best / cppBest).toFixed(2)}x (c++ over node ${process.version}); row hashes agree`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
