// Opens the documentation page of a freshly started service in Chromium and checks that
// the three operations of the API are shown.
//
//   node docs_page.mjs <path to the tidewell binary> [extra arguments]
//
// The binary runs in a temporary directory whose config/application-default.yml turns the
// queue intake off; it is started with --scheme=http --port=0 and the address is read from
// its "Serving Tidewell at http://HOST:PORT" line. The page's CDN assets are answered from
// node_modules/swagger-ui-dist; every other request that is not to the loopback service is
// aborted. Exit status: 0 passed, 1 failed, 77 skipped (no node_modules, no chromium).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const SKIP = 77;
const here = dirname(fileURLToPath(import.meta.url));
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const assetsDir = join(here, 'node_modules', 'swagger-ui-dist');
const cdnPrefix = 'https://unpkg.com/swagger-ui-dist/';
const contentTypes = { '.css': 'text/css', '.js': 'application/javascript', '.png': 'image/png' };

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

const binary = process.argv[2] && resolve(process.argv[2]);
if (!binary || !existsSync(binary)) skip(`no service binary at ${process.argv[2]}`);
if (!existsSync(chromiumPath)) skip(`no chromium at ${chromiumPath}`);
if (!existsSync(assetsDir) || !existsSync(join(here, 'node_modules', 'playwright-core')))
  skip('node_modules missing (run npm ci in tests/browser)');
const { chromium } = await import('playwright-core');

const work = mkdtempSync(join(tmpdir(), 'tidewell-docs-'));
mkdirSync(join(work, 'config'));
writeFileSync(join(work, 'config', 'application-default.yml'), 'kafka:\n  enable: false\n');

const env = { ...process.env };
for (const name of ['HOST', 'PORT', 'SWAGGER_DEBUG', 'DEBUG', 'HTTP_PROXY', 'HTTPS_PROXY',
                    'http_proxy', 'https_proxy'])
  delete env[name];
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
    await page.route('**/*', async (route) => {
      const url = route.request().url();
      if (url.startsWith(cdnPrefix)) {
        const file = url.slice(cdnPrefix.length).split(/[?#]/)[0];
        const path = join(assetsDir, file);
        if (file.includes('..') || !existsSync(path)) return route.abort();
        served.add(file);
        const ext = file.slice(file.lastIndexOf('.'));
        return route.fulfill({ status: 200, contentType: contentTypes[ext] || 'application/octet-stream',
                               body: readFileSync(path) });
      }
      if (url.startsWith(`${base}/`)) return route.continue();
      return route.abort();
    });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));

    const response = await page.goto(`${base}/tidewell/v1/docs`, { waitUntil: 'load', timeout: 30000 });
    if (response.status() !== 200) throw new Error(`docs page answered ${response.status()}`);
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
    console.log(`docs page shows: ${ops.join(', ')}`);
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
