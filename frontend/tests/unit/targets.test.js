import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    addressListFromProbe, reachableCount, selectedIps, setAllSelected, toggleEntry,
} from '../../src/lib/targets.js';

const probe = [
    { ip: '10.0.0.1', reachable: false, selected: false },
    { ip: '10.0.0.2', reachable: true, selected: true },
    { ip: '10.0.0.3', reachable: false, selected: false },
];

test('probe answer', () => {
    assert.deepEqual(addressListFromProbe(null), []);
    const list = addressListFromProbe(probe);
    assert.equal(reachableCount(list), 1);
    assert.equal(list.length, 3);
    assert.deepEqual(selectedIps(list), ['10.0.0.2']);
    list[1].selected = false;
    assert.equal(probe[1].selected, true, 'the dialog edits its own copy');
});

test('choosing addresses', () => {
    const list = addressListFromProbe(probe);
    const cases = [
        ['select all includes unreachable', setAllSelected(list, true), ['10.0.0.1', '10.0.0.2', '10.0.0.3']],
        ['select none', setAllSelected(list, false), []],
        ['toggle reachable off', toggleEntry(list, 1), []],
        ['toggle unreachable does nothing', toggleEntry(list, 0), ['10.0.0.2']],
        ['toggle out of range does nothing', toggleEntry(list, 7), ['10.0.0.2']],
        ['unreachable ticked by select all stays in order', toggleEntry(setAllSelected(list, true), 1), ['10.0.0.1', '10.0.0.3']],
    ];
    for (const [name, got, want] of cases) assert.deepEqual(selectedIps(got), want, name);
});
