// A stand-in for the program's loopback bridge, for the page tests only: serves
// dist/, answers bound calls from a table of handlers, carries events as
// Server-Sent Events and takes the answers of path prompts.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const distDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
};

export class MethodError extends Error {}

function readBody(req) {
    return new Promise((resolve, reject) => {
        const parts = [];
        req.on('data', (c) => parts.push(c));
        req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
        req.on('error', reject);
    });
}

async function until(check, what, timeoutMs = 5000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const value = check();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 20));
    }
}

export async function startFakeBridge(handlers = {}) {
    const clients = new Set();
    const calls = [];
    const dialogs = new Map();
    let nextDialog = 1;
    let refuseEvents = 0;
    let connections = 0;

    const bridge = {
        handlers: { ...handlers },
        calls,
        url: '',
        get connections() {
            return connections;
        },
        // Every later call of `method`, as argument arrays.
        argsOf(method) {
            return calls.filter((c) => c.method === method).map((c) => c.args);
        },
        async waitForCall(method, count = 1) {
            await until(() => bridge.argsOf(method).length >= count, `${count} call(s) of ${method}`);
            return bridge.argsOf(method)[count - 1];
        },
        waitForClients(count = 1) {
            return until(() => clients.size >= count, `${count} event stream(s)`);
        },
        emit(name, payload) {
            const frame = `event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`;
            for (const res of clients) res.write(frame);
        },
        // Ends every event stream; the next `refuse` attempts to reconnect are answered 503.
        dropEventStreams(refuse = 0) {
            refuseEvents = refuse;
            for (const res of clients) res.destroy();
            clients.clear();
        },
        // Asks the page for paths as the program does without a window of its own.
        dialog(kind, title) {
            const id = String(nextDialog++);
            return new Promise((resolve) => {
                dialogs.set(id, resolve);
                bridge.emit('shell:dialog', { id, kind, title });
            });
        },
        close() {
            for (const res of clients) res.destroy();
            const closed = new Promise((resolve) => server.close(resolve));
            server.closeAllConnections(); // the browser keeps idle connections open
            return closed;
        },
    };

    const server = http.createServer(async (req, res) => {
        const url = new URL(req.url, 'http://127.0.0.1');
        try {
            if (req.method === 'POST' && url.pathname.startsWith('/api/call/')) {
                const method = decodeURIComponent(url.pathname.slice('/api/call/'.length));
                const args = JSON.parse(await readBody(req));
                calls.push({ method, args });
                const handler = bridge.handlers[method];
                let answer;
                if (!handler) {
                    answer = { error: `unknown method ${method}` };
                } else {
                    try {
                        const result = await handler(...args);
                        answer = { result: result === undefined ? null : result };
                    } catch (e) {
                        answer = { error: e.message };
                    }
                }
                res.writeHead(200, { 'Content-Type': 'application/json' });
                res.end(JSON.stringify(answer));
                return;
            }
            if (req.method === 'POST' && url.pathname.startsWith('/api/dialog/')) {
                const id = decodeURIComponent(url.pathname.slice('/api/dialog/'.length));
                const body = JSON.parse(await readBody(req));
                const resolve = dialogs.get(id);
                dialogs.delete(id);
                res.writeHead(resolve ? 204 : 404);
                res.end();
                resolve?.(body);
                return;
            }
            if (req.method === 'GET' && url.pathname === '/api/events') {
                connections += 1;
                if (refuseEvents > 0) {
                    refuseEvents -= 1;
                    res.writeHead(503);
                    res.end();
                    return;
                }
                res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
                res.write('retry: 200\n\n');
                clients.add(res);
                req.on('close', () => clients.delete(res));
                return;
            }
            if (req.method === 'GET') {
                const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
                if (!['index.html', 'app.js', 'app.css'].includes(name)) {
                    res.writeHead(404);
                    res.end();
                    return;
                }
                const data = await readFile(path.join(distDir, name));
                res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] });
                res.end(data);
                return;
            }
            res.writeHead(405);
            res.end();
        } catch (e) {
            res.writeHead(500);
            res.end(String(e));
        }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    bridge.url = `http://127.0.0.1:${server.address().port}/`;
    return bridge;
}
