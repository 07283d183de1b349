import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseAddress } from '../../src/lib/address.js';

test('add-by-address text', () => {
    const cases = [
        ['192.168.1.5', { address: '192.168.1.5', port: 0 }],
        ['192.168.1.5:23457', { address: '192.168.1.5', port: 23457 }],
        ['192.168.1.5:abc', { address: '192.168.1.5', port: 0 }],
        ['192.168.1.5:23457:9', { address: '192.168.1.5', port: 23457 }],
        ['  10.0.0.2  ', { address: '10.0.0.2', port: 0 }],
        ['\t10.0.0.2:8000 ', { address: '10.0.0.2', port: 8000 }],
        ['10.0.0.2: 8000', { address: '10.0.0.2', port: 8000 }],
        ['10.0.0.2:+12', { address: '10.0.0.2', port: 12 }],
        ['10.0.0.2:-1', { address: '10.0.0.2', port: -1 }],
        ['10.0.0.2:12abc', { address: '10.0.0.2', port: 12 }],
        ['10.0.0.2:', { address: '10.0.0.2', port: 0 }],
        ['10.0.0.2::5', { address: '10.0.0.2', port: 0 }],
        ['host.lan', { address: 'host.lan', port: 0 }],
    ];
    for (const [text, want] of cases) assert.deepEqual(parseAddress(text), want, JSON.stringify(text));
});

test('blank text adds nothing', () => {
    for (const text of ['', '   ', '\t\n', null, undefined]) assert.equal(parseAddress(text), null);
});
