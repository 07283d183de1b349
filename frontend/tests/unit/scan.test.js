import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    addRange, applyScanEvent, initialScanState, showProgress, scanPercent, scanResultPort,
    intervalOptions, intervalFromSettings, rangesFromSettings,
} from '../../src/lib/scan.js';

test('ranges', () => {
    let r = addRange([], '  10.0.1.1-50 ');
    assert.deepEqual(r, ['10.0.1.1-50']);
    assert.equal(addRange(r, '10.0.1.1-50'), r, 'a listed range is not added again');
    assert.equal(addRange(r, '  '), r);
    r = addRange(r, '192.168.10.0/24');
    assert.deepEqual(r, ['10.0.1.1-50', '192.168.10.0/24']);
    assert.deepEqual(rangesFromSettings({ scan_ranges: null }), []);
});

test('scan events', () => {
    const steps = [
        ['scan:start', { total: 254 }, { scanning: true, progress: '0/254', results: '' }],
        ['scan:progress', { scanned: 10, total: 254 }, { scanning: true, progress: '10/254', results: '' }],
        ['scan:result', { ip: '10.0.0.5', device_name: 'A', port: 23457, latency_ms: 3 }, { scanning: true, progress: '10/254', results: '10.0.0.5' }],
        ['scan:result', { ip: '10.0.0.5', device_name: 'again' }, { scanning: true, progress: '10/254', results: '10.0.0.5' }],
        ['scan:result', { ip: '10.0.0.9', device_name: '' }, { scanning: true, progress: '10/254', results: '10.0.0.5 10.0.0.9' }],
        ['scan:progress', {}, { scanning: true, progress: '0/0', results: '10.0.0.5 10.0.0.9' }],
        ['scan:done', null, { scanning: false, progress: '0/0', results: '10.0.0.5 10.0.0.9' }],
        ['scan:start', {}, { scanning: true, progress: '0/0', results: '' }],
    ];
    let state = initialScanState;
    for (const [name, payload, want] of steps) {
        state = applyScanEvent(state, name, payload);
        const got = {
            scanning: state.scanning,
            progress: state.progress && `${state.progress.scanned}/${state.progress.total}`,
            results: state.results.map((r) => r.ip).join(' '),
        };
        assert.deepEqual(got, want, `${name} ${JSON.stringify(payload)}`);
    }
});

test('progress display', () => {
    assert.equal(showProgress({ scanning: true, progress: { scanned: 0, total: 0 } }), false);
    assert.equal(showProgress({ scanning: false, progress: { scanned: 1, total: 2 } }), false);
    assert.equal(showProgress({ scanning: true, progress: null }), false);
    assert.equal(showProgress({ scanning: true, progress: { scanned: 0, total: 5 } }), true);
    assert.equal(scanPercent({ scanned: 1, total: 200 }), 1);
    assert.equal(scanPercent({ scanned: 127, total: 254 }), 50);
    assert.equal(scanPercent(null), 0);
});

test('port of an added result and the interval', () => {
    assert.equal(scanResultPort({ port: 30000 }, { transfer_port: 24000 }), 30000);
    assert.equal(scanResultPort({ port: 0 }, { transfer_port: 24000 }), 24000);
    assert.equal(scanResultPort({ port: 0 }, null), 23457);
    assert.equal(intervalFromSettings({}), 60);
    assert.equal(intervalFromSettings(null), 60);
    assert.equal(intervalFromSettings({ scan_interval_minutes: 0 }), 0);
    assert.deepEqual(intervalOptions(30).map((o) => o.label), ['禁用', '每 30 分钟', '每小时', '每 2 小时']);
    assert.deepEqual(intervalOptions(15).map((o) => o.value), [0, 30, 60, 120, 15]);
});
