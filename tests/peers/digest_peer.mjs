// An independent SHA-256: node's own crypto. Reads lines of hex on stdin and answers one line
// each: the hex of the SHA-256 of those bytes.
import crypto from 'node:crypto';
import { readStdin } from './peer_io.mjs';

const lines = (await readStdin()).split('\n').filter((line) => line.length > 0);
const answers = lines.map((line) => crypto.createHash('sha256').update(Buffer.from(line, 'hex')).digest('hex'));
process.stdout.write(answers.map((answer) => answer + '\n').join(''));
