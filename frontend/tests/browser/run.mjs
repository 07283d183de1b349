// Runs the page's browser tests, or reports them skipped (exit 77) when there
// is no Chromium to drive.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { distDir } from './fake-bridge.mjs';

const chromium = process.env.VESTREL_CHROMIUM || '/usr/bin/chromium';
if (!existsSync(chromium)) {
    console.log(`page browser tests skipped: no browser at ${chromium}`);
    process.exit(77);
}
const here = path.dirname(fileURLToPath(import.meta.url));
if (!existsSync(path.resolve(here, '../../node_modules/playwright-core/package.json'))) {
    console.log('page browser tests skipped: the npm packages are not installed (npm ci)');
    process.exit(77);
}
if (!existsSync(path.join(distDir, 'index.html'))) {
    console.error(`the page is not built (${distDir}); run npm run build first`);
    process.exit(1);
}
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', '--test-force-exit', here], {
    stdio: 'inherit',
    env: { ...process.env, VESTREL_CHROMIUM: chromium },
    timeout: 240_000,
    killSignal: 'SIGKILL',
});
if (run.error) console.error(`page browser tests did not finish: ${run.error.message}`);
process.exit(run.status ?? 1);
