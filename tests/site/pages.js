// Opens the built documentation site in headless Chromium and checks that
// its pages render: every page of the site, served from 127.0.0.1, must
// load with no console error, no failed or outside request, no broken
// image and no link inside the site that leads nowhere.  The home page, the
// reference page of mirvo() and the vignette get closer checks (the
// coefficient plot, the examples' output, the figures, the mathematics, the
// table of contents), are opened again from file:// as a reader opens them,
// and are saved as screenshots.
//
// Chromium is driven through the DevTools protocol over the pipe that
// --remote-debugging-pipe opens (file descriptors 3 and 4, messages ended by
// a NUL byte), so nothing but Node.js itself is needed.
//
// Usage: node tests/site/pages.js --chromium PATH --site DIR --out DIR
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { fileURLToPath, pathToFileURL } = require('url');

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || argv[i + 1] === undefined) {
      throw new Error(`usage: node pages.js --chromium PATH --site DIR --out DIR`);
    }
    opts[argv[i].slice(2)] = argv[i + 1];
  }
  for (const k of ['chromium', 'site', 'out']) {
    if (!opts[k]) throw new Error(`missing --${k}`);
  }
  return opts;
}

// ---- the site, served on the loopback interface -------------------------

const MIME = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript',
  '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml',
  '.xml': 'application/xml', '.txt': 'text/plain', '.woff': 'font/woff',
  '.woff2': 'font/woff2', '.ttf': 'font/ttf', '.otf': 'font/otf', '.ico': 'image/x-icon',
};

// The file a URL path names inside root (a directory stands for its
// index.html), or null when it names nothing there.
function siteFile(root, urlPath) {
  let rel;
  try { rel = decodeURIComponent(urlPath); } catch (e) { return null; }
  const file = path.resolve(root, '.' + path.posix.normalize('/' + rel));
  if (file !== root && !file.startsWith(root + path.sep)) return null;
  let st;
  try { st = fs.statSync(file); } catch (e) { return null; }
  if (st.isDirectory()) return siteFile(root, path.posix.join(urlPath, 'index.html'));
  return file;
}

function serve(root) {
  const server = http.createServer((req, res) => {
    const file = siteFile(root, new URL(req.url, 'http://x').pathname);
    if (!file) { res.writeHead(404); res.end('not found'); return; }
    res.writeHead(200, { 'Content-Type': MIME[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// ---- Chromium and the DevTools protocol ---------------------------------

class Browser {
  constructor(executable) {
    this.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvo-site-chromium-'));
    const args = [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${this.profile}`, '--remote-debugging-pipe',
      '--hide-scrollbars', '--window-size=1280,900',
    ];
    // Chromium's sandbox refuses to start as root; users are not root.
    if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
    args.push('about:blank');
    this.proc = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-20000); });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    let buf = '';
    this.proc.stdio[4].on('data', (chunk) => {
      buf += chunk.toString('utf8');
      let end;
      while ((end = buf.indexOf('\0')) >= 0) {
        this.dispatch(JSON.parse(buf.slice(0, end)));
        buf = buf.slice(end + 1);
      }
    });
    this.proc.on('exit', (code) => {
      for (const { reject } of this.pending.values()) {
        reject(new Error(`Chromium exited (${code}): ${this.stderr.slice(-2000)}`));
      }
      this.pending.clear();
    });
  }

  dispatch(msg) {
    if (msg.id !== undefined) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}`));
      else p.resolve(msg.result);
    } else {
      for (const fn of this.listeners) fn(msg);
    }
  }

  send(method, params = {}, sessionId = undefined, timeoutMs = 30000) {
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no answer in ${timeoutMs / 1000} s`));
      }, timeoutMs);
      this.pending.set(id, {
        method,
        resolve: (v) => { clearTimeout(timer); resolve(v); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
      this.proc.stdio[3].write(JSON.stringify(msg) + '\0');
    });
  }

  on(fn) { this.listeners.push(fn); }

  async close() {
    try { await this.send('Browser.close', {}, undefined, 5000); } catch (e) { /* exits anyway */ }
    const done = await Promise.race([this.exited.then(() => true),
      new Promise((r) => setTimeout(() => r(false), 5000))]);
    if (!done) this.proc.kill('SIGKILL');
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

// One tab, with what it reports while a page loads.
class Tab {
  static async open(browser) {
    const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
    const tab = new Tab(browser, sessionId);
    for (const domain of ['Page', 'Runtime', 'Log', 'Network']) await tab.send(`${domain}.enable`);
    await tab.send('Emulation.setDeviceMetricsOverride',
      { width: 1280, height: 900, deviceScaleFactor: 1, mobile: false });
    return tab;
  }

  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.problems = [];
    this.requests = [];
    this.inflight = new Set();
    this.lastActivity = Date.now();
    this.loaded = null;
    browser.on((msg) => { if (msg.sessionId === sessionId) this.event(msg.method, msg.params); });
  }

  send(method, params = {}, timeoutMs) {
    return this.browser.send(method, params, this.sessionId, timeoutMs);
  }

  event(method, p) {
    switch (method) {
      case 'Page.loadEventFired':
        if (this.loaded) this.loaded();
        break;
      case 'Runtime.exceptionThrown':
        this.problems.push(`uncaught exception: ${(p.exceptionDetails.exception &&
          p.exceptionDetails.exception.description) || p.exceptionDetails.text}`);
        break;
      case 'Runtime.consoleAPICalled':
        if (p.type === 'error' || p.type === 'assert') {
          this.problems.push(`console.${p.type}: ` +
            p.args.map((a) => (a.value !== undefined ? a.value : a.description)).join(' '));
        }
        break;
      case 'Log.entryAdded':
        if (p.entry.level === 'error') {
          this.problems.push(`console error: ${p.entry.text}${p.entry.url ? ` (${p.entry.url})` : ''}`);
        }
        break;
      case 'Network.requestWillBeSent':
        this.requests.push(p.request.url);
        this.inflight.add(p.requestId);
        this.lastActivity = Date.now();
        break;
      case 'Network.responseReceived':
        if (p.response.status >= 400) {
          this.problems.push(`HTTP ${p.response.status} for ${p.response.url}`);
        }
        break;
      case 'Network.loadingFinished':
        this.inflight.delete(p.requestId);
        this.lastActivity = Date.now();
        break;
      case 'Network.loadingFailed':
        this.inflight.delete(p.requestId);
        this.lastActivity = Date.now();
        if (!p.canceled) this.problems.push(`request failed: ${p.errorText}`);
        break;
      default:
    }
  }

  // Loads url and waits until it has settled: the load event, MathJax's
  // typesetting, and no request in flight for half a second.
  async goto(url) {
    this.problems = [];
    this.requests = [];
    this.inflight.clear();
    const loaded = new Promise((resolve) => { this.loaded = resolve; });
    const nav = await this.send('Page.navigate', { url });
    if (nav.errorText) this.problems.push(`navigation failed: ${nav.errorText}`);
    await withTimeout(loaded, 30000, `load of ${url}`);
    await this.evaluate(`new Promise((resolve) => {
      if (window.MathJax && MathJax.Hub && MathJax.Hub.Queue) MathJax.Hub.Queue(() => resolve(true));
      else resolve(false);
    })`);
    const start = Date.now();
    while (this.inflight.size > 0 || Date.now() - this.lastActivity < 500) {
      if (Date.now() - start > 15000) {
        this.problems.push(`requests still in flight after 15 s`);
        break;
      }
      await sleep(100);
    }
  }

  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate',
      { expression, awaitPromise: true, returnByValue: true }, 30000);
    if (r.exceptionDetails) {
      throw new Error(`evaluation failed: ${r.exceptionDetails.exception
        ? r.exceptionDetails.exception.description : r.exceptionDetails.text}`);
    }
    return r.result.value;
  }

  async screenshot(file) {
    const m = await this.send('Page.getLayoutMetrics');
    const height = Math.ceil((m.cssContentSize || m.contentSize).height);
    await this.send('Emulation.setDeviceMetricsOverride',
      { width: 1280, height: Math.min(height, 16000), deviceScaleFactor: 1, mobile: false });
    const shot = await this.send('Page.captureScreenshot', { format: 'png' }, 60000);
    fs.writeFileSync(file, Buffer.from(shot.data, 'base64'));
    await this.send('Emulation.setDeviceMetricsOverride',
      { width: 1280, height: 900, deviceScaleFactor: 1, mobile: false });
  }
}

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: over ${ms / 1000} s`)), ms); })]);
}

// ---- what a page shows ----------------------------------------------------

// Everything the checks read from a rendered page.
const INSPECT = `(() => {
  const examples = (document.getElementById('ref-examples') || {}).parentElement;
  const box = (e) => { const r = e.getBoundingClientRect(); return { w: r.width, h: r.height }; };
  return {
    title: document.title,
    h1: (document.querySelector('main h1, h1') || {}).textContent || '',
    images: [...document.images].map((i) => ({ src: i.getAttribute('src'), url: i.currentSrc || i.src,
      ok: i.complete && i.naturalWidth > 0, ...box(i), inMain: !!i.closest('main') })),
    links: [...document.querySelectorAll('a[href]')].map((a) => a.href),
    ids: [...document.querySelectorAll('[id], a[name]')].map((e) => e.id || e.getAttribute('name')),
    toc: document.querySelectorAll('#toc a.nav-link').length,
    math: document.querySelectorAll('.mjx-chtml').length,
    mathErrors: document.querySelectorAll('.mjx-merror, .MathJax_Error').length,
    rawTex: /\\\\\\(|\\\\\\[/.test((document.querySelector('main') || document.body).innerText),
    exampleOutput: examples ? examples.querySelectorAll('.r-out').length : 0,
    exampleErrors: examples ? examples.querySelectorAll('.r-err').length : 0,
    sections: [...document.querySelectorAll('main h2')].map((h) => h.textContent.trim()),
    text: document.body.innerText,
  };
})()`;

// Links inside the site that lead nowhere: a file that is not there, or a
// fragment that no element of its page carries.
function brokenLinks(page, pageUrl, site) {
  const broken = [];
  const here = new URL(pageUrl);
  for (const href of page.links) {
    const u = new URL(href);
    let file;
    if (site.origin && u.origin === site.origin) {
      file = siteFile(site.root, u.pathname);
    } else if (u.protocol === 'file:') {
      const p = fileURLToPath(u);
      if (p !== site.root && !p.startsWith(site.root + path.sep)) { broken.push(`${href} (outside the site)`); continue; }
      file = siteFile(site.root, '/' + path.relative(site.root, p).split(path.sep).join('/'));
    } else {
      continue; // another site: not ours to check, and this machine has no network
    }
    if (!file) { broken.push(href); continue; }
    const frag = u.hash ? decodeURIComponent(u.hash.slice(1)) : '';
    if (!frag || !file.endsWith('.html')) continue;
    const samePage = u.pathname === here.pathname;
    if (samePage ? !page.ids.includes(frag) : !site.idsOf(file).has(frag)) {
      broken.push(`${href} (no element with id "${frag}")`);
    }
  }
  return [...new Set(broken)];
}

function makeSite(root, origin) {
  const ids = new Map();
  return {
    root, origin,
    idsOf(file) {
      if (!ids.has(file)) {
        const html = fs.readFileSync(file, 'utf8');
        ids.set(file, new Set([...html.matchAll(/\s(?:id|name)="([^"]*)"/g)].map((m) => m[1])));
      }
      return ids.get(file);
    },
  };
}

function htmlFiles(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...htmlFiles(p));
    else if (e.name.endsWith('.html')) out.push(p);
  }
  return out.sort();
}

// ---- the checks -----------------------------------------------------------

let passed = 0;
let failed = 0;
function check(name, problems) {
  if (problems.length === 0) {
    passed++;
    console.log(`ok    ${name}`);
  } else {
    failed++;
    console.log(`FAIL  ${name}`);
    for (const p of problems.slice(0, 20)) console.log(`        ${p}`);
    if (problems.length > 20) console.log(`        ... and ${problems.length - 20} more`);
  }
}

// The checks every page gets: it loaded cleanly, fetched nothing from
// outside the site, and its images and links inside the site work.
function basicChecks(name, tab, page, url, site, base) {
  const outside = tab.requests.filter((r) => !r.startsWith(base) && !/^(data|blob|about):/.test(r));
  check(`${name}: no console error, failed request or request outside the site`,
    [...new Set(tab.problems)].concat(outside.map((r) => `request outside the site: ${r}`)));
  check(`${name}: images load`, page.images.filter((i) => !i.ok || !i.src)
    .map((i) => `broken image: src="${i.src}"`));
  check(`${name}: links inside the site resolve`, brokenLinks(page, url, site));
}

// The closer checks of the three pages a reader starts from.
const KEY_PAGES = [
  {
    file: 'index.html', name: 'home page', shot: 'home.png',
    checks(page) {
      const plot = page.images.filter((i) => /mirvo-coefficients\.png$/.test(i.src || ''));
      return [
        ['the coefficient plot is shown', plot.length === 0
          ? ['no image mirvo-coefficients.png on the page']
          : plot.filter((i) => !i.ok || i.w < 300 || i.h < 100)
            .map((i) => `the plot did not render at a readable size (${i.w} x ${i.h})`)],
        ['the README and the navigation are there', [
          ...(/bash tools\/site/.test(page.text) ? [] : ['the README\'s commands are missing']),
          ...['reference/index.html', 'articles/mirvo.html', 'news/index.html']
            .filter((l) => !page.links.some((h) => h.endsWith(l)))
            .map((l) => `no link to ${l}`)]],
      ];
    },
  },
  {
    file: 'reference/mirvo.html', name: 'reference page of mirvo()', shot: 'reference-mirvo.png',
    checks(page) {
      return [
        ['title and sections', [
          ...(page.h1.trim() === 'Joint Bayesian quantile regression' ? [] : [`heading "${page.h1}"`]),
          ...['Usage', 'Arguments', 'Value', 'Examples'].filter((s) => !page.sections.includes(s))
            .map((s) => `no section ${s}`)]],
        ['the examples ran and show their output',
          page.exampleOutput > 0 && page.exampleErrors === 0 ? []
            : [`${page.exampleOutput} output blocks, ${page.exampleErrors} errors`]],
        ['the mathematics is typeset', mathProblems(page)],
        ['the table of contents is filled', page.toc >= 4 ? [] : [`${page.toc} entries`]],
      ];
    },
  },
  {
    file: 'articles/mirvo.html', name: 'vignette', shot: 'vignette.png',
    checks(page) {
      const figures = page.images.filter((i) => i.inMain && /_files\/figure-html\//.test(i.src || ''));
      return [
        ['its figures are shown', figures.length >= 4 && figures.every((i) => i.ok && i.w > 200)
          ? [] : [`${figures.length} figures, ${figures.filter((i) => !i.ok).length} broken`]],
        ['the mathematics is typeset', mathProblems(page)],
        ['the table of contents is filled', page.toc >= 4 ? [] : [`${page.toc} entries`]],
      ];
    },
  },
];

// Types into the navigation bar's search box, which loads the site's search
// index and lists the pages that match.
async function searchProblems(tab) {
  tab.problems = [];
  await tab.evaluate(`document.querySelector('#search-input').focus()`);
  // The index loads on focus (the box is marked "loading" meanwhile); what
  // is typed before it is there finds nothing.
  for (let i = 0; i < 50; i++) {
    if (!await tab.evaluate(`document.querySelector('#search-input').classList.contains('loading')`)) break;
    await sleep(100);
  }
  await tab.send('Input.insertText', { text: 'quantile' });
  let found = 0;
  for (let i = 0; i < 50 && found === 0; i++) {
    await sleep(100);
    found = await tab.evaluate(`document.querySelectorAll('.aa-suggestion').length`);
  }
  const p = [...new Set(tab.problems)];
  if (found === 0) p.push('no suggestion for "quantile"');
  return p;
}

function mathProblems(page) {
  const p = [];
  if (page.math === 0) p.push('no typeset formula');
  if (page.mathErrors > 0) p.push(`${page.mathErrors} formulas in error`);
  if (page.rawTex) p.push('raw TeX delimiters left in the text');
  return p;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const root = fs.realpathSync(path.resolve(opts.site));
  fs.mkdirSync(opts.out, { recursive: true });
  const server = await serve(root);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = new Browser(opts.chromium);
  try {
    const tab = await Tab.open(browser);

    // Every page of the site, from the server.
    const served = makeSite(root, origin);
    const pages = htmlFiles(root);
    for (const file of pages) {
      const rel = path.relative(root, file).split(path.sep).join('/');
      const url = `${origin}/${rel}`;
      await tab.goto(url);
      const page = await tab.evaluate(INSPECT);
      basicChecks(rel, tab, page, url, served, origin + '/');
      if (rel === 'reference/index.html') {
        check(`${rel}: the reference is grouped by task`,
          ['Fitting', 'Results', 'Lower level', 'Compiled callables']
            .filter((g) => !page.sections.includes(g)).map((g) => `no group "${g}"`));
        await tab.screenshot(path.join(opts.out, 'reference-index.png'));
      }
      if (rel === 'index.html') {
        check('home page: the search box finds pages', await searchProblems(tab));
      }
      const key = KEY_PAGES.find((k) => k.file === rel);
      if (key) {
        for (const [what, problems] of key.checks(page)) check(`${key.name}: ${what}`, problems);
        await tab.screenshot(path.join(opts.out, key.shot));
        console.log(`      screenshot ${path.join(opts.out, key.shot)}`);
      }
    }
    check('the site has its pages', pages.length >= 20 ? [] : [`only ${pages.length} pages`]);

    // The three key pages again, opened from the files as a reader does.
    const local = makeSite(root, null);
    for (const key of KEY_PAGES) {
      const url = pathToFileURL(path.join(root, key.file)).href;
      await tab.goto(url);
      const page = await tab.evaluate(INSPECT);
      basicChecks(`${key.name} from file://`, tab, page, url, local, pathToFileURL(root).href + '/');
    }
  } finally {
    await browser.close();
    server.close();
  }
  console.log(`site: ${passed} passed, ${failed} failed`);
  process.exitCode = failed > 0 ? 1 : 0;
}

main().catch((e) => {
  console.error(`tests/site: ${e.stack || e}`);
  process.exitCode = 2;
});
