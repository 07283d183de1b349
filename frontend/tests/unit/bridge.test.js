import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createBridge, BridgeError } from '../../src/bridge.js';

// A stand-in for the browser's EventSource that the test drives by hand.
class FakeSource {
    static all = [];
    constructor(url) {
        this.url = url;
        this.readyState = 0;
        this.listeners = new Map();
        FakeSource.all.push(this);
    }
    addEventListener(name, fn) {
        if (!this.listeners.has(name)) this.listeners.set(name, []);
        this.listeners.get(name).push(fn);
    }
    close() {
        this.readyState = 2;
    }
    emit(name, data) {
        for (const fn of this.listeners.get(name) ?? []) fn({ data });
    }
    open() {
        this.readyState = 1;
        this.onopen?.();
    }
    fail(readyState) {
        this.readyState = readyState;
        this.onerror?.();
    }
}

function fakeTimers() {
    const pending = [];
    return {
        pending,
        setTimer: (fn, ms) => {
            pending.push({ fn, ms });
            return pending.length;
        },
        clearTimer: () => {},
        runNext() {
            pending.shift().fn();
        },
    };
}

function responder(body, { status = 200, raw = false } = {}) {
    return async () => ({
        ok: status >= 200 && status < 300,
        status,
        json: async () => (raw ? JSON.parse(body) : body),
    });
}

test('call posts the arguments and answers the result', async () => {
    const seen = [];
    const bridge = createBridge({
        fetchFn: async (url, init) => {
            seen.push({ url, init });
            return { ok: true, status: 200, json: async () => ({ result: [1, 2] }) };
        },
        EventSourceCtor: FakeSource,
    });
    assert.deepEqual(await bridge.call('SendFileWithIps', 'dev', '/a b', ['10.0.0.2']), [1, 2]);
    assert.equal(seen[0].url, '/api/call/SendFileWithIps');
    assert.equal(seen[0].init.method, 'POST');
    assert.equal(seen[0].init.credentials, 'same-origin');
    assert.deepEqual(JSON.parse(seen[0].init.body), ['dev', '/a b', ['10.0.0.2']]);
});

test('call failures reject with the error text', async () => {
    const cases = [
        ['error answer', responder({ error: '设备不存在：x' }), '设备不存在：x'],
        ['error answer with a failing status', responder({ error: '下载失败：timeout' }, { status: 500 }), '下载失败：timeout'],
        ['status without an answer', responder('not json', { status: 403, raw: true }), '程序应答异常：403'],
        ['network failure', async () => { throw new TypeError('Failed to fetch'); }, '无法连接到程序：Failed to fetch'],
    ];
    for (const [name, fetchFn, text] of cases) {
        const bridge = createBridge({ fetchFn, EventSourceCtor: FakeSource });
        await assert.rejects(bridge.call('X'), (e) => e instanceof BridgeError && e.message === text, name);
    }
    const empty = createBridge({ fetchFn: responder({}), EventSourceCtor: FakeSource });
    assert.equal(await empty.call('GetDevices'), null, 'a missing result is null');
});

test('one event stream, handlers and unsubscribing', () => {
    FakeSource.all = [];
    const errors = [];
    const bridge = createBridge({ EventSourceCtor: FakeSource, logError: (...a) => errors.push(a) });
    const got = [];
    const offA = bridge.on('device:online', (p) => got.push(['a', p]));
    bridge.on('device:online', () => {
        throw new Error('a broken handler does not stop the others');
    });
    bridge.on('device:online', (p) => got.push(['b', p]));
    bridge.on('scan:done', (p) => got.push(['done', p]));
    assert.equal(FakeSource.all.length, 1, 'one stream for every subscription');
    assert.equal(FakeSource.all[0].url, '/api/events');
    const es = FakeSource.all[0];
    es.emit('device:online', '{"device_id":"x"}');
    es.emit('scan:done', 'null');
    es.emit('scan:done', 'not json');
    offA();
    es.emit('device:online', '{"device_id":"y"}');
    assert.deepEqual(got, [
        ['a', { device_id: 'x' }],
        ['b', { device_id: 'x' }],
        ['done', null],
        ['b', { device_id: 'y' }],
    ]);
    assert.equal(errors.length, 3);
});

test('a closed stream is made anew and keeps every subscription', () => {
    FakeSource.all = [];
    const timers = fakeTimers();
    const bridge = createBridge({ EventSourceCtor: FakeSource, ...timers, reconnectDelays: [10, 20] });
    const got = [];
    bridge.on('transfer:update', (p) => got.push(p.transfer_id));
    const first = FakeSource.all[0];
    first.open();
    first.fail(0); // the browser is retrying on its own: nothing to do
    assert.equal(timers.pending.length, 0);
    first.fail(2);
    assert.deepEqual(timers.pending.map((t) => t.ms), [10]);
    bridge.on('device:offline', (p) => got.push(p.device_id)); // while disconnected
    timers.runNext();
    const second = FakeSource.all[1];
    assert.ok(second && second !== first);
    second.fail(2); // failed again before opening: the pause grows
    assert.deepEqual(timers.pending.map((t) => t.ms), [20]);
    timers.runNext();
    const third = FakeSource.all[2];
    third.open();
    third.emit('transfer:update', '{"transfer_id":"t1"}');
    third.emit('device:offline', '{"device_id":"d1"}');
    assert.deepEqual(got, ['t1', 'd1']);
    third.fail(2); // after a successful open the pause starts over
    assert.deepEqual(timers.pending.map((t) => t.ms), [10]);
    bridge.close();
    assert.equal(third.readyState, 2);
});

test('dialog answers', async () => {
    const seen = [];
    const bridge = createBridge({
        fetchFn: async (url, init) => {
            seen.push([url, JSON.parse(init.body)]);
            return { ok: url.endsWith('/7'), status: url.endsWith('/7') ? 204 : 404 };
        },
        EventSourceCtor: FakeSource,
    });
    await bridge.answerDialog('7', { paths: ['/a'] });
    await assert.rejects(bridge.answerDialog('8', { path: '' }), BridgeError);
    assert.deepEqual(seen, [['/api/dialog/7', { paths: ['/a'] }], ['/api/dialog/8', { path: '' }]]);
});
