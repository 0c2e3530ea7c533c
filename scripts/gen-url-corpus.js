#!/usr/bin/env node
// Writes the golden corpus of the HTTP platform's URL parser: each case is an input (and
// an optional base) with the components that a WHATWG URL implementation (Node's `URL`)
// gives for it, or "failure". Regenerate with:
//   node scripts/gen-url-corpus.js > connectors/runner/platform/tests/data/url_corpus.json
'use strict';
// Node 20's URL skips the IDNA Bidi rule that the standard asks for (it accepts
// "http://a\u05d0.example/" and "http://\u0661\u0662.example/"), so the corpus holds no
// right-to-left labels; the parser's own tests cover that rule.

const cases = [
  // schemes and special authorities
  ['http://example.com'], ['HTTP://EXAMPLE.COM/'], ['https://example.com:443/'], ['https://example.com:444/'],
  ['http://example.com:80/a'], ['http://example.com:8080'], ['ws://example.com:80/'], ['wss://example.com:443/x'],
  ['ftp://example.com:21/f'], ['ftp://example.com:22/f'], ['http://example.com:/'], ['http://example.com:0/'],
  ['http://example.com:00080/'], ['http://example.com:65535/'], ['http://example.com:65536/'], ['http://example.com:8a/'],
  ['http://example.com:-1/'], ['http://example.com: 80/'], ['http:example.com/path'], ['http:/example.com/'],
  ['http:\\\\example.com\\a\\b'], ['https:////example.com///'], ['http://'], ['http:///'], ['https://:443'],
  ['http://@example.com'], ['http://:@example.com'], ['http://user@example.com'], ['http://user:pass@example.com/'],
  ['http://user:pa:ss@example.com/'], ['http://us er:p@ss@example.com/'], ['http://a@b@c/'], ['http://@/'],
  ['http://user:@example.com'], ['http://:pass@example.com'], ['http://localhost:8080@remote.example/'],
  ['http://user%40x:p%3Aw@example.com/'], ['http://ü:ö@example.com/'], ['http://a^b|c;d=e[f]@example.com/'],
  // hosts: domains, percent-encoding, IDNA
  ['http://EXAMPLE.com./'], ['http://ex%41mple.com/'], ['http://ex%2Emple.com/'], ['http://ex%25mple.com/'],
  ['http://ex%zzmple.com/'], ['http://bücher.example/'], ['http://BÜCHER.example/'], ['http://xn--bcher-kva.example/'],
  ['http://xn--bcher.example/'], ['http://xn--/'], ['http://faß.de/'], ['http://日本語.jp/'], ['http://例え.テスト/'],
  ['http://a..b/'], ['http://.example/'], ['http://-a-.example/'], ['http://ab--cd.example/'], ['http://a_b.example/'],
  ['http://a b/'], ['http://a<b/'], ['http://a>b/'], ['http://a^b/'], ['http://a|b/'], ['http://a%00b/'],
  ['http://a%20b/'], ['http://a\u0000b/'], ['http://a\u007fb/'], ['http://\u00ad/'], ['http://%C2%AD/'],
  ['http://a\u200db/'], ['http://ＥＸＡＭＰＬＥ.com/'], ['http://%ef%bc%a5x.com/'],
  ['http://a%ff/'], ['http://\ufffd/'], ['http://ex ample.com/'], ['http://exa#mple.com/'], ['http://exa?mple.com/'],
  ['http://[example.com]/'], ['http://ex[ample.com/'], ['http://ex]ample.com/'], ['http://a:b:c/'],
  // IPv4
  ['http://127.0.0.1/'], ['http://127.1/'], ['http://127.0.1/'], ['http://2130706433/'], ['http://0x7f.1/'],
  ['http://0x7F000001/'], ['http://017700000001/'], ['http://0177.0.0.1/'], ['http://00/'], ['http://0x/'],
  ['http://0x.0x.0/'], ['http://1.2.3.4./'], ['http://1.2.3.4../'], ['http://1.2.3.4.5/'], ['http://256.0.0.1/'],
  ['http://1.2.3.256/'], ['http://1.2.65536/'], ['http://1.16777216/'], ['http://4294967295/'], ['http://4294967296/'],
  ['http://0xffffffff/'], ['http://0x100000000/'], ['http://1.2.3.09/'], ['http://1.2.3.08a/'], ['http://foo.09/'],
  ['http://foo.0x4/'], ['http://foo.1.2.3.4/'], ['http://1.2.3.4.foo/'], ['http://09.2.3.4/'], ['http://%31%32%37.1/'],
  ['http://１２７.０.０.１/'], ['http://999999999999999999999/'], ['http://0.0.0.0/'], ['http://10.1.2.3:8000/v1'],
  ['http://127.0.0.2/'], ['http://192.168.1.20:8000/'], ['http://192.168.1.20:80/'],
  // IPv6
  ['http://[::1]/'], ['http://[::1]:8080/'], ['http://[0:0:0:0:0:0:0:1]/'], ['http://[::]/'], ['http://[1::]/'],
  ['http://[1:0:0:2::3:0]/'], ['http://[1:0::2:0:0:3]/'], ['http://[1:2:3:4:5:6:7:8]/'], ['http://[1:2:3:4:5:6:7:8:9]/'],
  ['http://[1:2:3:4:5:6:7::]/'], ['http://[::ffff:192.168.0.1]/'], ['http://[::ffff:c0a8:1]/'], ['http://[::127.0.0.1]/'],
  ['http://[::1.2.3]/'], ['http://[::1.2.3.4.5]/'], ['http://[::1.2.3.256]/'], ['http://[::01.2.3.4]/'],
  ['http://[1:2:3:4:5:6:1.2.3.4]/'], ['http://[1:2:3:4:5:6:7:1.2.3.4]/'], ['http://[:1]/'], ['http://[1:]/'],
  ['http://[1:::2]/'], ['http://[12345::]/'], ['http://[FE80::ABCD]/'], ['http://[fc00::1%25eth0]/'], ['http://[::1/'],
  ['http://[::1]x/'], ['http://[g::]/'], ['http://[0::0:0:1]:443/'], ['https://[::1]:443/'], ['http://[::1]]/'],
  // paths
  ['http://example.com/a/b/../c'], ['http://example.com/a/./b'], ['http://example.com/a/%2e/b'],
  ['http://example.com/a/%2E%2e/b'], ['http://example.com/a/.%2e'], ['http://example.com/..'], ['http://example.com/../../x'],
  ['http://example.com/a/..'], ['http://example.com/a/.'], ['http://example.com/a/b/'], ['http://example.com//a//b'],
  ['http://example.com/a b'], ['http://example.com/a"b<c>d`e{f}g'], ['http://example.com/a^b|c'],
  ['http://example.com/ü'], ['http://example.com/%zz%20'], ['http://example.com/a\\b'], ['http://example.com/a\u0001b'],
  ['http://example.com/a\u007fb'], ['http://example.com/\ud83d\ude00'], ['http://example.com/a%2fb'],
  ['http://example.com\\a'], ['http://example.com/a\tb\nc\rd'], ['  http://example.com/  '], ['\u0000http://example.com/\u001f'],
  ['http://example.com/a;b=c'], ['http://example.com/a\'b'], ['http://example.com/a[b]c'],
  // queries and fragments
  ['http://example.com/?a=b&c=d'], ['http://example.com/?'], ['http://example.com/#'], ['http://example.com/?#'],
  ['http://example.com/?a b"c#d e"f'], ['http://example.com/?\'x\''], ['sc://example.com/?\'x\''],
  ['http://example.com/?ü#ü'], ['http://example.com/#a`b<c>d{e}'], ['http://example.com/?a#b#c'],
  ['http://example.com?x'], ['http://example.com#x'], ['http://example.com/?%zz'], ['http://example.com/#\u0000'],
  // non-special schemes, opaque paths and hosts
  ['sc://example.com/a'], ['sc://EXAMPLE.com/a'], ['sc://ex%41mple/'], ['sc://bücher/'], ['sc://a b/'],
  ['sc://a^b/'], ['sc://[::1]/'], ['sc://[1::2/'], ['sc://:8080/'], ['sc://'], ['sc:///'], ['sc://@/'],
  ['sc://u:p@h:1/p?q#f'], ['sc:opaque path'], ['sc:opaque path?q'], ['mailto:someone@example.com'],
  ['data:text/plain,hello world'], ['javascript:alert(1)'], ['urn:isbn:0451450523'], ['sc:/a/b/../c'],
  ['sc:/..//a'], ['sc:a/../b'], ['sc://h/a/../../b'], ['a+b-c.d:x'], ['1http://example.com/'], ['ht tp://x/'],
  ['sc:\u0000x\u007f'], ['sc://h:99999/'], ['sc://h:x/'], ['opaque:/.//p'], ['sc://ñ.com/'], ['sc://%/'],
  // file URLs
  ['file:///C:/a/b'], ['file://localhost/etc/x'], ['file://LOCALHOST/x'], ['file://host/share/x'], ['file:/a'],
  ['file:a'], ['file:C|/x'], ['file:///C|/x/../..'], ['file://C:/x'], ['file:\\\\server\\x'], ['file://[::1]/x'],
  ['file://example.com:8080/x'], ['file://bücher/x'], ['file:///a/../..'], ['file:?q'], ['file:#f'], ['file:'],
  // failures and relatives without a base
  [''], ['   '], ['example.com'], ['/path'], ['//example.com/x'], ['?q'], ['#f'], ['localhost:8080'],
  ['127.0.0.1:8080/v1'], ['::1'], ['http://example.com:99999999999999999999/'],
  // relative references against a base
  ['../d', 'http://example.com/a/b/c'], ['./d?x', 'http://example.com/a/b/c'], ['/d', 'http://example.com/a/b/c?q#f'],
  ['//other.example/x', 'http://example.com/a'], ['?y', 'http://example.com/a/b?q#f'], ['#g', 'http://example.com/a/b?q#f'],
  ['', 'http://example.com/a/b?q#f'], ['\\x\\y', 'http://example.com/a/b'], ['https:x', 'http://example.com/a/b'],
  ['http:x', 'http://example.com/a/b'], ['http:/x', 'http://example.com/a/b'], ['#x', 'sc:opaque'],
  ['x', 'sc:opaque'], ['x', 'sc://h/a/b'], ['..', 'sc://h/a/b'], ['C|/x', 'file:///D:/y'], ['/x', 'file:///D:/y'],
  ['x', 'file://host/a/b'], ['//h2/x', 'file://host/a'], ['a', 'http://u:p@example.com:81/b'],
];

const out = [];
for (const [input, base] of cases) {
  const entry = { input };
  if (base !== undefined) entry.base = base;
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    Object.assign(entry, {
      href: u.href, protocol: u.protocol, username: u.username, password: u.password, host: u.host,
      hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    });
  } catch (e) {
    entry.failure = true;
  }
  out.push(entry);
}
process.stdout.write(JSON.stringify(out, null, 1) + '\n');
