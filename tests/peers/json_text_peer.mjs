// An independent JSON reader and writer: node's own JSON.parse and JSON.stringify.
// Reads lines of hex on stdin, each the UTF-8 bytes of one JSON text; answers one line each:
// the hex of JSON.stringify(JSON.parse(text)), or "error" when the text does not parse.
import { readFileSync } from 'node:fs';

const decoder = new TextDecoder('utf-8', { fatal: true });
const lines = readFileSync(0, 'utf8').split('\n').filter((line) => line.length > 0);
const answers = lines.map((line) => {
  try {
    const text = decoder.decode(Buffer.from(line, 'hex'));
    return Buffer.from(JSON.stringify(JSON.parse(text)), 'utf8').toString('hex');
  } catch {
    return 'error';
  }
});
process.stdout.write(answers.map((answer) => answer + '\n').join(''));
