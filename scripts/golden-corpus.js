#!/usr/bin/env node
// Regenerates kl/core/tests/data/golden.jsonl: inputs together with what Node answers for
// them (JSON.stringify of parsed text, String of doubles, Number of texts, toISOString,
// root-locale localeCompare and SHA-256 of stringified rows). The C++ golden test reads
// the file and compares byte for byte, so CI needs no Node.
//
//   node scripts/golden-corpus.js [output-path]
//
// The corpus is generated from a fixed seed; rerunning it gives the same file on the
// same Node version (the collation pairs keep to scripts whose order is stable across
// ICU versions). Left out on purpose, where the value rules and V8 part ways: Date.parse,
// radix literals beyond 128 bits, and times in years beyond -262143 .. 262142.

'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const out = process.argv[2] || path.join(__dirname, '..', 'kl', 'core', 'tests', 'data', 'golden.jsonl');

// mulberry32: small, fast, and the same on every platform.
let seed = 0x5eed1e55;
function next32() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return (t ^ (t >>> 14)) >>> 0;
}
const below = (n) => next32() % n;
const chance = (p) => next32() / 4294967296 < p;
const pick = (items) => items[below(items.length)];
const between = (lo, hi) => lo + below(hi - lo + 1);

const lines = [];
const emit = (record) => lines.push(JSON.stringify(record));

// ---------------------------------------------------------------------------------
// Doubles and their bit patterns.

const scratch = new DataView(new ArrayBuffer(8));
function fromBits(hi, lo) {
  scratch.setUint32(0, hi >>> 0);
  scratch.setUint32(4, lo >>> 0);
  return scratch.getFloat64(0);
}
function bitsOf(x) {
  scratch.setFloat64(0, x);
  return scratch.getUint32(0).toString(16).padStart(8, '0') + scratch.getUint32(4).toString(16).padStart(8, '0');
}
function nextUp(x) {
  if (Number.isNaN(x) || x === Infinity) return x;
  if (x === 0) return Number.MIN_VALUE;
  scratch.setFloat64(0, x);
  let big = scratch.getBigUint64(0);
  big = x > 0 ? big + 1n : big - 1n;
  scratch.setBigUint64(0, big);
  return scratch.getFloat64(0);
}
const nextDown = (x) => -nextUp(-x);

function randomDouble() {
  switch (below(6)) {
    case 0: return fromBits(next32(), next32());  // any pattern, NaN and infinities included
    case 1: return fromBits(next32() & 0x800fffff, next32());  // subnormal
    case 2: return (next32() - 2147483648) / pick([1, 10, 100, 1000, 1e6, 3, 7]);
    case 3: return Number((below(100000) / pick([1, 10, 100, 1000])) + 'e' + between(-330, 310));
    case 4: return next32() * 4294967296 + next32();
    default: return Math.pow(2, between(-1074, 1023)) * (chance(0.5) ? 1 : -1);
  }
}

function specialDoubles() {
  const values = [0, -0, Number.MIN_VALUE, -Number.MIN_VALUE, Number.MAX_VALUE, 2.2250738585072014e-308,
    2.225073858507201e-308, NaN, Infinity, -Infinity, 1 / 3, 2 / 3, 0.1, 0.2, 0.30000000000000004, 123.456,
    1.5e300, -1e-7, 123e-20, 100, 2 ** 53, 2 ** 53 - 1, 2 ** 53 + 2, 2 ** 63, 2 ** 64, 2 ** 64 - 2048];
  for (let e = -325; e <= 309; ++e) {
    const p = Number('1e' + e);
    values.push(p, nextUp(p), nextDown(p), 5 * p, 9.999999999999999 * p);
  }
  for (let i = -6; i <= 6; ++i) values.push(2 ** 53 + i * 2, 2 ** 64 + i * 4096, -(2 ** 53) - i * 2);
  return values;
}

for (const x of specialDoubles()) emit({ kind: 'number', bits: bitsOf(x), text: String(x) });
for (let i = 0; i < 3000; ++i) {
  const x = randomDouble();
  emit({ kind: 'number', bits: bitsOf(x), text: String(x) });
}

// ---------------------------------------------------------------------------------
// JSON texts whose parse both readers agree on, written in many equivalent forms.

const SPACE = ['', '', '', '', ' ', '\n', '\t', '\r\n', '  '];
const ws = () => (chance(0.15) ? pick(SPACE) : '');

function hex4(unit, upper) {
  const h = unit.toString(16).padStart(4, '0');
  return '\\u' + (upper ? h.toUpperCase() : h);
}

// One code point as JSON string text: raw where JSON allows it, else (and sometimes
// anyway) escaped.
function writeChar(cp) {
  const ch = String.fromCodePoint(cp);
  const short = { 0x08: '\\b', 0x09: '\\t', 0x0a: '\\n', 0x0c: '\\f', 0x0d: '\\r', 0x22: '\\"', 0x5c: '\\\\' };
  if (short[cp] && chance(0.8)) return short[cp];
  if (cp === 0x2f && chance(0.3)) return '\\/';
  if (cp < 0x20 || cp === 0x22 || cp === 0x5c || chance(0.1)) {
    if (cp > 0xffff) {
      return hex4(ch.charCodeAt(0), chance(0.5)) + hex4(ch.charCodeAt(1), chance(0.5));
    }
    return hex4(cp, chance(0.5));
  }
  return ch;
}

const CHAR_POOLS = [
  () => between(0x20, 0x7e),
  () => between(0x20, 0x7e),
  () => between(0x00, 0x1f),
  () => pick([0x22, 0x5c, 0x2f, 0x7f, 0x2028, 0x2029, 0xfeff, 0x85, 0xa0]),
  () => between(0xa0, 0x24f),
  () => between(0x370, 0x4ff),
  () => between(0x4e00, 0x9fff),
  () => between(0xe000, 0xfffd),
  () => between(0x10000, 0x10ffff),
  () => pick([0x1f600, 0x1f4a9, 0x1d11e, 0x10ffff, 0x10000]),
];

function randomCodePoints(maxLength) {
  const cps = [];
  const n = below(maxLength + 1);
  const pool = pick(CHAR_POOLS);
  for (let i = 0; i < n; ++i) cps.push((chance(0.7) ? pool : pick(CHAR_POOLS))());
  return cps.filter((cp) => cp < 0xd800 || cp > 0xdfff);
}

const writeString = (cps) => '"' + cps.map(writeChar).join('') + '"';
const codePoints = (s) => Array.from(s, (c) => c.codePointAt(0));

const INDEX_LIKE_KEYS = ['0', '1', '2', '9', '10', '11', '100', '00', '01', '007', '4294967294', '4294967295',
  '4294967296', '9999999999', '10000000000', '-1', '-0', '+1', ' 1', '1 ', '1.0', '1e3', '0x1', '', '123456'];
const NAMES = ['_schema', '_key', 'a', 'b', 'text', 'value', 'items', '__proto__', 'constructor', 'é', 'k'];

function randomKey() {
  switch (below(4)) {
    case 0: return pick(INDEX_LIKE_KEYS);
    case 1: return String(below(chance(0.5) ? 20 : 5000000000));
    case 2: return pick(NAMES);
    default: return String.fromCodePoint(...randomCodePoints(8));
  }
}

function writeInteger() {
  switch (below(8)) {
    case 0: return String(below(1000));
    case 1: return '-' + String(below(1000));
    case 2: return pick(['0', '-0']);
    case 3: return (2n ** 53n + BigInt(between(-5, 5))).toString();
    case 4: return (-(2n ** 53n) + BigInt(between(-5, 5))).toString();
    case 5: return (2n ** 64n + BigInt(between(-3000, 3000))).toString();
    case 6: return (-(2n ** 63n) + BigInt(between(-3000, 3000))).toString();
    default: {
      let digits = String(between(1, 9));
      for (let i = between(10, 40); i > 0; --i) digits += String(below(10));
      return (chance(0.5) ? '-' : '') + digits;
    }
  }
}

function writeDouble() {
  let x = randomDouble();
  if (!Number.isFinite(x)) x = 0.5;
  switch (below(7)) {
    case 0: return String(x);
    case 1: return x.toExponential(below(18));
    case 2: return x.toPrecision(between(1, 21)).replace('e', pick(['e', 'E']));
    case 3: return String(x).includes('.') || String(x).includes('e') ? String(x) : String(x) + '.0';
    case 4: return String(below(1000)) + '.' + '0'.repeat(below(4)) + String(below(100)) + '0'.repeat(below(3));
    case 5: return pick(['1e21', '1e20', '1E+21', '1e-7', '1e-6', '0.000001', '0.0000001', '1e+005', '2e-0',
      '123e-20', '1.7976931348623157e308', '1.7976931348623159e308', '1e400', '-1e400', '1e-400', '-1e-400',
      '4.9e-324', '2.4703282292062328e-324', '2.4703282292062327e-324', '0.1e1', '-0.0', '0E0']);
    default: return (below(1000) - 500) + 'e' + between(-400, 400);
  }
}

const writeNumber = () => (chance(0.4) ? writeInteger() : writeDouble());

function writeValue(depth) {
  const roll = below(depth <= 0 ? 6 : 10);
  switch (roll) {
    case 0: return pick(['null', 'true', 'false']);
    case 1: case 2: return writeNumber();
    case 3: case 4: case 5: return writeString(randomCodePoints(12));
    case 6: case 7: {
      const n = below(6);
      const items = [];
      for (let i = 0; i < n; ++i) items.push(ws() + writeValue(depth - 1) + ws());
      return '[' + (items.length ? items.join(',') : ws()) + ']';
    }
    default: return writeObject(depth - 1);
  }
}

function writeObject(depth) {
  const n = below(9);
  const keys = [];
  const members = [];
  for (let i = 0; i < n; ++i) {
    // Repeating a key: the member stays where it first stood and takes the last value.
    const key = keys.length && chance(0.08) ? pick(keys) : randomKey();
    keys.push(key);
    members.push(ws() + writeString(codePoints(key)) + ws() + ':' + ws() + writeValue(depth) + ws());
  }
  return '{' + (members.length ? members.join(',') : ws()) + '}';
}

function deepText(levels) {
  let open = '';
  let close = '';
  for (let i = 0; i < levels; ++i) {
    if (i % 2) {
      open += '[' + writeNumber() + ',';
      close = ']' + close;
    } else {
      const k = pick(['1', '0', 'b', '10']);
      open += '{"' + k + '":' + writeNumber() + ',"' + pick(['2', 'a', '01']) + '":';
      close = '}' + close;
    }
  }
  return open + writeString(randomCodePoints(5)) + close;
}

function emitStringify(text) {
  emit({ kind: 'stringify', text, json: JSON.stringify(JSON.parse(text)) });
}

for (const text of ['null', 'true', '-0', '0', '[]', '{}', '""', '18446744073709551615', '9007199254740993',
  '-9223372036854775808', '1e21', '1e20', '[1e400,-1e400,1e-400,-1e-400]',
  '[1e2147483648]', '[0e99999999999999999999]', '[1e-99999999999999999999]',
  '[-1e2147483648,-0e99999999999999999999,-1e-99999999999999999999,1E+0002147483648,1e-2147483648]',
  '[1000000000000000000000000e2147483647,0.0000000000000000000000001e-2147483647,0.1e2147483647]',
  '[1e0000000000000000000000000000000000002,1e-00000000000000000000000000000000000000002]',
  '{"1e99999999999":"2e99999999999","\\\\":3e99999999999}',
  '{"b":1,"a":2,"10":3,"2":4}', '{"z":{"1":1,"0":0}}', '{"a":1,"a":2,"b":3,"a":4}',
  '"\\u0000\\u001f\\u007f\\u2028\\u2029/\\/\\ud83d\\ude00"']) {
  emitStringify(text);
}
emitStringify(JSON.stringify(Array.from({ length: 32 }, (_, c) => String.fromCharCode(c)).join('') + '"\\/\u007f'));
for (let i = 0; i < 1500; ++i) emitStringify(ws() + writeValue(between(1, 5)) + ws());
for (const levels of [20, 64, 200]) emitStringify(deepText(levels));

// ---------------------------------------------------------------------------------
// Number(text).

const JS_SPACE = ['\t', '\n', '\v', '\f', '\r', ' ', '\u00a0', '\u1680', '\u2000', '\u2005', '\u200a',
  '\u2028', '\u2029', '\u202f', '\u205f', '\u3000', '\ufeff'];
const NOT_SPACE = ['\u0085', '\u180e', '\u200b', '\u0000', '_', ','];

function numberText() {
  const body = (() => {
    switch (below(12)) {
      case 0: return writeDouble();
      case 1: return writeInteger();
      case 2: return pick(['Infinity', '-Infinity', '+Infinity', 'infinity', 'Inf', 'NaN', '+', '-', '.', 'e5',
        '1e', '1e+', '.e1', '5.', '.5', '+.5', '-.5e-3', '00012', '1_000', '1,5', '0x', '0X', '0o', '0b', '0x1G',
        '0b2', '0o8', '-0x10', '+0x10', '0x-1', '0x1.8', '1e99999999999', '1e-99999999999', '--1', '+-1', '0.0e0',
        '١٢', '１２', 'ｅ', '']);
      case 3: return pick(['0x', '0X']) + Array.from({ length: between(1, 40) }, () => pick('0123456789abcdefABCDEF'.split(''))).join('');
      case 4: return pick(['0o', '0O']) + Array.from({ length: between(1, 50) }, () => String(below(8))).join('');
      case 5: return pick(['0b', '0B']) + Array.from({ length: between(1, 140) }, () => String(below(2))).join('');
      case 6: return '0x' + 'f'.repeat(between(25, 40));
      case 7: return pick(['', '+', '-']) + String(below(100000)) + pick(['', '.', '.' + below(1000)]) +
        pick(['', 'e' + between(-30, 30), 'E+' + below(400), 'e-' + below(400)]);
      case 8: return String.fromCodePoint(...randomCodePoints(4));
      case 9: return '1' + '0'.repeat(between(15, 400)) + pick(['', '1', '.5']);
      case 10: return '0.' + '0'.repeat(between(300, 340)) + String(between(1, 99999));
      default: return String(randomDouble());
    }
  })();
  const pad = () => Array.from({ length: chance(0.3) ? between(1, 3) : 0 },
    () => (chance(0.9) ? pick(JS_SPACE) : pick(NOT_SPACE))).join('');
  return pad() + body + pad();
}

// Radix literals beyond 128 bits are left out: the value rules accumulate their digits in
// double arithmetic, where V8 rounds the exact value.
function beyond128Bits(text) {
  const t = text.trim();
  if (!/^(0[xX][0-9a-fA-F]+|0[oO][0-7]+|0[bB][01]+)$/.test(t)) return false;
  return BigInt(t) >= 2n ** 128n;
}

function emitToNumber(text) {
  const n = Number(text);
  emit({ kind: 'to_number', text, number: String(n), negative_zero: Object.is(n, -0) });
}
for (const s of ['', ' ', '\t\u3000\ufeff', '\u0085 1', '12', ' 12 ', '\u00a012\u2029', '0b101', '0o17', '0xFF',
  '0xff', '0x1G', '+.5', '-', '+', '1e', 'e5', '-0', '-Infinity', 'infinity', 'Inf', '1_000', '1,5', '.5',
  '5.', '1e3', '0x', '-0x1', '  0x10  ', '0x' + 'f'.repeat(32), '0x1' + '0'.repeat(32)]) {
  emitToNumber(s);
}
emitToNumber(JS_SPACE.join('') + '-12.5e-1' + JS_SPACE.join(''));
for (const c of NOT_SPACE) emitToNumber(c + '1');
for (let i = 0; i < 1500; ++i) {
  const text = numberText();
  if (!beyond128Bits(text)) emitToNumber(text);
}

// ---------------------------------------------------------------------------------
// toISOString over the years both implementations write (-262143 .. 262142).

function utc(year, month, day, ms) {
  const d = new Date(0);
  d.setUTCFullYear(year, month, day);
  return d.getTime() + ms;
}
const firstTime = utc(-262143, 0, 1, 0);
const lastTime = utc(262143, 0, 1, 0) - 1;

function emitIso(ms) {
  let iso = null;
  try {
    iso = new Date(ms).toISOString();
  } catch (e) {
    if (!(e instanceof RangeError)) throw e;
  }
  emit({ kind: 'iso', ms, iso });
}
for (const ms of [0, -1, 1, -999, -1000, -1001, 999, 1000, -86400000, -86400001, 86399999, 951782400000,
  firstTime, firstTime + 1, lastTime, lastTime - 1, 8.64e15 + 1, -8.64e15 - 1, 9e15, -9e15, 2 ** 53 - 1]) {
  emitIso(ms);
}
for (const year of [-10000, -9999, -1, 0, 1, 1969, 1970, 2000, 2024, 9999, 10000, 99999, 100000]) {
  for (const [month, day] of [[0, 1], [1, 28], [1, 29], [11, 31]]) {
    const t = utc(year, month, day, 0);
    emitIso(t);
    emitIso(t - 1);
  }
}
for (let i = 0; i < 600; ++i) {
  const span = pick([lastTime - firstTime, 200 * 365.25 * 86400000, 86400000 * 3]);
  const base = span === lastTime - firstTime ? firstTime : -span / 2;
  emitIso(Math.floor(base + (next32() * 4294967296 + next32()) / 2 ** 64 * span));
}

// ---------------------------------------------------------------------------------
// localeCompare with the root locale: Latin, Greek and Cyrillic letters, digits,
// punctuation and combining marks, whose root order is the same across ICU versions.

const collator = new Intl.Collator('und');
const LETTERS = [
  ...'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789',
  ...'àáâãäåæçèéêëìíîïñòóôõöøùúûüýÿßÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÑÒÓÔÕÖØÙÚÛÜÝ',
  ...'ąćęłńśźżčďěňřšťůžĄĆĘŁŃŚŹŻČĎĚŇŘŠŤŮŽ',
  ...'αβγδεζηθικλμνξοπρστυφχψωάέήίόύώΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ',
  ...'абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯіїєґ',
];
const PUNCTUATION = [...' -_.,;:!?\'"()[]{}@#&*/\\%+=<>'];
const MARKS = ['\u0300', '\u0301', '\u0302', '\u0303', '\u0308', '\u0323', '\u0327'];

function collationText() {
  let s = '';
  for (let i = below(7); i >= 0; --i) {
    const r = below(10);
    if (r < 7) s += pick(LETTERS);
    else if (r < 9) s += pick(PUNCTUATION);
    else s += pick(LETTERS) + pick(MARKS);
  }
  return s;
}

function variant(s) {
  const chars = Array.from(s);
  const i = below(chars.length || 1);
  switch (below(5)) {
    case 0: chars[i] = (chars[i] || 'a').toUpperCase() === chars[i] ? (chars[i] || 'a').toLowerCase() : (chars[i] || 'a').toUpperCase(); break;
    case 1: chars.splice(i, 0, pick(MARKS)); break;
    case 2: chars[i] = pick(LETTERS); break;
    case 3: chars.splice(i, 0, pick(PUNCTUATION)); break;
    default: return s.normalize(pick(['NFC', 'NFD']));
  }
  return chars.join('');
}

function emitCollate(a, b) {
  const sign = Math.sign(collator.compare(a, b));
  if (sign !== Math.sign(a.localeCompare(b, 'und'))) throw new Error(`collator and localeCompare differ on ${a} ${b}`);
  emit({ kind: 'collate', a, b, sign });
}
for (const [a, b] of [['a', 'A'], ['a', 'b'], ['', 'a'], ['é', 'e\u0301'], ['a\u0302\u0323', 'a\u0323\u0302'],
  ['resume', 'résumé'], ['item10', 'item9'], ['a-b', 'ab'], ['ß', 'ss'], ['Ω', 'ω'], ['ё', 'е']]) {
  emitCollate(a, b);
}
for (let i = 0; i < 1500; ++i) {
  const a = collationText();
  emitCollate(a, chance(0.6) ? variant(a) : collationText());
}

// ---------------------------------------------------------------------------------
// Row hashes: SHA-256 of the stringified row, as the ledger chains them.

function randomUuid() {
  const h = Array.from({ length: 32 }, () => below(16).toString(16)).join('');
  return h.slice(0, 8) + '-' + h.slice(8, 12) + '-4' + h.slice(13, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
}

function proseText(length) {
  const words = ['the', 'meeting', '"quoted"', 'naïve', 'Zoë', 'back\\slash', 'tab\there', 'λόγος', 'слово',
    '😀', 'line\nbreak', 'a/b', '\u2028', 'x', '\r\n', 'Ünïcödé'];
  let s = '';
  while (s.length < length) s += pick(words) + (chance(0.1) ? '\n' : ' ');
  return s;
}

let prevHash = null;
for (let seq = 1; seq <= 60; ++seq) {
  const row = {
    _schema: pick(['entity-claim', 'ai-prompt', 'meeting', 'task']),
    _version: 1,
    _actor: 'owner',
    _created_at: new Date(1700000000000 + seq * 86400123).toISOString(),
    _intent_id: randomUuid(),
    _epistemic: pick(['observed', 'derived', 'inferred']),
    _key: 'claim:' + randomUuid(),
    text: proseText(seq % 20 === 0 ? 20000 : between(20, 400)),
    confidence: below(1000) / 1000,
    tokens: below(100000),
    tags: Array.from({ length: below(4) }, () => pick(['work', 'home', 'é', '1'])),
    nested: { '1': seq, '0': -seq, note: chance(0.5) ? null : 1.5e-9 },
    _seq: seq,
    _prev_hash: prevHash,
  };
  // Index keys out of order in the text: the hash covers the stringified order.
  const text = JSON.stringify(row).replace('"nested":{', '"nested":{"7":true,"00":0,');
  const hash = 'sha256:' + crypto.createHash('sha256').update(JSON.stringify(JSON.parse(text)), 'utf8').digest('hex');
  emit({ kind: 'row_hash', row: text, hash });
  prevHash = hash;
}

fs.mkdirSync(path.dirname(out), { recursive: true });
fs.writeFileSync(out, lines.join('\n') + '\n');
console.error(`${lines.length} records, ${fs.statSync(out).size} bytes written to ${out} (Node ${process.version})`);
