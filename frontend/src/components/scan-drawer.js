// The scan drawer: direct add, scan ranges and interval, running a scan and
// adding what it found.
import { html } from 'htm/preact';
import { useState, useEffect, useRef } from 'preact/hooks';
import { call, on } from '../bridge.js';
import { parseAddress } from '../lib/address.js';
import { latencyText } from '../lib/format.js';
import {
    addRange, applyScanEvent, initialScanState, showProgress, scanPercent, scanResultPort,
    intervalOptions, intervalFromSettings, rangesFromSettings, DEFAULT_INTERVAL,
} from '../lib/scan.js';
import { Drawer, ProgressBar, TextList, useAlive } from './common.js';

const SCAN_EVENTS = ['scan:start', 'scan:progress', 'scan:result', 'scan:done'];

export function ScanDrawer({ onClose, z }) {
    const alive = useAlive();
    const [settings, setSettings] = useState(null);
    const [ranges, setRanges] = useState([]);
    const [newRange, setNewRange] = useState('');
    const [interval, setIntervalMinutes] = useState(DEFAULT_INTERVAL);
    const [scan, setScan] = useState(initialScanState);
    const [selected, setSelected] = useState(() => new Set());
    const [added, setAdded] = useState(() => new Set());
    const [direct, setDirect] = useState('');
    const [adding, setAdding] = useState(false);
    const busy = useRef({ scan: false, addSelected: false });

    useEffect(() => {
        call('GetSettings')
            .then((s) => {
                if (!alive.current || !s || typeof s !== 'object') return;
                setSettings(s);
                setRanges(rangesFromSettings(s));
                setIntervalMinutes(intervalFromSettings(s));
            })
            .catch(() => {});
        const offs = SCAN_EVENTS.map((name) => on(name, (payload) => setScan((st) => applyScanEvent(st, name, payload))));
        return () => offs.forEach((off) => off());
    }, []);

    async function addDirect() {
        const parsed = parseAddress(direct);
        if (!parsed || adding) return;
        setAdding(true);
        try {
            await call('AddManualDevice', parsed.address, parsed.port);
            if (!alive.current) return;
            setAdded((s) => new Set(s).add(parsed.address));
            setDirect('');
        } catch {
            // The text stays for another try.
        } finally {
            if (alive.current) setAdding(false);
        }
    }

    function addNewRange() {
        const next = addRange(ranges, newRange);
        if (next !== ranges) {
            setRanges(next);
            setNewRange('');
        }
    }

    async function startScan() {
        if (!settings || scan.scanning || ranges.length === 0 || busy.current.scan) return;
        busy.current.scan = true;
        const record = { ...settings, scan_ranges: ranges, scan_interval_minutes: interval };
        try {
            await call('SaveSettings', record);
        } catch {
            return; // Not started; nothing is shown.
        } finally {
            busy.current.scan = false;
        }
        if (!alive.current) return;
        setSettings(record);
        call('StartScan').catch(() => {});
        setScan({ scanning: true, progress: null, results: [] });
    }

    async function addSelected() {
        if (busy.current.addSelected) return;
        busy.current.addSelected = true;
        try {
            for (const r of scan.results) {
                if (!selected.has(r.ip)) continue;
                try {
                    await call('AddScannedDevice', r.ip, scanResultPort(r, settings), r.device_name ?? '');
                } catch {
                    return; // What was added stays marked; the selection stays.
                }
                if (!alive.current) return;
                setAdded((s) => new Set(s).add(r.ip));
            }
            if (alive.current) setSelected(new Set());
        } finally {
            busy.current.addSelected = false;
        }
    }

    function flip(ip) {
        setSelected((s) => {
            const next = new Set(s);
            if (next.has(ip)) next.delete(ip);
            else next.add(ip);
            return next;
        });
    }

    const chosen = scan.results.filter((r) => selected.has(r.ip)).length;
    const progress = scan.progress;

    return html`<${Drawer} className="scan-drawer" title="🔍 IP 段扫描" width=${380} z=${z} onClose=${onClose}>
        <h3 class="section first">直接添加</h3>
        <div class="input-row">
            <input class="input" placeholder="IP 或 IP:端口，如 192.168.1.5 或 192.168.1.5:23457" value=${direct}
                onInput=${(e) => setDirect(e.currentTarget.value)}
                onKeyDown=${(e) => e.key === 'Enter' && addDirect()} />
            <button class="button primary" disabled=${adding || direct.trim() === ''} onClick=${addDirect}>
                ${adding ? '添加中' : '添加'}
            </button>
        </div>
        <hr class="divider" />

        <h3 class="section">扫描范围</h3>
        <${TextList}
            items=${ranges}
            onRemove=${(r) => setRanges(ranges.filter((x) => x !== r))}
            placeholder="如 192.168.10.0/24 或 10.0.1.1-50"
            text=${newRange}
            onText=${setNewRange}
            onAdd=${addNewRange}
        />

        <div class="field inline-field">
            <label class="field-label" for="scan-interval">自动扫描间隔</label>
            <select id="scan-interval" class="input" value=${String(interval)}
                onChange=${(e) => setIntervalMinutes(Number(e.currentTarget.value))}>
                ${intervalOptions(interval).map((o) => html`<option key=${o.value} value=${String(o.value)}>${o.label}</option>`)}
            </select>
        </div>

        <button class="button primary block scan-button" disabled=${scan.scanning || ranges.length === 0} onClick=${startScan}>
            ${scan.scanning ? '扫描中...' : '▶ 立即扫描'}
        </button>

        ${showProgress(scan) &&
        html`<div class="scan-progress">
            <${ProgressBar} value=${scanPercent(progress)} color="#2563eb" />
            <div class="scan-progress-text">
                <span>已扫描 ${progress.scanned} / ${progress.total} 个 IP</span>
                <span>${scanPercent(progress)}%</span>
            </div>
        </div>`}

        ${scan.results.length > 0 &&
        html`<div class="results-head">
                <h3 class="section">发现的设备（${scan.results.length}）</h3>
                ${chosen > 0 && html`<button class="button small primary" onClick=${addSelected}>添加选中 (${chosen})</button>`}
            </div>
            <div class="result-list">
                ${scan.results.map((r) => {
                    const isAdded = added.has(r.ip);
                    const isSelected = selected.has(r.ip);
                    const latency = latencyText(r.latency_ms);
                    return html`<label
                        key=${r.ip}
                        class=${`result-row${isSelected ? ' selected' : ''}${isAdded ? ' added' : ''}`}
                    >
                        <input type="checkbox" checked=${isSelected} disabled=${isAdded}
                            onChange=${() => !isAdded && flip(r.ip)} />
                        <div class="result-main">
                            <div class="result-name">${r.device_name || 'Unknown'}</div>
                            <div class="mono result-addr">${r.ip}:${r.port}${latency && html`<span class="latency">${latency}</span>`}</div>
                        </div>
                        ${isAdded && html`<span class="added-mark">已添加</span>`}
                    </label>`;
                })}
            </div>
            ${chosen > 0 &&
            html`<button class="button primary block" onClick=${addSelected}>✓ 添加选中设备（${chosen}）</button>`}`}

        ${!scan.scanning && scan.results.length === 0 && ranges.length > 0 &&
        html`<div class="hint">点击"立即扫描"开始搜索</div>`}
    <//>`;
}
