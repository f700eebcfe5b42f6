// Differential test of valid_origin against Node's WHATWG URL parser.
//
//   node origin_differential.mjs [<emulator> <its arguments>...] <origin oracle program>
//
// Builds a deterministic corpus of origin-like texts (canonical origins and mutations of them:
// letter case, ports, IPv4 and IPv6 forms, dots, percent-escapes, user information, white space,
// trailing path, query and fragment), asks the oracle program for our answer and Node for its
// own under the same rules (at most 512 bytes, http or https only, the text equal to its
// serialised origin), and prints every disagreement. Exits 1 on a disagreement that is not
// listed below as a known difference of Node's parser.
//
// ASCII labels beginning "xn--" are left out: Node's parser predates the current rules for them.
import { spawnSync } from 'node:child_process';

const [oracle, ...oracleArgs] = process.argv.slice(2);
if (!oracle) {
  console.error(
    'usage: node origin_differential.mjs [<emulator> <its arguments>...] <origin oracle program>');
  process.exit(2);
}

// Texts on which Node's answer differs from what the URL Standard now says, with the reason.
// Each must still disagree: a listed text that agrees is reported, so the list stays true.
const KNOWN_DIFFERENCES = new Map([]);

// ----- A small deterministic generator (mulberry32), so every run tests the same corpus.
let seed = 0x68766f72;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const chance = (p) => random() < p;

// ----- Pieces
const domains = [
  'example.com', 'a.b.c', 'localhost', 'sub-domain.example.org', 'a-b.c_d.example', 'x', 'a1.b2',
  '0.example', 'example.com.', 'example..com', '.example.com', 'a.', 'ex-.com', '-ex.com',
  'xn.example', 'x-n.example', 'ab--cd.example', 'a.b.c.d.e.f.g', 'a'.repeat(63) + '.com',
  'a'.repeat(64) + '.com', 'www.example.co.uk', 'a*b.com', 'a,b.com', 'a$b.com', "a'b.com",
  'a!b.com', 'a(b).com', 'a;b.com', 'a=b.com', 'a+b.com', 'a&b.com', 'a~b.com', 'a`b.com',
  'a{b}.com', 'a"b.com', 'a<b.com', 'a>b.com', 'a^b.com', 'a|b.com', 'a%b.com', 'a[b.com',
  'a]b.com', 'a\\b.com', 'a b.com', 'a\u007fb.com', 'a\u0000b.com', '1.2.3.4.example',
  'example.123', 'example.0x1', 'example.0x', 'example.09', 'example.1e', '1e.example',
  'ex\u00e4mple.com', '\u00df.com', '\uff45xample.com', 'b\u00fccher.de', '\u2488.com',
  'ex\u00adample.com', 'a\u200bb.com', '\u0130.com', 'K.com', '\u212a.com',
];
const ipv4 = [
  '1.2.3.4', '127.0.0.1', '0.0.0.0', '255.255.255.255', '192.168.0.1', '10.0.0.1', '127.1',
  '127.0.1', '0x7f.0.0.1', '0x7F.1', '0177.0.0.1', '017700000001', '2130706433', '0x7f000001',
  '4294967295', '4294967296', '1.2.3.256', '256.1.1.1', '1.2.3.4.', '1.2.3.4..', '1.2.3',
  '1.2', '1', '0', '00', '0x', '0x0', '09.1.1.1', '1.2.3.09', '08', '1..2.3', '.1.2.3',
  '1.2.3.4.5', '0x100000000', '1.0x1000000', '1.2.0x10000', '01.02.03.04', '1.2.3.0x4',
  '999999999999', '0xffffffff', '0xfffffffff', '1.2.3.4 ', '%31.2.3.4', '1.2.3.%34',
  '\uff11.2.3.4', '1\u30022.3.4',
];
const ipv6 = [
  '::1', '::', '2001:db8::1', '2001:db8:0:0:1:0:0:1', '2001:0db8::0001', '1:2:3:4:5:6:7:8',
  '1:2:3:4:5:6:7::', '::2:3:4:5:6:7:8', '1::8', '1:0:0:0:0:0:0:8', '0:0:0:0:0:0:0:1',
  '0:0::1', '1:0:0:1::', '1::1:0:0:1', '1:0:0:2:0:0:0:3', '1:0:0:0:2:0:0:3', 'ffff::',
  'FFFF::', 'fFfF::1', '::ffff:192.168.0.1', '::ffff:c0a8:1', '::127.0.0.1', '::1.2.3.4',
  '1:2:3:4:5:6:1.2.3.4', '1:2:3:4:5:6:7:1.2.3.4', '::ffff:1.2.3', '::ffff:1.2.3.4.5',
  '::ffff:256.1.1.1', '::ffff:01.2.3.4', '::ffff:0x1.2.3.4', '1:2:3:4:5:6:7:8:9', '::1::',
  '1::2::3', ':1', '1:', ':::', '12345::', 'g::1', '1.2.3.4', '::1%25eth0', '::1%eth0', ' ::1',
  '::1 ', '::0:0', '0::', '::00001', '::0001', '1:2:3:4:5:6::', '1:2:3:4:5::8', '::2:3:4:5:6:7',
];
const schemes = ['https', 'http', 'HTTP', 'Https', 'hTtP', 'ws', 'wss', 'ftp', 'file', 'httpx',
  'htt', 'http+s', 'blob:https'];
const separators = ['://', ':/', ':', ':///', ':\\\\', ':/\\', '://\\', ': //', ':\t//'];
const ports = ['', ':80', ':443', ':8080', ':0', ':1', ':65535', ':65536', ':00080', ':0443',
  ':', ':+1', ':-1', ':1a', ': 1', ':08080', ':99999999999', ':%38%30', ':80 ', ':1.0'];
const suffixes = ['', '/', '?', '#', '/path', '?q=1', '#frag', '/.', '/..', '\\', ' ', '\t', '\n',
  '%20', ';', '@'];
const userinfos = ['user@', 'user:pass@', ':@', '@', 'u%40@', ':pw@', 'a@b@'];

function randomCase(text) {
  let out = '';
  for (const c of text) out += chance(0.3) ? (chance(0.5) ? c.toUpperCase() : c.toLowerCase()) : c;
  return out;
}

function percentOne(text) {
  const chars = [...text];
  const at = Math.floor(random() * chars.length);
  const bytes = Buffer.from(chars[at], 'utf8');
  chars[at] = [...bytes].map((b) => '%' + b.toString(16).padStart(2, chance(0.5) ? '0' : '0'))
    .map((p) => (chance(0.5) ? p.toUpperCase() : p)).join('');
  return chars.join('');
}

function randomHost() {
  const kind = random();
  if (kind < 0.45) return pick(domains);
  if (kind < 0.7) return pick(ipv4);
  return '[' + pick(ipv6) + ']';
}

function mutate(host) {
  let h = host;
  if (chance(0.15)) h = randomCase(h);
  if (chance(0.08)) h = percentOne(h);
  if (chance(0.05)) h = h + '.';
  if (chance(0.03)) h = '.' + h;
  if (chance(0.03)) h = h.replace('.', '..');
  return h;
}

const corpus = new Set();
const canonicalHosts = [...domains.slice(0, 8), ...ipv4.slice(0, 6), '[::1]', '[2001:db8::1]',
  '[1:0:0:1::]', '[::ffff:c0a8:1]', '[1::1:0:0:1]'];

// Every canonical origin of the simple pieces, with and without a non-default port.
for (const scheme of ['http', 'https']) {
  for (const host of canonicalHosts) {
    for (const port of ['', ':8080', ':1', ':65535']) corpus.add(`${scheme}://${host}${port}`);
  }
}
// Every piece of each list once, in an otherwise canonical origin.
for (const host of [...domains, ...ipv4, ...ipv6.map((a) => `[${a}]`)]) {
  corpus.add(`https://${host}`);
  corpus.add(`http://${host}:8080`);
}
for (const scheme of schemes) for (const sep of separators) corpus.add(`${scheme}${sep}example.com`);
for (const port of ports) corpus.add(`http://example.com${port}`), corpus.add(`https://[::1]${port}`);
for (const suffix of suffixes) corpus.add(`https://example.com${suffix}`), corpus.add(`http://1.2.3.4:81${suffix}`);
for (const info of userinfos) corpus.add(`https://${info}example.com`);
for (const space of [' ', '\t', '\n', '\r', '\u000b', '\u000c', '\u0000', '\u00a0']) {
  corpus.add(`${space}https://example.com`);
  corpus.add(`https://example.com${space}`);
  corpus.add(`https://exa${space}mple.com`);
  corpus.add(`http${space}s://example.com`);
}
// Lengths about the 512-byte limit.
for (const size of [510, 511, 512, 513, 514]) {
  let host = '';
  while (8 + host.length < size) host += host.length % 64 === 63 ? '.' : 'a';
  corpus.add('https://' + host);
  corpus.add('http://' + host.slice(0, host.length - 5) + ':8080');
}
corpus.add('');
corpus.add('null');
// Random combinations of every kind of piece.
while (corpus.size < 6000) {
  const scheme = chance(0.8) ? pick(['http', 'https']) : pick(schemes);
  const sep = chance(0.85) ? '://' : pick(separators);
  const info = chance(0.06) ? pick(userinfos) : '';
  const host = mutate(randomHost());
  const port = chance(0.6) ? '' : pick(ports);
  const suffix = chance(0.8) ? '' : pick(suffixes);
  let text = (chance(0.05) ? randomCase(scheme) : scheme) + sep + info + host + port + suffix;
  if (chance(0.03)) text = ' ' + text;
  corpus.add(text);
}
for (const text of corpus) {
  if (/(^|[.\[/@:])xn--/i.test(text)) corpus.delete(text);
}

// ----- Both sides
function nodeAnswer(text) {
  if (Buffer.byteLength(text, 'utf8') > 512) return false;
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
  return url.origin === text;
}

const texts = [...corpus];
const input = texts.map((t) => Buffer.from(t, 'utf8').toString('hex')).join('\n') + '\n';
const run = spawnSync(oracle, oracleArgs, { input, maxBuffer: 64 << 20 });
if (run.status !== 0) {
  console.error(`oracle program failed: status ${run.status}, ${run.stderr}`);
  process.exit(1);
}
const ours = run.stdout.toString().split('\n').slice(0, -1);
if (ours.length !== texts.length) {
  console.error(`oracle answered ${ours.length} of ${texts.length} texts`);
  process.exit(1);
}

let unexpected = 0;
let known = 0;
let accepted = 0;
for (let i = 0; i < texts.length; ++i) {
  const text = texts[i];
  const mine = ours[i] === 'yes';
  const theirs = nodeAnswer(text);
  if (mine) ++accepted;
  const reason = KNOWN_DIFFERENCES.get(text);
  if (mine === theirs) {
    if (reason !== undefined) {
      console.log(`listed difference no longer differs: ${JSON.stringify(text)}`);
      ++unexpected;
    }
    continue;
  }
  if (reason !== undefined) {
    ++known;
    continue;
  }
  ++unexpected;
  console.log(`disagreement: ${JSON.stringify(text)}: valid_origin ${mine ? 'yes' : 'no'}, ` +
              `Node ${theirs ? 'yes' : 'no'}` + (theirs ? '' : '') +
              (() => { try { return ` (Node's origin ${JSON.stringify(new URL(text).origin)})`; } catch { return ' (Node cannot parse it)'; } })());
}
console.log(`${texts.length} texts, ${accepted} valid origins, ${known} known differences, ` +
            `${unexpected} unexpected disagreements`);
process.exit(unexpected === 0 ? 0 : 1);
