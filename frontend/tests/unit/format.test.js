import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    sizeText, requestSizeText, speedText, percent, statusLabel, statusColor, progressColor,
    sourceBadge, displayName, latencyText, isActiveTransfer,
} from '../../src/lib/format.js';

test('size text', () => {
    const cases = [
        [0, '0 B'],
        [1023, '1023 B'],
        [1024, '1.0 KB'],
        [2304, '2.3 KB'], // 2.25 exactly: the half goes up
        [1126, '1.1 KB'], // 1.0996...
        [1075, '1.0 KB'], // 1.0498...: just under the half
        [1076, '1.1 KB'],
        [1048575, '1024.0 KB'], // unit chosen before rounding
        [1048576, '1.0 MB'],
        [1572864, '1.5 MB'],
        [1073741823, '1024.0 MB'],
        [1073741824, '1.00 GB'],
        [9 * 2 ** 27, '1.13 GB'], // 1.125 GiB exactly: the half goes up
        [9 * 2 ** 27 - 1, '1.12 GB'],
        [5 * 1073741824 + 5368709, '5.00 GB'], // 5.004999...
        [2 ** 53 + 2, '8388608.00 GB'], // beyond exact integers still gives a text
        [null, '0 B'],
    ];
    for (const [n, want] of cases) assert.equal(sizeText(n), want, `sizeText(${n})`);
});

test('request size text has no byte unit', () => {
    const cases = [
        [0, '0.0 KB'],
        [500, '0.5 KB'],
        [51, '0.0 KB'], // 0.0498
        [52, '0.1 KB'], // 0.0508
        [1536, '1.5 KB'],
        [1048575, '1024.0 KB'],
        [1048576, '1.0 MB'],
        [1073741824, '1.00 GB'],
    ];
    for (const [n, want] of cases) assert.equal(requestSizeText(n), want, `requestSizeText(${n})`);
});

test('speed text', () => {
    assert.equal(speedText(0), '');
    assert.equal(speedText(undefined), '');
    assert.equal(speedText(1572864), '1.5 MB/s');
    assert.equal(speedText(512), '512 B/s');
});

test('percentage rounds half up and is not clamped', () => {
    const cases = [
        [0, 0, 0],
        [5, 0, 0],
        [1, 200, 1], // 0.5
        [1, 201, 0], // 0.4975
        [199, 200, 100], // 99.5
        [1, 3, 33],
        [2, 3, 67],
        [300, 200, 150],
        [50, 100, 50],
        [2 ** 52, 2 ** 53, 50],
    ];
    for (const [part, total, want] of cases) assert.equal(percent(part, total), want, `${part}/${total}`);
});

test('status labels and colours', () => {
    const cases = [
        [{ status: 'preparing' }, '准备中...', '#888'],
        [{ status: 'waiting' }, '等待确认', '#f59e0b'],
        [{ status: 'accepted' }, '已接受', '#60a5fa'],
        [{ status: 'transfer', speed_bps: 0 }, '', '#4ade80'],
        [{ status: 'transfer', speed_bps: 1572864 }, '1.5 MB/s', '#4ade80'],
        [{ status: 'done' }, '完成 ✓', '#4ade80'],
        [{ status: 'failed' }, '失败: ', '#f87171'],
        [{ status: 'failed', error_msg: '连接失败' }, '失败: 连接失败', '#f87171'],
        [{ status: 'canceled' }, '已取消', '#888'],
        [{ status: 'rejected' }, '被拒绝', '#f87171'],
        [{ status: 'paused' }, 'paused', '#888'],
        [{ status: 'toString' }, 'toString', '#888'], // not looked up on the prototype
    ];
    for (const [t, label, colour] of cases) {
        assert.equal(statusLabel(t), label, t.status);
        assert.equal(statusColor(t.status), colour, t.status);
    }
});

test('progress colour and active rows', () => {
    const cases = [
        ['done', '#16a34a', false],
        ['failed', '#dc2626', false],
        ['rejected', '#dc2626', false],
        ['transfer', '#2563eb', true],
        ['accepted', '#2563eb', true],
        ['waiting', '#2563eb', false],
        ['other', '#2563eb', false],
    ];
    for (const [status, colour, active] of cases) {
        assert.equal(progressColor(status), colour, status);
        assert.equal(isActiveTransfer(status), active, status);
    }
});

test('source badges', () => {
    assert.deepEqual(sourceBadge('broadcast'), { text: '广播', bg: '#dbeafe', fg: '#2563eb' });
    assert.deepEqual(sourceBadge('manual'), { text: '手动', bg: '#ede9fe', fg: '#7c3aed' });
    assert.deepEqual(sourceBadge('scan'), { text: '扫描', bg: '#fff7ed', fg: '#ea580c' });
    assert.equal(sourceBadge('other'), null);
    assert.equal(sourceBadge(undefined), null);
});

test('display name and latency', () => {
    const cases = [
        [{ name: 'Desk', ips: ['10.0.0.2'] }, 'Desk'],
        [{ name: '', ips: ['10.0.0.2', '10.0.0.3'] }, '10.0.0.2'],
        [{ name: '', ips: [] }, 'Unknown'],
        [{ name: '', ips: null }, 'Unknown'],
        [{}, 'Unknown'],
    ];
    for (const [d, want] of cases) assert.equal(displayName(d), want);
    assert.equal(latencyText(12), '12ms');
    assert.equal(latencyText(0), '');
    assert.equal(latencyText(-3), '');
});
