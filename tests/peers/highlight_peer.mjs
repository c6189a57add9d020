// highlight.js 11 as the outside peer of our highlighter. Input on stdin, one JSON object:
// {"samples": [{"language": "python", "code": "..."}]} answers {"spans": [[{start, length, scope}]]}
// with the scope spans of each sample in document order (nested ones after their parent);
// {"palettes": true} answers {"light": {scope: "#rrggbb"}, "dark": {...}} read from the package's
// github and github-dark styles, keyed as our tables are ("meta .hljs-keyword" is "meta-keyword").
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import hljs from 'highlight.js';

const require = createRequire(import.meta.url);
const input = JSON.parse(readFileSync(0, 'utf8'));

function spansOf(language, code) {
  const result = hljs.highlight(code, { language, ignoreIllegals: true });
  const out = [];
  let offset = 0;
  const walk = (node) => {
    if (typeof node === 'string') {
      offset += node.length;
      return;
    }
    const start = offset;
    const index = node.scope ? out.push(null) - 1 : -1;
    for (const child of node.children) walk(child);
    if (index >= 0) out[index] = { start, length: offset - start, scope: node.scope };
  };
  walk(result._emitter.rootNode);
  return out.filter((s) => s.length > 0);
}

function paletteOf(file) {
  const css = readFileSync(require.resolve(`highlight.js/styles/${file}`), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
  const palette = {};
  for (const rule of css.matchAll(/([^{}]+)\{([^}]*)\}/g)) {
    const color = /(?:^|;|\s)color:\s*(#[0-9a-fA-F]{3,6})/.exec(rule[2]);
    if (!color) continue;
    for (let selector of rule[1].split(',')) {
      selector = selector.trim();
      if (selector === '.hljs' || !selector.startsWith('.hljs-')) continue;
      const key = selector.replace(/\s+\.hljs-/g, '-').replace(/^\.hljs-/, '').replace(/\.hljs-/g, '.');
      let hex = color[1].toLowerCase();
      if (hex.length === 4) hex = '#' + [...hex.slice(1)].map((c) => c + c).join('');
      palette[key] = hex;
    }
  }
  return palette;
}

if (input.palettes) {
  process.stdout.write(JSON.stringify({ light: paletteOf('github.css'), dark: paletteOf('github-dark.css') }));
} else {
  process.stdout.write(JSON.stringify({ spans: input.samples.map((s) => spansOf(s.language, s.code)) }));
}
