import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    devicesFromResult, mergeLoadedDevices, applyOnline, applyAdded, applyOffline,
    onlineDevices, offlineDevices, canSendToSelected,
} from '../../src/lib/devices.js';

const dev = (id, online, extra = {}) => ({ device_id: id, name: id, ips: [], online, source: 'broadcast', ...extra });
const ids = (list) => list.map((d) => `${d.device_id}:${d.online}`).join(' ');

test('device events', () => {
    const start = [dev('a', true), dev('b', false)];
    const cases = [
        ['online replaces in place', (l) => applyOnline(l, dev('b', false, { name: 'B2' })), 'a:true b:true'],
        ['online appends new device', (l) => applyOnline(l, dev('c', false)), 'a:true b:false c:true'],
        ['added appends offline', (l) => applyAdded(l, dev('c', true)), 'a:true b:false c:false'],
        ['added for a listed online device changes nothing', (l) => applyAdded(l, dev('a', false)), 'a:true b:false'],
        ['offline keeps the row', (l) => applyOffline(l, { device_id: 'a' }), 'a:false b:false'],
        ['offline for an unknown id changes nothing', (l) => applyOffline(l, { device_id: 'zz' }), 'a:true b:false'],
        ['malformed payloads change nothing', (l) => applyAdded(applyOnline(applyOffline(l, null), null), 'x'), 'a:true b:false'],
    ];
    for (const [name, step, want] of cases) assert.equal(ids(step(start)), want, name);
    assert.equal(applyOnline(start, dev('b', false, { name: 'B2' }))[1].name, 'B2');
    assert.equal(applyOffline(start, { device_id: 'a' })[0].name, 'a', 'other fields kept');
    assert.equal(start[0].online, true, 'the old list is not changed');
});

test('load result', () => {
    assert.deepEqual(devicesFromResult(null), []);
    assert.equal(ids(devicesFromResult([dev('a', false), null, dev('b', true)])), 'a:false b:true');
    // An event that came before the answer is kept and wins for its device.
    const early = applyOnline([], dev('b', true));
    const withEarly = applyOnline(early, dev('x', true));
    assert.equal(ids(mergeLoadedDevices(withEarly, [dev('a', false), dev('b', false)])), 'a:false b:true x:true');
    assert.equal(ids(mergeLoadedDevices([], null)), '');
});

test('sections and the footer send button', () => {
    const list = [dev('a', false), dev('b', true), dev('c', true)];
    assert.equal(ids(onlineDevices(list)), 'b:true c:true');
    assert.equal(ids(offlineDevices(list)), 'a:false');
    assert.equal(canSendToSelected(list, 'b'), true);
    assert.equal(canSendToSelected(list, 'a'), false);
    assert.equal(canSendToSelected(list, 'missing'), false);
    assert.equal(canSendToSelected(list, null), false);
    assert.equal(canSendToSelected(applyOffline(list, { device_id: 'b' }), 'b'), false);
});
