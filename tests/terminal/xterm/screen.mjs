// Writes byte streams to a headless xterm.js terminal and prints what it shows, for the virtual
// screen's differential test.
//
//   node screen.mjs ROWS COLS [FILE]   one raw stream (FILE, else standard input); prints one result
//   node screen.mjs --batch [FILE]     a JSON array of {"rows", "cols", "base64"}; prints an array
//
// A result is {"lines": [...], "scrollback": [...]}: the visible rows and the non-blank rows above
// them, oldest first, each with trailing white space removed; {"error": "..."} when xterm.js threw.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Terminal } = require('@xterm/headless');

// xterm.js reports a failure while parsing as an uncaught exception; it fails the write under way.
let failWrite = null;
function write(term, bytes) {
  return new Promise((resolve, reject) => {
    failWrite = reject;
    term.write(bytes, resolve);
  }).finally(() => {
    failWrite = null;
  });
}

async function show(rows, cols, bytes) {
  const term = new Terminal({ rows, cols, scrollback: 100000, allowProposedApi: true });
  await write(term, bytes);
  const buffer = term.buffer.active;
  const text = (y) => buffer.getLine(y).translateToString(true).replace(/\s+$/u, '');
  const scrollback = [];
  for (let y = 0; y < buffer.baseY; ++y) {
    const line = text(y);
    if (line !== '') scrollback.push(line);
  }
  const lines = [];
  for (let y = buffer.baseY; y < buffer.baseY + rows; ++y) lines.push(text(y));
  term.dispose();
  return { lines, scrollback };
}

// Errors as one short line: node's default report starts with a line of the minified library.
process.on('uncaughtException', (e) => {
  if (failWrite) return failWrite(e);
  process.stderr.write(`screen.mjs: ${e?.message ?? e}\n`);
  process.exit(1);
});

const args = process.argv.slice(2);
const input = (file) => readFileSync(file ?? 0);
if (args[0] === '--batch') {
  const cases = JSON.parse(input(args[1]).toString('utf8'));
  const results = [];
  for (const c of cases) {
    try {
      results.push(await show(c.rows, c.cols, Buffer.from(c.base64, 'base64')));
    } catch (e) {
      results.push({ error: String(e?.message ?? e) });
    }
  }
  process.stdout.write(JSON.stringify(results) + '\n');
} else if (args.length >= 2) {
  const result = await show(Number(args[0]), Number(args[1]), input(args[2]));
  process.stdout.write(JSON.stringify(result) + '\n');
} else {
  process.stderr.write('usage: node screen.mjs ROWS COLS [FILE] | node screen.mjs --batch [FILE]\n');
  process.exit(2);
}
