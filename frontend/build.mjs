// Builds the page into dist/: index.html, app.js and app.css, nothing else.
import { build } from 'esbuild';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.dirname(fileURLToPath(import.meta.url));
const out = path.join(root, 'dist');

await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });

await build({
    entryPoints: { app: path.join(root, 'src/main.js') },
    outdir: out,
    bundle: true,
    format: 'iife',
    minify: true,
    // WebKitGTK and Chromium of the supported systems.
    target: ['chrome110', 'safari16'],
    charset: 'utf8',
    legalComments: 'eof',
    logLevel: 'warning',
});

await writeFile(path.join(out, 'index.html'), await readFile(path.join(root, 'src/index.html')));
