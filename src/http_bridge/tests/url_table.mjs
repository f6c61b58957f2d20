// The table of http(s) URL texts that the guarded fetch's parser is tested with
// (url_table.json: input, optional base, href or null for a failure).
//
//   node url_table.mjs make    writes url_table.json from the inputs below and Node's URL
//   node url_table.mjs check   verifies every row of url_table.json against Node's URL
//
// Node's URL implements the WHATWG URL Standard. Where this Node predates a later change of the
// Standard, a row holds the Standard's href and, in `node`, what this Node writes; `check`
// accepts either for such a row only.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const tablePath = join(dirname(fileURLToPath(import.meta.url)), 'url_table.json');

function nodeHref(input, base) {
  try {
    return (base === undefined ? new URL(input) : new URL(input, base)).href;
  } catch {
    return null;
  }
}

// Later changes of the Standard: "^" is in the path percent-encode set.
function standardHref(href) {
  if (href === null) return null;
  const u = new URL(href);
  if (!u.pathname.includes('^')) return href;
  const at = href.indexOf(u.pathname, href.indexOf('//') + 2 + u.host.length);
  return href.slice(0, at) + u.pathname.replaceAll('^', '%5E') + href.slice(at + u.pathname.length);
}

function inputs() {
  const rows = [];
  const add = (input, base) => rows.push(base === undefined ? { input } : { input, base });

  // Hosts in every notation.
  const hosts = [
    'example.com', 'EXAMPLE.COM', 'ExAmPlE.cOm', 'ex%41mple.com', 'ex%2Emple.com', 'example.com.', 'example.com..',
    '.example', 'a..b', 'exa_mple.com', '*.example', 'a-b.c-d', '-a.com', 'a"b', "a'b", 'a!b$c&d(e)f*g+h,i;j=k',
    'a{b}c', 'a`b', 'a~b',
    // IPv4
    '127.0.0.1', '127.1', '127.0.1', '0x7f.1', '0x7F.0.0.1', '0177.0.0.1', '0177.1', '2130706433', '0x7f000001',
    '017700000001', '127.0.0.1.', '1.2.3', '1.2', '0', '0x', '0x0.0x0.0x0.0x0', '00.00.00.00', '255.255.255.255',
    '4294967295', '4294967296', '256.0.0.1', '1.256.0.1', '1.2.3.256', '1.2.65536', '1.16777216', '0x100000000',
    '1.2.3.4.5', '09.1.1.1', '1.2.3.08', '0x1g.1.1.1', 'a.09', 'a.1', 'a.0x1', '1.a', 'example.123', 'example.0x',
    '1.2.3.4..', '%31%32%37.0.0.1', '0xffffffff', '10.0.0.1', '169.254.169.254', '192.168.1.1', '172.16.0.1',
    '100.64.0.1', '0.0.0.0',
    // IPv6
    '[::1]', '[::]', '[0:0:0:0:0:0:0:1]', '[::FFFF:127.0.0.1]', '[::ffff:7f00:1]', '[2001:db8:0:0:1:0:0:1]',
    '[2001:DB8::1]', '[1:0:0:2::3:0]', '[1:0:0:0:2:0:0:3]', '[1::]', '[::1.2.3.4]', '[1:2:3:4:5:6:1.2.3.4]',
    '[1:2:3:4:5:6:7:8]', '[1:2:3:4:5:6:7::]', '[::1:2:3:4:5:6:7]', '[0::0]', '[fe80::1]', '[fd12::3]',
    '[fe80::1%25eth0]', '[::1', '::1]', '[1:2:3:4:5:6:7:8:9]', '[1::2::3]', '[::ffff:1.2.3]', '[::ffff:1.2.3.4.5]',
    '[::ffff:01.2.3.4]', '[::ffff:256.2.3.4]', '[:1]', '[1:]', '[12345::]', '[g::]', '[::1]x', '[1:2:3:4:5:6:7:1.2.3.4]',
    '[%3A%3A1]', '[::0:0:1]', '[0:0:1:0:0:1:0:0]',
    // International and mapped names
    'm\u00fcnchen.de', 'B\u00fccher.example', 'fa\u00df.de', 'xn--nxasmq6b.com', 'XN--NXASMQ6B.com',
    '\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com', 'example\u3002com', 'example\uff0ecom',
    '\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54', '%E2%80%8Bexample.com', 'm%C3%BCnchen.de',
    '\u0431\u0443\u043a\u0432\u044b.\u0440\u0444', '\u4f8b\u3048.\u30c6\u30b9\u30c8',
    // Not hosts
    'a b.com', 'a%20b.com', 'a<b', 'a>b', 'a^b', 'a|b', 'a%b', 'a%25b', 'ex%2Fample', 'a%00b', 'a\u007fb', 'a%7Fb',
    '%zz.com', 'a\u0001b', '\ufffd',
  ];
  for (const h of hosts) add(`http://${h}/p`);
  for (const h of ['127.1', '[::1]', 'm\u00fcnchen.de', '0x7f.1.', 'EXAMPLE.com.']) {
    add(`https://${h}`);
    add(`http://${h}:8080?q`);
  }

  // Paths: percent-encoding, dot segments, backslashes.
  const paths = [
    '', '/', '/a b', '/a\u007fb', '/a\u0000b', '/a\u0001b', '/a\\b', '/a\\..\\b', '\\a', '/a/%2e%2e/b', '/a/%2E%2E/b',
    '/a/.%2e/b', '/a/%2e./b', '/a/%2e/b', '/a/./b', '/a/../b', '/a/..', '/a/.', '/a/b/..', '/a/b/../', '/./',
    '/../../x', '/..', '/.', '/a/...', '/a/..b', '/a/.b', '/%2e', '/%2e%2e', '/a//b', '//a//b', '/a/%2f/b',
    '/\u00e9', '/\u00e9t\u00e9', '/\u{1f600}', '/"q"', '/<>', '/`{}', '/^', '/|', '/[]', "/'", '/a;b=c', '/%41%42',
    '/%zz', '/%', '/%4', '/a%2', '/a#b', '/a?b', '/a?b#c', '/~user', '/a+b', '/a&b', '/a!$*()', '/a@b', '/a:b',
    '/\u3000', '/\u00a0', '/\ufeff', '/a\tb', '/a\nb', '/a\rb', '/a\u000bb', '/a\u000cb', '/\u00e9/../x',
    '/a/./../b/./c', '/a/b/c/../../d',
  ];
  for (const p of paths) add(`http://example.com${p}`);

  // Queries.
  const queries = [
    '?', '?a=b', '?a=b c', '?a=b+c', '?\u00e9', '?\u{1f600}', "?'", '?"', '?<>', '?`', '?{}', '?|', '?^', '?[]',
    '?\\', '?a#b', '?%zz', '?%41', '??', '?a=1&b=2', '?\u007f', '?\u0000', '?/../x', '?a\tb', '? ', '?#',
  ];
  for (const q of queries) add(`https://example.com/x${q}`);

  // Fragments.
  const fragments = ['#', '#a b', '#\u00e9', '#`', '#"', '#<>', '#?#', '#%zz', '#{}|^', "#'", '#\u0000', '#\\'];
  for (const f of fragments) add(`http://example.com/x${f}`);

  // Credentials.
  const credentials = [
    'user@', 'user:pw@', ':pw@', 'user:@', ':@', '@', 'a@b@', 'us er:p w@', 'u%40:p%3A@', 'u:p:q@', 'user\u00e9@',
    'a/b@', 'a\\b@', '[u]@', 'u;=@', 'u|@', 'u^@', '@@',
  ];
  for (const c of credentials) add(`http://${c}example.com/`);
  add('http://user@/x');
  add('http://user:pw@');

  // Ports.
  const ports = [
    ':80', ':443', ':8080', ':0', ':65535', ':65536', ':00080', ':0000000000000000000443', ':-1', ':8a', ':', ': 80',
    ':99999999999999999999', ':8080:', ':1\u0000',
  ];
  for (const port of ports) {
    add(`http://example.com${port}/`);
    add(`https://example.com${port}/`);
  }

  // Schemes, slashes, stripped characters.
  const whole = [
    'HTTP://example.com/', 'HtTpS://example.com/', 'http:host/x', 'http:/host/x', 'http:\\\\host\\x', 'http:\\/host',
    'http:///host/x', 'https:////host', 'http:/\\/\\host', 'http://\\host', '  http://example.com/  ',
    '\u0001http://example.com/\u001f', '\u0000http://example.com/', 'ht\ttp://exa\nmple.com/p\rq',
    'http://example.com/\t\n', '\thttp://example.com', 'http:', 'http:/', 'http://', 'http:///', 'http://?x',
    'http://#x', 'https:?x', 'http://a:b@c:1/d?e#f', 'http://example.com?x', 'http://example.com#x',
    'http://[::1]:8080/x', 'https://example.com:443', 'https://example.com:80', 'http://example.com:443',
    'http://example.com/a/b/../../../../c', 'http://example.com/\u00e9?\u00e9#\u00e9', 'http://EXAMPLE.com/A?B#C',
    'http://example.com:/', 'h\u0000ttp://example.com/', 'http.s://example.com/', '//example.com/x', '/x',
    'x', '', ' ', 'http://a.b/c d?e f#g h',
  ];
  for (const w of whole) add(w);

  // Relative references, as in redirects.
  const base = 'https://example.com/a/x?q=1#f';
  const refs = [
    '/b', 'c', '../d', '../../../e', './f', '.', '..', '', '?z', '?', '#g', '#', '//other.org/p', '///other.org/p',
    '\\\\host\\p', '\\b', '/\\host', '\\/host', 'http:rel', 'https:rel', 'https:', 'https:/', 'https://', 'http:',
    'http://192.168.1.1/', 'HTTPS://Other.ORG', 'c?x y', 'c#x y', '%2e%2e/y', '%2e/y', '/a/%2e%2e/../b', 'c d',
    '\u00e9', '?\u00e9', '//[::1]:8443/x', '//user:pw@other.org/', '//', '/..//x', ';x', 'g;x?y#s', 'g?y/./x',
    ' \t/b\n ', 'javascript:alert(1)', 'ftp://example.com/', '//a b/', 'https:\\\\other.org',
  ];
  for (const r of refs) add(r, base);
  for (const r of ['../x', '/y', 'z', '?q', '//h/']) add(r, 'http://example.com');
  for (const r of ['x', '..', '../..']) add(r, 'http://example.com/a/b/');
  for (const r of ['x', '/x']) add(r, 'http://[::1]:8080/a');
  return rows;
}

if (process.argv[2] === 'make') {
  const table = inputs().map((row) => {
    const node = nodeHref(row.input, row.base);
    const href = standardHref(node);
    return href === node ? { ...row, href } : { ...row, href, node };
  });
  writeFileSync(tablePath, JSON.stringify(table, null, 1) + '\n');
  console.log(`${table.length} rows written`);
} else if (process.argv[2] === 'check') {
  const table = JSON.parse(readFileSync(tablePath, 'utf8'));
  let bad = 0;
  for (const row of table) {
    const got = nodeHref(row.input, row.base);
    const want = 'node' in row ? row.node : row.href;
    if (got !== want) {
      bad += 1;
      console.log(`MISMATCH ${JSON.stringify(row)}: Node gives ${JSON.stringify(got)}`);
    }
  }
  if (table.length < 200) {
    console.log(`only ${table.length} rows`);
    bad += 1;
  }
  console.log(`${table.length} rows, ${bad} mismatched`);
  process.exit(bad ? 1 : 0);
} else {
  console.error('usage: node url_table.mjs make|check');
  process.exit(2);
}
