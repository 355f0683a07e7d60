// Opens the documentation page of a freshly started service in Chromium and checks that
// the three operations of the API are shown.
//
//   [DOCS_CHECK=cdn|embedded|tampered] node docs_page.mjs <path to the tidewell binary> [extra arguments]
//
// The binary runs in a temporary directory whose config/application-default.yml turns the
// queue intake off; it is started with --scheme=http --port=0 and the address is read from
// its "Serving Tidewell at http://HOST:PORT" line. DOCS_CHECK says what is checked:
//   cdn (default)  the page's CDN assets (at the pinned version) are answered from the
//                  package the build embeds (third_party/swagger-ui), as the CDN would;
//   embedded       the service runs with DOCS_ASSETS=embedded, and no request may leave it;
//   tampered       as cdn, but the CDN's bundle script is changed: the browser must refuse
//                  to run it (integrity check), so the page shows nothing.
// Every other request that is not to the loopback service is aborted. Exit status: 0
// passed, 1 failed, 77 skipped (no node_modules, no chromium).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const SKIP = 77;
const here = dirname(fileURLToPath(import.meta.url));
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const assetsDir = join(here, '..', '..', 'third_party', 'swagger-ui', 'node_modules',
                       'swagger-ui-dist');
const check = process.env.DOCS_CHECK || 'cdn';
const contentTypes = { '.css': 'text/css', '.js': 'application/javascript', '.png': 'image/png' };

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

const binary = process.argv[2] && resolve(process.argv[2]);
if (!binary || !existsSync(binary)) skip(`no service binary at ${process.argv[2]}`);
if (!existsSync(chromiumPath)) skip(`no chromium at ${chromiumPath}`);
if (!existsSync(assetsDir) || !existsSync(join(here, 'node_modules', 'playwright-core')))
  skip('node_modules missing (run npm ci in tests/browser and third_party/swagger-ui)');
if (!['cdn', 'embedded', 'tampered'].includes(check)) skip(`unknown DOCS_CHECK ${check}`);
const { chromium } = await import('playwright-core');
const version = JSON.parse(readFileSync(join(assetsDir, 'package.json'))).version;
const cdnPrefix = `https://unpkg.com/swagger-ui-dist@${version}/`;

const work = mkdtempSync(join(tmpdir(), 'tidewell-docs-'));
mkdirSync(join(work, 'config'));
writeFileSync(join(work, 'config', 'application-default.yml'), 'kafka:\n  enable: false\n');

const env = { ...process.env };
for (const name of ['HOST', 'PORT', 'SWAGGER_DEBUG', 'DEBUG', 'HTTP_PROXY', 'HTTPS_PROXY',
                    'http_proxy', 'https_proxy', 'DOCS_ASSETS'])
  delete env[name];
if (check === 'embedded') env.DOCS_ASSETS = 'embedded';
const service = spawn(binary, ['--scheme=http', '--host=127.0.0.1', '--port=0',
                               ...process.argv.slice(3)],
                      { cwd: work, env, stdio: ['ignore', 'ignore', 'pipe'] });
let stderr = '';
const address = await new Promise((resolveAddress, reject) => {
  const timer = setTimeout(() => reject(new Error(`no address line within 20 s:\n${stderr}`)),
                           20000);
  service.stderr.on('data', (chunk) => {
    stderr += chunk;
    const m = /Serving Tidewell at http:\/\/(\S+)/.exec(stderr);
    if (m) {
      clearTimeout(timer);
      resolveAddress(m[1]);
    }
  });
  service.on('exit', (code) => {
    clearTimeout(timer);
    reject(new Error(`service exited with ${code}:\n${stderr}`));
  });
}).catch((e) => { console.error(e.message); return null; });

let failed = !address;
let browser;
if (address) {
  try {
    const base = `http://${address}`;
    if (!/^(127\.\d+\.\d+\.\d+|\[::1\]|localhost):\d+$/.test(address))
      throw new Error(`refusing a non-loopback address ${address}`);
    browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
    const page = await browser.newPage();
    const served = new Set();
    const outside = [];
    const docsPrefix = `${base}/tidewell/v1/docs/`;
    await page.route('**/*', async (route) => {
      const url = route.request().url();
      if (url.startsWith(cdnPrefix) && check !== 'embedded') {
        const file = url.slice(cdnPrefix.length).split(/[?#]/)[0];
        const path = join(assetsDir, file);
        if (file.includes('..') || !existsSync(path)) return route.abort();
        served.add(file);
        const ext = file.slice(file.lastIndexOf('.'));
        let body = readFileSync(path);
        if (check === 'tampered' && file === 'swagger-ui-bundle.js')
          body = Buffer.concat([body, Buffer.from('\nwindow.tampered = true;\n')]);
        // The CDN allows any origin, which the page's crossorigin attribute asks for.
        return route.fulfill({ status: 200, contentType: contentTypes[ext] || 'application/octet-stream',
                               headers: { 'Access-Control-Allow-Origin': '*' }, body });
      }
      if (url.startsWith(`${base}/`)) {
        if (url.startsWith(docsPrefix)) served.add(url.slice(docsPrefix.length));
        return route.continue();
      }
      outside.push(url);
      return route.abort();
    });
    const errors = [];
    const consoleErrors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });

    const response = await page.goto(`${base}/tidewell/v1/docs`, { waitUntil: 'load', timeout: 30000 });
    if (response.status() !== 200) throw new Error(`docs page answered ${response.status()}`);
    if (check === 'tampered') {
      // After the load event every script has run or been refused.
      const state = await page.evaluate(() => ({ bundle: typeof window.SwaggerUIBundle,
                                                 tampered: window.tampered === true }));
      if (state.bundle !== 'undefined' || state.tampered)
        throw new Error(`a changed bundle script ran: ${JSON.stringify(state)}`);
      if (!served.has('swagger-ui-bundle.js')) throw new Error('the bundle was never requested');
      if (!consoleErrors.some((e) => /integrity/i.test(e)))
        throw new Error(`no integrity error reported: ${consoleErrors.join('; ')}`);
      console.log('changed bundle refused by its integrity hash');
    } else {
      await page.waitForFunction(() => document.querySelectorAll('.opblock').length >= 3,
                                 null, { timeout: 30000 });
      const ops = await page.$$eval('.opblock', (blocks) => blocks.map((b) => {
        const method = b.querySelector('.opblock-summary-method')?.textContent.trim();
        const path = b.querySelector('.opblock-summary-path')?.textContent.trim().replace(/\u200b/g, '');
        return `${method} ${path}`;
      }));
      const title = await page.title();
      const expected = ['GET /health', 'GET /notification', 'POST /notification'];
      for (const op of expected)
        if (!ops.includes(op)) throw new Error(`operation ${op} not shown; shown: ${ops.join(', ')}`);
      if (title !== 'Tidewell') throw new Error(`page title ${JSON.stringify(title)}`);
      for (const asset of ['swagger-ui.css', 'swagger-ui-bundle.js', 'swagger-ui-standalone-preset.js'])
        if (!served.has(asset)) throw new Error(`asset ${asset} was never requested`);
      if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
      if (check === 'embedded' && outside.length)
        throw new Error(`requests outside the service: ${outside.join(', ')}`);
      console.log(`docs page shows: ${ops.join(', ')} (${check} assets)`);
    }
  } catch (e) {
    failed = true;
    console.error(`FAILED: ${e.message}`);
  }
}
if (browser) await browser.close();
service.kill('SIGTERM');
await new Promise((r) => {
  if (service.exitCode !== null || service.signalCode !== null) return r();
  const t = setTimeout(() => { service.kill('SIGKILL'); r(); }, 10000);
  service.on('exit', () => { clearTimeout(t); r(); });
});
rmSync(work, { recursive: true, force: true });
console.log(failed ? '0 passed, 1 failed' : '1 passed, 0 failed');
process.exit(failed ? 1 : 0);
