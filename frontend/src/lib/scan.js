// State rules of the scan drawer.
import { roundHalfUp } from './format.js';

export const DEFAULT_TRANSFER_PORT = 23457;
export const DEFAULT_INTERVAL = 60;

export const INTERVAL_OPTIONS = [
    { value: 0, label: '禁用' },
    { value: 30, label: '每 30 分钟' },
    { value: 60, label: '每小时' },
    { value: 120, label: '每 2 小时' },
];

// The selector's options; an interval stored by other means stays choosable
// so that opening and scanning does not silently change it.
export function intervalOptions(current) {
    if (INTERVAL_OPTIONS.some((o) => o.value === current)) return INTERVAL_OPTIONS;
    return [...INTERVAL_OPTIONS, { value: current, label: `每 ${current} 分钟` }];
}

export function intervalFromSettings(settings) {
    const v = settings?.scan_interval_minutes;
    return typeof v === 'number' && Number.isFinite(v) ? v : DEFAULT_INTERVAL;
}

export function rangesFromSettings(settings) {
    return Array.isArray(settings?.scan_ranges) ? settings.scan_ranges.slice() : [];
}

// Appends a trimmed range unless it is blank or already listed.
export function addRange(ranges, text) {
    const t = String(text ?? '').trim();
    if (t === '' || ranges.includes(t)) return ranges;
    return [...ranges, t];
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export const initialScanState = { scanning: false, progress: null, results: [] };

// Applies one scan event to {scanning, progress, results}.
export function applyScanEvent(state, name, payload) {
    switch (name) {
        case 'scan:start':
            return { scanning: true, progress: { scanned: 0, total: num(payload?.total) }, results: [] };
        case 'scan:progress':
            return { ...state, progress: { scanned: num(payload?.scanned), total: num(payload?.total) } };
        case 'scan:result': {
            if (payload === null || typeof payload !== 'object') return state;
            if (state.results.some((r) => r.ip === payload.ip)) return state;
            return { ...state, results: [...state.results, { ...payload }] };
        }
        case 'scan:done':
            return { ...state, scanning: false };
        default:
            return state;
    }
}

export function showProgress(state) {
    return state.scanning && state.progress !== null && state.progress.total > 0;
}

export function scanPercent(progress) {
    if (!progress || !progress.total) return 0;
    return roundHalfUp(progress.scanned * 100, progress.total);
}

// The port a found device is added with: its own, else the settings' transfer port.
export function scanResultPort(result, settings) {
    if (result.port) return result.port;
    if (settings) return settings.transfer_port ?? DEFAULT_TRANSFER_PORT;
    return DEFAULT_TRANSFER_PORT;
}
