import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    applyTransferUpdate, transfersFromResult, mergeLoadedTransfers, newestFirst, canOpenFile,
    contextMenuItems,
} from '../../src/lib/transfers.js';

const t = (id, status = 'transfer', extra = {}) => ({ transfer_id: id, status, ...extra });
const order = (map) => newestFirst(map).map((r) => `${r.transfer_id}:${r.status}`).join(' ');

test('updates keep first-stored order, newest first on screen', () => {
    let map = new Map();
    map = applyTransferUpdate(map, t('1', 'preparing'));
    map = applyTransferUpdate(map, t('2', 'waiting'));
    map = applyTransferUpdate(map, t('1', 'done'));
    map = applyTransferUpdate(map, t('3'));
    assert.equal(order(map), '3:transfer 2:waiting 1:done');
    const before = map;
    assert.equal(applyTransferUpdate(before, null), before);
    assert.equal(order(before), '3:transfer 2:waiting 1:done', 'old map unchanged');
});

test('load result', () => {
    assert.equal(order(transfersFromResult(null)), '');
    assert.equal(order(transfersFromResult([t('a'), t('b')])), 'b:transfer a:transfer');
    const early = applyTransferUpdate(new Map(), t('b', 'done'));
    assert.equal(order(mergeLoadedTransfers(applyTransferUpdate(early, t('z')), [t('a'), t('b')])),
        'z:transfer b:done a:transfer');
});

test('open and the context menu', () => {
    const cases = [
        ['done with path', t('1', 'done', { file_path: '/x' }), true, [true, true, true]],
        ['done without path', t('1', 'done'), false, [false, false, false]],
        ['not done with path', t('1', 'transfer', { file_path: '/x' }), false, [false, true, true]],
        ['failed, empty path', t('1', 'failed', { file_path: '' }), false, [false, false, false]],
    ];
    for (const [name, rec, open, enabled] of cases) {
        assert.equal(canOpenFile(rec), open, name);
        const items = contextMenuItems(rec);
        assert.deepEqual(items.map((i) => i?.label ?? '-'), ['打开文件', '打开文件所在位置', '-', '属性']);
        assert.deepEqual(items.filter(Boolean).map((i) => i.enabled), enabled, name);
    }
    assert.deepEqual(contextMenuItems(t('1')).filter(Boolean).map((i) => i.method),
        ['OpenFile', 'RevealFile', 'FileProperties']);
});
