// A fake per-language encyclopedia on 127.0.0.1, in the endpoints' own shapes: the REST search
// "/<lang>/w/rest.php/v1/search/page?q=&limit=" ({"pages": [{"id", "key", "title", "excerpt",
// "matched_title", "description", "thumbnail"}]}) and the action API "/<lang>/w/api.php" with
// formatversion 2 ("prop=extracts" with "explaintext" and "variant", "prop=langlinks" with
// "lllang"; a title it does not know comes back "missing"), and each article as an HTML page at
// "/<lang>/wiki/<key>" (its "html", else its extract in a paragraph). Driven by JSON lines on stdin, one
// answer line each; the first line out is {"port": N}.
//
// Commands:
//   {"op":"article","lang","title", "extract":"text" | "variants":{"zh-cn":"text"} (with "extract"
//      for other variants) | "bodyBytes":N (an answer of exactly N bytes) | "raw":"not json" |
//      "hold":true, "english":"English title" (its language link), "html":"page"?}
//   {"op":"search","lang","q", "pages":[{"title", "description"?, "excerpt"?}] | "status":N |
//      "raw":"text" | "hold":true}      an unscripted search answers no pages
//   {"op":"requests"} → {"requests":[{"lang","endpoint":"search"|"api"|"page","query":{...},
//      "acceptLanguage": text or null}]} in arrival order
import http from 'node:http';
import { answerLines } from './peer_io.mjs';

const articles = new Map();  // "lang\ntitle" → spec
const searches = new Map();  // "lang\nq" → spec
const requests = [];
const held = [];
const key = (lang, text) => `${lang}\n${text}`;

function send(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8' });
  res.end(body);
}

function answerSearch(res, lang, query) {
  const spec = searches.get(key(lang, query.q ?? '')) ?? { pages: [] };
  if (spec.hold) return held.push(res);
  if (spec.raw !== undefined) return send(res, spec.status ?? 200, spec.raw);
  if (spec.status && spec.status !== 200) return send(res, spec.status, JSON.stringify({ messageTranslations: {}, httpCode: spec.status }));
  const limit = Number(query.limit ?? 10);
  const pages = (spec.pages ?? []).slice(0, limit).map((page, i) => ({
    id: 1000 + i,
    key: String(page.title ?? '').replaceAll(' ', '_'),
    matched_title: null,
    thumbnail: null,
    ...page,
  }));
  send(res, 200, JSON.stringify({ pages }));
}

function answerApi(res, lang, query) {
  const title = query.titles ?? '';
  const spec = articles.get(key(lang, title));
  if (spec?.hold) return held.push(res);
  if (spec?.raw !== undefined) return send(res, 200, spec.raw);
  let page = { ns: 0, title, missing: true };
  if (spec) {
    page = { pageid: 4242, ns: 0, title };
    if (query.prop === 'extracts') {
      page.extract = spec.variants?.[query.variant] ?? spec.extract ?? '';
    } else if (query.prop === 'langlinks' && spec.english && query.lllang === 'en') {
      page.langlinks = [{ lang: 'en', title: spec.english }];
    }
  }
  const answer = { batchcomplete: true, query: { pages: [page] } };
  if (spec?.bodyBytes) {
    page.extract = '';
    const room = spec.bodyBytes - Buffer.byteLength(JSON.stringify(answer));
    page.extract = 'a'.repeat(Math.max(0, room));
  }
  send(res, 200, JSON.stringify(answer));
}

function answerPage(res, lang, pageKey) {
  const title = decodeURIComponent(pageKey).replace(/\/$/, '').replaceAll('_', ' ');
  const spec = articles.get(key(lang, title));
  if (!spec) return send(res, 404, '{"error":"no such article"}');
  const escaped = (text) => text.replaceAll('&', '&amp;').replaceAll('<', '&lt;');
  const html = spec.html ?? `<title>${escaped(title)}</title><p>${escaped(spec.extract ?? '')}</p>`;
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(html);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://wiki.invalid');
  const query = Object.fromEntries(url.searchParams);
  const page = /^\/([^/]+)\/wiki\/(.+)$/.exec(url.pathname);
  if (page) {
    requests.push({ lang: page[1], endpoint: 'page', query: { key: decodeURIComponent(page[2]) }, acceptLanguage: null });
    return answerPage(res, page[1], page[2]);
  }
  const match = /^\/([^/]+)\/w\/(rest\.php\/v1\/search\/page|api\.php)$/.exec(url.pathname);
  if (!match) return send(res, 404, '{"error":"no such endpoint"}');
  const [, lang, endpoint] = match;
  requests.push({
    lang, endpoint: endpoint === 'api.php' ? 'api' : 'search', query,
    acceptLanguage: req.headers['accept-language'] ?? null,
  });
  if (endpoint === 'api.php') answerApi(res, lang, query);
  else answerSearch(res, lang, query);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  answerLines((command) => {
    if (command.op === 'article') articles.set(key(command.lang, command.title), command);
    else if (command.op === 'search') searches.set(key(command.lang, command.q), command);
    else if (command.op === 'requests') return { requests };
    else return { error: `unknown op ${command.op}` };
    return { ok: true };
  }).then(() => {
    for (const res of held) res.destroy();
    server.close();
    server.closeAllConnections?.();
  });
});
