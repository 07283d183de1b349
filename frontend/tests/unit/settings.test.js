import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    nicTicked, toggleNic, addBroadcast, removeBroadcast, numberFieldValue, closeBehaviorShown,
} from '../../src/lib/settings.js';

test('adapter ticks', () => {
    const nics = ['eth0', 'eth1', 'wlan0'];
    const ticked = (ids) => nics.filter((n) => nicTicked(ids, n));
    assert.deepEqual(ticked([]), nics, 'empty list stands for all');
    assert.deepEqual(ticked(null), nics);
    let ids = toggleNic([], 'eth1');
    assert.deepEqual(ids, ['eth1']);
    assert.deepEqual(ticked(ids), ['eth1']);
    ids = toggleNic(ids, 'wlan0');
    assert.deepEqual(ticked(ids), ['eth1', 'wlan0']);
    ids = toggleNic(toggleNic(ids, 'eth1'), 'wlan0');
    assert.deepEqual(ids, []);
    assert.deepEqual(ticked(ids), nics, 'removing the last id ticks all again');
    assert.deepEqual(ticked(['gone']), [], 'ids of absent adapters tick nothing');
});

test('extra broadcast addresses', () => {
    let list = addBroadcast([], ' 192.168.10.255 ');
    list = addBroadcast(list, '192.168.10.255');
    list = addBroadcast(list, '   ');
    list = addBroadcast(list, '10.0.0.255');
    assert.deepEqual(list, ['192.168.10.255', '192.168.10.255', '10.0.0.255']);
    assert.deepEqual(removeBroadcast(list, '192.168.10.255'), ['10.0.0.255']);
    assert.deepEqual(addBroadcast(null, 'x'), ['x']);
});

test('number fields and close behaviour', () => {
    const numbers = [['', 0], ['  ', 0], ['8', 8], ['20', 20], ['0', 0], ['-3', -3], ['3.7', 3], ['abc', 0]];
    for (const [text, want] of numbers) assert.equal(numberFieldValue(text), want, JSON.stringify(text));
    const shown = [['ask', 'ask'], ['minimize', 'minimize'], ['quit', 'quit'], ['', 'ask'], ['Minimize', 'ask'], [undefined, 'ask']];
    for (const [value, want] of shown) assert.equal(closeBehaviorShown(value), want, String(value));
});
